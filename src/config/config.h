// Config: the process-wide configuration, its item table and its plain fields.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/string_class.h"
#include "config/config_item.h"
#include "config/config_problem.h"
#include "config/host_users.h"
// Whoever holds a Config reads its items through the typed settings.
#include "config/settings.h"  // IWYU pragma: export
#include "config/tool_versions.h"
#include "config/writer_record.h"

namespace diduvuvir {

class Log;

// The parts of the host that the built-in defaults depend on, injectable so that tests
// can fake the environment, the file system and the kernel version. The default object
// reads the real ones.
struct HostEnvironment {
  // The value of an environment variable, or none when it is not set.
  std::function<std::optional<String>(const char* variable)> getenv;
  // True when `path` exists (stat succeeds).
  std::function<bool(const char* path)> fileExists;
  // File whose first line tells the kernel version.
  String procVersionPath = "/proc/version";

  HostEnvironment();
};

// The value of the environment variable `variable` when it is set, else `fallback`.
String envDefault(const char* variable, const char* fallback,
                  const HostEnvironment& host = HostEnvironment());

// The default path of the tool `program`: the directory envDefault(variable, fallback)
// without its trailing '/' characters, a '/' and the program. For the variable BINDIR
// only: when that path does not exist, "/usr/bin/" + program and then
// "/usr/local/bin/" + program are tried and the first that exists is taken; when none
// exists the first path stays.
String toolDefault(const char* variable, const char* fallback, const char* program,
                   const HostEnvironment& host = HostEnvironment());

// True exactly when the first line of the host's proc version file (at most 1023
// characters) begins with "Linux version 2.6."; false when it cannot be read.
bool defaultATAPIRawDeviceSupport(const HostEnvironment& host = HostEnvironment());

// `path` without trailing '/' characters; one character is always kept, so "/" stays.
String withoutTrailingSlashes(const String& path);

// `name` in the directory `dir`: dir without its trailing '/' characters, a '/' and the
// name, without doubling the '/' of the root directory.
String inDirectory(const String& dir, const char* name);

// The configuration: the sorted table of named items and the plain fields, the reading
// of the configuration files and the reload. Library code reads items through the typed
// constants of settings.h rather than by name. What is not the configuration itself
// lives beside it: the problem record (ConfigProblem), the user and group tables
// (HostUsers), the editor password file (editor_password.h), the tool versions
// (ToolVersions) and the permission walks (file_access.h). The host checks of a reload
// are WriterDetection's (writer_detection.h), the text form and the default files
// ConfigPrinter's (config_printer.h); both work on a Config they borrow.
//
// Names are compared ignoring ASCII letter case everywhere ("HttpDir" finds httpDir).
// The table is sorted in strcasecmp order and searched by bisection.
//
// Sharing: the daemon makes one object and hands it to every connection (Services); it
// serves all threads without a lock of its own, and a reload refills it in place, so
// references to it stay valid. Items are added and values change only during a
// configuration read, a reload or the editor's form processing, which their callers
// serialise. The plain copies that hot paths read from other threads (log level, spool
// limits) are atomics; the problem record has its own mutex.
class Config {
 public:
  static constexpr int kMaxItems = 200;
  static constexpr int kMaxWriters = 20;
  // Items that createItems makes; the rest of the table holds writer-speed items.
  static constexpr int kBuiltInItemCount = 76;
  // The configuration files are read in pieces of at most this many characters; the
  // rest of a longer line is read as a line of its own.
  static constexpr int kMaxLineLength = 1023;

  // Plain fields at their initial values and an empty item table.
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Creates the built-in items with their defaults (some read `host`) and copies the
  // active logLevel, maxMBytesInSpoolDir, maxMBytesPerSession and reservedMBytes into
  // the plain fields. defaultFilesDir is built from the current configDir.
  // REQUIRES: none of the built-in names is in the table yet (else Exception
  // name + " already exists").
  void createItems(const HostEnvironment& host = HostEnvironment());

  // Index of the item `name` (ignoring case), or -1.
  int find(const char* name) const;
  int find(const String& name) const { return find(name.c_str()); }

  // As find; a missing name throws Exception name + " does not exist".
  int indexOf(const String& name) const;

  // Takes the item over and inserts it in name order; returns its index, which moves
  // the items behind it one place up. An existing name (ignoring case) throws
  // Exception name + " already exists"; a full table (kMaxItems items) throws
  // Exception "Cannot add " + name + ": the configuration table is full (200 items)".
  // Either way the table is unchanged.
  int addItem(std::unique_ptr<ConfigItem> item);

  int itemCount() const { return static_cast<int>(items_.size()); }
  // REQUIRES: 0 <= index < itemCount() (else Exception).
  ConfigItem& item(int index);
  const ConfigItem& item(int index) const;
  // The item `name`; a missing name throws Exception name + " does not exist".
  ConfigItem& item(const String& name) { return item(indexOf(name)); }
  const ConfigItem& item(const String& name) const { return item(indexOf(name)); }

  // The getters. A missing name throws Exception name + " does not exist"; a value of
  // the wrong class throws Exception "invalid item in " + the getter's name.
  // getActiveValue and getDefaultValue return copies, so a caller keeps a stable text
  // even when a reload changes the item afterwards.
  String getActiveValue(const String& name) const;
  int getActiveInt(const String& name) const;
  bool getActiveBoolean(const String& name) const;
  bool getEditorBoolean(const String& name) const;  // reads editedValue
  String getDefaultValue(const String& name) const;

  // Path of an external tool, the text of one item's active value:
  //   "mkisofs" and "readcd" always run from the server's own copy: tool + "InternalPath";
  //   with `simulation` on: tool + "SimulationPath" when that item exists, else
  //   tool + "Path";
  //   otherwise "cdrdao" and "cdrecord" use tool + "InternalPath", the rest tool + "Path".
  // Throws as getActiveValue.
  String getToolPath(const String& tool) const;

  // Copies the active values of logLevel, maxMBytesInSpoolDir, maxMBytesPerSession and
  // reservedMBytes into logLevel and the spool limits and hands logLevel, debug,
  // supportForm and logDir to `log`. Throws as the getters.
  void refreshCopies(Log& log);
  void refreshCopies();  // into theLog()

  // The spool limits in force, in MB: copies of the active items of these names, which
  // the store reads from any thread without looking the items up.
  struct SpoolLimits {
    int maxMBytesInSpoolDir = 4000;
    int maxMBytesPerSession = 800;
    int reservedMBytes = 10;
  };
  SpoolLimits spoolLimits() const;

  // ---- Configuration files (config_file.cc) ----

  // Builds the whole configuration once at start-up: initial fields, paths (from the
  // variable DIDuvuvirConfig, then `fileName` when not empty), the built-in items, the
  // run user and group (falling back to id 0 and its name), the files, and a first-run
  // editor password in place of the built-in default. Never throws: a failure of the
  // read becomes the problem, anything else is printed as "Config::load(): " + message
  // on standard output.
  void load(const String& fileName);
  // Reads the main and the root file (configFile + "-root") and activates the items. A
  // missing or empty main file, greeting or reservation message is first written with
  // its default text (ConfigPrinter). Throws "Cannot open the config file " + path when
  // the main file cannot be opened, the errors of the default files and of the getters
  // behind the plain copies. Line errors do not throw: they become the problem (see
  // readFile).
  void read();
  // Applies one file line by line through set. The main file must open (else Exception
  // "Cannot open the config file " + path); a root file that does not open is skipped.
  // Reading the main file (not the root file) first forgets which lines set the
  // items, drops edits and empties the writer table. The first bad line of a read
  // becomes the problem with the text "Error in " + path + ": line " + n + ...; later
  // lines still apply.
  void readFile(const String& path);
  // Applies one line: an item of that name (ignoring case) takes the value by its type,
  // once per read ("already set in line" otherwise); a new "device." name (small
  // letters) becomes an Integer speed item; the plain keys set their fields; "user" and
  // "group" count only in the root file. Throws Exception on a bad value or an unknown
  // name.
  void set(int lineNumber, const char* name, const char* value);

  // The configuration problem record.
  ConfigProblem& problem() { return problem_; }
  const ConfigProblem& problem() const { return problem_; }

  // The tables the run user and group are looked up in; tests point them elsewhere.
  HostUsers& hostUsers() { return hostUsers_; }
  const HostUsers& hostUsers() const { return hostUsers_; }

  // ---- Reload (config_reload.cc) ----

  // Reads the configuration again and checks the host: user and group, directories,
  // tools, files and their owners, writers and the audio tools (WriterDetection). Never
  // throws: the first failing check ends the reload and becomes the problem (when no
  // error is recorded yet) with its help text. The values read stay in force even when
  // a later check failed.
  void reload();
  // The first part of a reload, none of which can fail it: clears an error or a pending
  // reload warning (other warnings stay), logs the host's identity and the internal
  // tool versions, and loads mimeTypes from configDir (keeping the old text when
  // mime.types cannot be read).
  void prepareReload();
  // The checking part of a reload, in order; throws the first failure with its help
  // text.
  void readAndCheck();
  // When the daemon does not run as root (uid not 0), the run user must be able to read
  // and write `path` (and everything below it); else throws the problem naming `kind`.
  void checkFile(const char* kind, const String& path);

  // Version texts of the external tools, filled by the tool checks (WriterDetection).
  ToolVersions& toolVersions() { return toolVersions_; }
  const ToolVersions& toolVersions() const { return toolVersions_; }

  String configDir;
  String configFile;

  // Text of the file mime.types, loaded at every reload.
  String mimeTypes;

  // Writer records in use, at the front of `writers`.
  int writerCount = 0;

  String accountsFile;
  // Key eMailOnError: address for error mails; none when not configured.
  std::optional<String> eMailOnError;
  // Numeric id of groupName.
  int gid = 0;
  // Key group: the group the daemon runs as.
  String groupName;
  bool imageOnTheFly = true;
  String greetingFile;
  // Key laser: when false the writing tools only simulate.
  bool laser = true;
  // Copy of the active item logLevel.
  std::atomic<int> logLevel{1};
  int maxCopies = 10;
  // Highest CD-R writing speed of all detected writers.
  int maxSpeedOfAll = 8;
  // mkisofs accepts UTF-8 file names.
  bool mkisofsUTF8 = false;
  String organization;
  bool removeSessions = false;
  // Port of the status server; 0 means none.
  std::uint16_t statusPortNo = 0;
  // Numeric id of userName.
  int uid = 0;
  // Key user: the user the daemon runs as.
  String userName;
  // Key waitForCD: minutes a reserved writer waits for a medium.
  int waitForCD = 10;
  String waitForCDFile;
  // Some detected drive can read CDs (disc copies are offered only then).
  bool canReadCD = false;
  std::array<WriterRecord, kMaxWriters> writers;

 private:
  // Sets every plain field to its initial value; the item table is left alone. The
  // paths in the configuration directory are built from "/etc/DIDuvuvir".
  void initFields();
  const Object& activeValueOf(const String& name) const;
  // Every item: active value := file value; then the plain copies are refreshed.
  void activateAll();

  // The copies behind spoolLimits(); refreshCopies renews them.
  std::atomic<int> maxMBytesInSpoolDir_{4000};
  std::atomic<int> maxMBytesPerSession_{800};
  std::atomic<int> reservedMBytes_{10};
  // True while the main configuration file is read (only the root file may name the
  // run user and group).
  bool readingMainFile_ = true;
  ConfigProblem problem_;
  HostUsers hostUsers_;
  ToolVersions toolVersions_;

  // Sorted by name in strcasecmp order.
  std::vector<std::unique_ptr<ConfigItem>> items_;
};

}  // namespace diduvuvir
