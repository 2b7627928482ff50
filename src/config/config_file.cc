// Reading the configuration files.

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/number.h"
#include "base/process.h"
#include "base/unique_handle.h"
#include "config/accounts.h"
#include "config/config.h"
#include "config/config_printer.h"
#include "config/config_syntax.h"
#include "config/config_value.h"
#include "config/editor_password.h"
#include "config/file_access.h"

namespace diduvuvir {

namespace {

constexpr int kLineSize = Config::kMaxLineLength + 1;  // with the NUL of fgets

// Opens a file for reading, close-on-exec so that no child inherits it.
UniqueFile openForReading(const String& path) { return UniqueFile(std::fopen(path.c_str(), "re")); }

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

void deriveConfigPaths(const String& variable, String& file, String& dir) {
  file = withoutTrailingSlashes(variable);
  const int slash = file.lastIndexOf("/");
  dir = slash <= 0 ? String("/") : withoutTrailingSlashes(file.substring(0, slash));
}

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
      gid = hostUsers_.lookupGroup(groupName);
    } catch (const Exception&) {
      gid = 0;
      groupName = hostUsers_.groupNameOf(0);
    }
    try {
      uid = hostUsers_.lookupUser(userName);
    } catch (const Exception&) {
      uid = 0;
      userName = hostUsers_.userNameOf(0);
    }

    try {
      read();
    } catch (const Exception& e) {
      // The record was cleared with the fields above, so there is no help to keep.
      problem_.raise(Problem::kErrorLevel, e.message, String());
    }

    // A shipped default would be known to everyone; the first start replaces it.
    if (readEditorPassword(*this).equals(defaultEditorPassword())) {
      writeEditorPassword(*this, makeAccountPassword());
    }
  } catch (const Exception& e) {
    std::printf("Config::load(): %s\n", e.message.c_str());
    std::fflush(stdout);
  }
}

void Config::read() {
  ConfigPrinter defaults(*this);
  if (missingOrEmpty(configFile)) defaults.createConfigFile();
  if (missingOrEmpty(greetingFile)) defaults.createGreetingFile();
  if (missingOrEmpty(waitForCDFile)) defaults.createWaitForCDFile();

  theLog().log(2, String("Reading config file ") + configFile + "...");
  readingMainFile_ = true;
  readFile(configFile);

  const String rootFile = configFile + "-root";
  theLog().log(2, String("Reading root config file ") + rootFile + "...");
  readingMainFile_ = false;
  readFile(rootFile);

  activateAll();
}

void Config::activateAll() {
  for (auto& item : items_) item->activate();
  refreshCopies();
}

void Config::readFile(const String& path) {
  UniqueFile file = openForReading(path);
  if (!file) {
    if (readingMainFile_) throw Exception(String("Cannot open the config file ") + path);
    return;
  }
  if (readingMainFile_) {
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
    splitConfigLine(line, name, value);
    if (name.isEmpty() && value.isEmpty()) continue;
    try {
      set(lineNumber, name.c_str(), value.c_str());
    } catch (const Exception& e) {
      if (const std::optional<String> text =
              problem_.raiseLineError(String("Error in ") + path + ": line " + lineNumber + ": \"" +
                                      name + "=" + value + "\": " + e.message)) {
        theLog().log(1, *text);
      }
    }
  }
}

void splitConfigLine(const char* line, String& name, String& value) {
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
    if (readingMainFile_) return;
    gid = hostUsers_.lookupGroup(value);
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
    if (readingMainFile_) return;
    uid = hostUsers_.lookupUser(value);
    userName = value;
    theLog().log(2, String("user = ") + userName + ", uid = " + uid);
  } else if (is("waitForCD")) {
    waitForCD = wholeDecimal<int>(value);
  } else {
    throw Exception(String("unknown symbol"));
  }
}

}  // namespace diduvuvir
