// Reading the configuration files, the editor password file and the user and group
// tables.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/number.h"
#include "base/process.h"
#include "config/accounts.h"
#include "config/config.h"
#include "config/config_value.h"

#ifndef DIDUVUVIR_DEFAULT_EDITOR_PASSWORD
#define DIDUVUVIR_DEFAULT_EDITOR_PASSWORD "mellowfx"
#endif

namespace diduvuvir {

namespace {

constexpr int kLineSize = 1024;  // lines are read in pieces of at most 1023 bytes

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file for reading, close-on-exec so that no child inherits it.
File openForReading(const String& path) { return File(std::fopen(path.c_str(), "re")); }

// The fields of one line of /etc/passwd or /etc/group, split at ':' (line feed removed).
std::vector<std::string_view> splitFields(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

// Id of `name` from a passwd-like table: the third field of the last line whose first
// field is exactly `name`; none when no line matches or the file cannot be read.
std::optional<int> idFromTable(const String& path, const String& name) {
  File file = openForReading(path);
  if (!file) return std::nullopt;
  std::optional<int> id;
  char line[kLineSize];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    const std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() < 3 || fields[0] != name.view()) continue;
    id = parseInteger(std::string(fields[2]).c_str());
  }
  return id;
}

// Name of the first line of a passwd-like table whose third field is the decimal `id`;
// the decimal id itself when there is none.
String nameFromTable(const String& path, int id) {
  const String wanted = String::EMPTY + id;
  if (File file = openForReading(path)) {
    char line[kLineSize];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
      const std::vector<std::string_view> fields = splitFields(line);
      if (fields.size() >= 3 && fields[2] == wanted.view()) return String(fields[0]);
    }
  }
  return wanted;
}

bool missingOrEmpty(const String& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) != 0 || info.st_size == 0;
}

// The number of a plain field: decimal digits of a value that fits T, no sign (each of
// these fields is a count or a port). Anything else throws "invalid integer value".
// (The port is then cut to 16 bits.)
template <WholeNumber T>
T wholeDecimal(const char* value) {
  if (const auto number = parseNumber<T>(value)) return *number;
  throw Exception(String("invalid integer value"));
}

}  // namespace

// Splits the DIDuvuvirConfig value into the configuration file (trailing '/' removed)
// and its directory (the part before its last '/'; "/" when there is no '/' or the only
// one is the first character).
void Config::deriveConfigPaths(const String& variable, String& file, String& dir) {
  file = withoutTrailingSlashes(variable);
  const int slash = file.lastIndexOf("/");
  dir = slash <= 0 ? String("/") : withoutTrailingSlashes(file.substring(0, slash));
}

// Builds the whole configuration once at start-up: initial fields, paths, the built-in
// items, the run user and group (falling back to id 0), the files, and a first-run
// editor password. Never throws: a failure of the read becomes the problem, anything
// else is printed as "Config::load(): " + message on standard output.
void Config::load(const String& fileName) {
  try {
    initFields();
    items_.clear();
    if (const char* variable = std::getenv("DIDuvuvirConfig")) {
      deriveConfigPaths(variable, configFile, configDir);
    }
    if (!fileName.isEmpty()) configFile = withoutTrailingSlashes(fileName);
    accountsFile = inDirectory(configDir, "accounts");
    greetingFile = inDirectory(configDir, "greeting");
    waitForCDFile = inDirectory(configDir, "waitForCD");
    createItems();

    try {
      gid = lookupGroup(groupName);
    } catch (const Exception&) {
      gid = 0;
      groupName = groupNameOf(0);
    }
    try {
      uid = lookupUser(userName);
    } catch (const Exception&) {
      uid = 0;
      userName = userNameOf(0);
    }

    try {
      read();
    } catch (const Exception& e) {
      std::lock_guard<std::mutex> guard(problemMutex_);
      if (problemLevel <= 99) {
        problemText = e.message;
        problemLevel = 100;
      }
    }

    // A shipped default would be known to everyone; the first start replaces it.
    if (readPassword().equals(defaultPassword())) writePassword(makeAccountPassword());
  } catch (const Exception& e) {
    std::printf("Config::load(): %s\n", e.message.c_str());
    std::fflush(stdout);
  }
}

// Reads the main and the root file and activates the items. A missing or empty main
// file, greeting or reservation message is first written with its default text.
// Throws "Cannot open the config file " + path when the main file cannot be opened, and
// the errors of the default files and of the getters behind the plain copies. Line
// errors do not throw: they become the problem (see readFile).
void Config::read() {
  if (missingOrEmpty(configFile)) createConfigFile();
  if (missingOrEmpty(greetingFile)) createGreetingFile();
  if (missingOrEmpty(waitForCDFile)) createWaitForCDFile();

  theLog().log(2, String("Reading config file ") + configFile + "...");
  readingMainFile = true;
  readFile(configFile);

  const String rootFile = configFile + "-root";
  theLog().log(2, String("Reading root config file ") + rootFile + "...");
  readingMainFile = false;
  readFile(rootFile);

  activateAll();
}

void Config::activateAll() {
  for (auto& item : items_) item->activate();
  refreshCopies();
}

// Applies one file line by line through set. The main file must open (else Exception
// "Cannot open the config file " + path); a root file that does not open is skipped.
// Reading the main file first forgets which lines set the items, drops edits and
// empties the writer table. The first bad line of a read becomes the problem with the
// text "Error in ..."; later lines still apply.
void Config::readFile(const String& path) {
  File file = openForReading(path);
  if (!file) {
    if (readingMainFile) throw Exception(String("Cannot open the config file ") + path);
    return;
  }
  if (readingMainFile) {
    for (auto& item : items_) item->lineNumber = -1;
    for (auto& item : items_) {
      item->resetEditedValue();
      item->errorMessage = "";
    }
    writerCount = 0;
  }

  char line[kLineSize];
  int lineNumber = 0;
  String name;
  String value;
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    ++lineNumber;
    splitLine(line, name, value);
    if (name.isEmpty() && value.isEmpty()) continue;
    try {
      set(lineNumber, name.c_str(), value.c_str());
    } catch (const Exception& e) {
      std::lock_guard<std::mutex> guard(problemMutex_);
      if (problemLevel < 100) {
        problemText += String("Error in ") + path + ": line " + lineNumber + ": \"" + name + "=" +
                       value + "\": " + e.message;
        problemLevel = 100;
        theLog().log(1, problemText);
      }
    }
  }
}

// Splits one configuration line into name and value:
//   a line beginning with '#' is a comment (both empty);
//   blanks and tabs at the start are skipped;
//   the name runs up to a line feed, tab, blank, '=' or the end;
//   any mix of tabs, blanks and '=' separates it from the value;
//   the value runs to the line feed or the end, without trailing blanks and tabs.
// A carriage return is ordinary text. Inner blanks of the value stay.
void Config::splitLine(const char* line, String& name, String& value) {
  name = "";
  value = "";
  if (line == nullptr || line[0] == '#') return;
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  const char* nameStart = p;
  while (*p != '\0' && *p != '\n' && *p != '\t' && *p != ' ' && *p != '=') ++p;
  name = String(nameStart, static_cast<std::size_t>(p - nameStart));
  while (*p == '\t' || *p == ' ' || *p == '=') ++p;
  const char* valueStart = p;
  while (*p != '\0' && *p != '\n') ++p;
  while (p > valueStart && (p[-1] == ' ' || p[-1] == '\t')) --p;
  value = String(valueStart, static_cast<std::size_t>(p - valueStart));
}

// Applies one line: an item of that name (ignoring case) takes the value by its type,
// once per read ("already set in line" otherwise); a new "device." name (small letters)
// becomes an Integer speed item; the plain keys set their fields; "user" and "group"
// count only in the root file. Throws Exception on a bad value or an unknown name.
void Config::set(int lineNumber, const char* name, const char* value) {
  const auto is = [name](const char* key) { return strcasecmp(name, key) == 0; };
  if (is("maxSpeed") || is("maxVerifySpeed")) return;
  if (is("maxOpenSessions") && strcasecmp(value, "auto") == 0) value = "3";

  const int index = find(name);
  if (index >= 0) {
    ConfigItem& target = *items_[index];
    if (target.lineNumber >= 0) {
      throw Exception(String(name) + " already set in line " + target.lineNumber);
    }
    target.setFileValue(value);
    target.lineNumber = lineNumber;
    return;
  }
  if (std::strncmp(name, "device.", 7) == 0) {
    addItem(ConfigItem::makeInteger(name, parseInteger(value)));
    return;
  }

  // Older configuration files listed the writers by hand; detection does that now.
  if (is("cdrecordDevArg") || is("CDwriter") || is("CDwriters")) {
    theLog().log(2, String(name) + " line found and ignored: writers are detected");
  } else if (is("CDROM") || is("CDROMs")) {
    theLog().log(2, "CDROMs line found");
  } else if (is("eMailOnError")) {
    eMailOnError = String(value);
  } else if (is("group")) {
    if (readingMainFile) return;
    gid = lookupGroup(value);
    groupName = value;
    theLog().log(2, String("group = ") + groupName + ", gid = " + gid);
  } else if (is("homeDir")) {
    ::setenv("HOME", value, 1);
  } else if (is("imageFile")) {
    throw Exception(String("now internal, remove line"));
  } else if (is("imageOnTheFly")) {
    imageOnTheFly = parseBoolean(value);
  } else if (is("laser")) {
    laser = parseBoolean(value);
  } else if (is("logRequests") || is("logVerbose") || is("logSubProcess")) {
    // These only ever raise the level; the copy compared is the one in force before
    // this read.
    const int limit = is("logRequests") ? 2 : is("logVerbose") ? 3 : 4;
    if (parseBoolean(value) && logLevel <= limit) {
      item("logLevel").setFileValue(String::EMPTY + (limit + 1));
    }
  } else if (is("maxCopies")) {
    maxCopies = wholeDecimal<int>(value);
  } else if (is("maxStoreMBs")) {
    throw Exception(String(": use maxMBytesInSpoolDir (see DIDuvuvir/config.eg)"));
  } else if (is("organization")) {
    organization = value;
  } else if (is("removeSessions")) {
    removeSessions = parseBoolean(value);
  } else if (is("statusPortNo")) {
    statusPortNo = static_cast<std::uint16_t>(wholeDecimal<long>(value));
  } else if (is("user")) {
    if (readingMainFile) return;
    uid = lookupUser(value);
    userName = value;
    theLog().log(2, String("user = ") + userName + ", uid = " + uid);
  } else if (is("waitForCD")) {
    waitForCD = wholeDecimal<int>(value);
  } else {
    throw Exception(String("unknown symbol"));
  }
}

// Raises the problem record to (level, text, help) when `level` is above the level in
// force; a lower or equal level leaves the record as it is.
void Config::setProblem(int level, const String& text, const char* help) {
  std::lock_guard<std::mutex> guard(problemMutex_);
  if (level <= problemLevel) return;
  problemText = text;
  problemHelp = help == nullptr ? "" : help;
  problemLevel = level;
}

// The editor password of a fresh installation, a setting of the build.
String Config::defaultPassword() { return String(DIDUVUVIR_DEFAULT_EDITOR_PASSWORD); }

String Config::passwordFile() const { return inDirectory(configDir, "password"); }

// The editor password: the bytes of the password file up to its end or its first
// control character; the built-in default when the file cannot be opened.
String Config::readPassword() const {
  File file = openForReading(passwordFile());
  if (!file) return defaultPassword();
  std::string password;
  for (int c = std::fgetc(file.get()); c != EOF && c >= 32; c = std::fgetc(file.get())) {
    password += static_cast<char>(c);
  }
  return String(std::move(password));
}

// Stores the editor password, without a line end, in a file only its owner can read:
// the mode is tightened before the first byte goes in, also for an existing file of
// wider mode. The file is then handed to the run user and group. Throws Exception
// "Cannot write password to " + path.
void Config::writePassword(const String& password) {
  const String path = passwordFile();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.isOpen() || ::fchmod(fd.get(), 0600) != 0 || !writeAll(fd.get(), password.view())) {
    throw Exception(String("Cannot write password to ") + path);
  }
  // The daemon reads the file after it gave up root; whether the change succeeded shows
  // at the reload's file check, not here.
  [[maybe_unused]] const int ignored =
      ::fchown(fd.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  if (::close(fd.release()) != 0) throw Exception(String("Cannot write password to ") + path);
}

// The user id of `name` from passwdPath (the last matching line counts). Throws
// Exception "Unknown user: " + name when no line matches or the file cannot be read,
// and the parse error of a malformed id.
int Config::lookupUser(const String& name) const {
  if (std::optional<int> id = idFromTable(passwdPath, name)) return *id;
  throw Exception(String("Unknown user: ") + name);
}

// As lookupUser, from groupPath, with "Unknown group: " + name.
int Config::lookupGroup(const String& name) const {
  if (std::optional<int> id = idFromTable(groupPath, name)) return *id;
  throw Exception(String("Unknown group: ") + name);
}

// The name of user `id` (first matching line of passwdPath), else the decimal id.
String Config::userNameOf(int id) const { return nameFromTable(passwdPath, id); }

// The name of group `id` (first matching line of groupPath), else the decimal id.
String Config::groupNameOf(int id) const { return nameFromTable(groupPath, id); }

}  // namespace diduvuvir
