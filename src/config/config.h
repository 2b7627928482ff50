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
#include "config/writer_record.h"

namespace diduvuvir {

class Log;
class Process;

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

// The configuration: the sorted table of named items and the plain fields.
//
// Names are compared ignoring ASCII letter case everywhere ("HttpDir" finds httpDir).
// The table is sorted in strcasecmp order and searched by bisection.
//
// Sharing: one object serves all threads without a lock of its own. Items are added
// and values change only during a configuration read, a reload or the editor's form
// processing, which their callers serialise. The plain copies that hot paths read from
// other threads (log level, spool limits, supportForm) are atomics.
class Config {
 public:
  static constexpr int kMaxItems = 200;
  static constexpr int kMaxWriters = 20;
  // Items that createItems makes; the rest of the table holds writer-speed items.
  static constexpr int kBuiltInItemCount = 76;

  // Plain fields at their initial values and an empty item table.
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Sets every plain field to its initial value; the item table is left alone. The
  // paths in the configuration directory are built from "/etc/DIDuvuvir".
  void initFields();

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

  // Copies the active values of debug, logLevel, maxMBytesInSpoolDir,
  // maxMBytesPerSession, reservedMBytes and supportForm into the plain fields and hands
  // logLevel, debug, supportForm and logDir to `log`. Throws as the getters.
  void refreshCopies(Log& log);
  void refreshCopies();  // into theLog()

  // ---- Configuration files and reload (config_file.cc, config_reload.cc) ----
  // The contracts of these operations are documented where they are defined.
  void load(const String& fileName);
  static void deriveConfigPaths(const String& variable, String& file, String& dir);
  void read();
  void readFile(const String& path);
  static void splitLine(const char* line, String& name, String& value);
  void set(int lineNumber, const char* name, const char* value);
  void reload();
  void prepareReload();
  void readAndCheck();
  void setProblem(int level, const String& text, const char* help);
  static String defaultPassword();
  String readPassword() const;
  void writePassword(const String& password);
  int lookupUser(const String& name) const;
  int lookupGroup(const String& name) const;
  String userNameOf(int uid) const;
  String groupNameOf(int gid) const;
  void checkFile(const char* kind, const String& path);
  static bool checkTree(const String& path, int uid, int gid, int depth);
  static bool checkOwner(const String& path, int uid, int level);
  String passwordFile() const;
  // Files the user and group lookups read; tests point them elsewhere.
  String passwdPath = "/etc/passwd";
  String groupPath = "/etc/group";

  // ---- The default files and the text form of the configuration (config_printer.cc) ----
  void printConfig();
  void createConfigFile();
  void createGreetingFile();
  void createWaitForCDFile();

  // ---- Writer and tool detection (detection.cc, tool_checks.cc) ----
  // Every operation here throws Exception with the message (and, where one exists, the
  // help page path or HTML hint in `help`) that the reload turns into the configuration
  // problem. External programs run through Process with an argument vector.

  // Rebuilds the writer table: lists the IDE drives through rootGatePath, runs the
  // cdrecord scans, sorts the records (writers of nothing first, then the faster CD-R
  // writer first) and names each writer's image file. Throws "Error running \"cdrecord
  // -scanbus\"" or "Cannot autodetect a writer." (with a hint) when no writer was found,
  // "Cannot find writer " + device for a record without a raw device. A throw may leave
  // a partly built table.
  void detectWriters();
  // Reads the lines of one started cdrecord scan and appends a record per new drive;
  // `prefix` is "" for the plain scan and "ATAPI" for the ATAPI scan. Creates the
  // drive's speed items when missing (runs "-prcap" for the media). Drives beyond
  // kMaxWriters are logged as ignored. Does not collect the exit code.
  void scanDrives(Process& process, const char* prefix);
  // Device file of the index-th drive of a scan: with the prefix "ATAPI" the matching
  // IDE CD drive under procIdeDir (devDir + "/hd" + letter); otherwise, or when there is
  // none, devDir + "/scd" + index, devDir + "/sr" + index when only that exists.
  String rawDeviceOf(int index, const char* prefix) const;
  // Replaces writers[index].name by vendor, model and revision from "-inq". A non-zero
  // exit code throws "Error running cdrecord dev=" + device + " -inq".
  // REQUIRES: 0 <= index < writerCount.
  void inquire(int index);
  // Outside simulation: hands every writer's raw device to the run user through
  // rootGatePath and checks that the run user can read and write it.
  void prepareDevices();
  // Checks one tool by `flags`: 1 its internal copy must be readable (outside
  // simulation), 4 it must be able to run as root (also checked for 1); the tool's path
  // must exist in any case.
  void checkTool(const char* tool, int flags);
  // Accepts `path` when the daemon runs as root, or when the file is owned by root,
  // set-user-id, and executable by the group gid or by others.
  void checkRunAsRoot(const String& path) const;
  // Runs mkisofs -version; sets mkisofsVersion and mkisofsUTF8.
  void testMkisofs();
  // Runs cdrecord -version; sets cdrecordVersion; rejects modified cdrecords.
  void checkCdrecordVersion();
  // Throws when the file of getToolPath(tool) contains "resmgr" or cannot be read.
  void checkForResMgrPatch(const char* tool);
  // Stages gracetime 2 (fileValue; active after the next activation) when cdrecord
  // -help mentions the option.
  void checkGracetime();
  // Runs growisofs -version; sets growisofsVersion; versions before 5.10 throw.
  void checkGrowisofsVersion();
  // Run the audio tools of mpg123Path, ogg123Path and soxPath; set their version texts.
  // A tool that prints nothing at all throws "Cannot run <tool> (" + path + ")".
  void checkMpg123();
  void checkOgg123();
  void checkSox();
  // Directory that holds /proc/ide (tests point it elsewhere).
  String procIdeDir = "/proc/ide";
  // Directory of the device files that rawDeviceOf names (tests point it elsewhere).
  String devDir = "/dev";

  // Version lines of the external tools, filled by the tool checks.
  String cdrdaoVersion;
  String cdrecordVersion;
  String growisofsVersion;
  String mkisofsVersion;
  String mpg123Version;
  String ogg123Version;
  String soxVersion;

  String configDir;
  String configFile;

  // The configuration problem: level 0 none, below 100 a warning, 100 or more an error.
  String problemText;
  String problemHelp;
  int problemLevel = 0;

  // Text of the file mime.types, loaded at every reload.
  String mimeTypes;

  // Writer records in use, at the front of `writers`.
  int writerCount = 0;

  // Output and mode of the configuration printer (false: file text, true: HTML).
  String printBuffer;
  bool printHTML = false;

  String accountsFile;
  // Copy of the active item debug.
  String debug;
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
  // Copies of the active items of these names.
  std::atomic<int> maxMBytesInSpoolDir{4000};
  std::atomic<int> maxMBytesPerSession{800};
  // Highest CD-R writing speed of all detected writers.
  int maxSpeedOfAll = 8;
  // mkisofs accepts UTF-8 file names.
  bool mkisofsUTF8 = false;
  String organization;
  bool removeSessions = false;
  // Copy of the active item reservedMBytes.
  std::atomic<int> reservedMBytes{10};
  // Port of the status server; 0 means none.
  std::uint16_t statusPortNo = 0;
  // Copy of the active item supportForm.
  std::atomic<bool> supportForm{true};
  // Numeric id of userName.
  int uid = 0;
  // Key user: the user the daemon runs as.
  String userName;
  // True while the main configuration file is read (only the root file may name the
  // run user and group).
  bool readingMainFile = true;
  // Key waitForCD: minutes a reserved writer waits for a medium.
  int waitForCD = 10;
  String waitForCDFile;
  // Some detected drive can read CDs (disc copies are offered only then).
  bool canReadCD = false;
  std::array<WriterRecord, kMaxWriters> writers;

 private:
  const Object& activeValueOf(const String& name) const;
  // Every item: active value := file value; then the plain copies are refreshed.
  void activateAll();

  // Guards problemText, problemHelp and problemLevel against interleaved updates.
  mutable std::mutex problemMutex_;

  // Sorted by name in strcasecmp order.
  std::vector<std::unique_ptr<ConfigItem>> items_;
};

}  // namespace diduvuvir
