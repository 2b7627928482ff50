/*
 * Keeps the configuration items in one table sorted by name without regard to case, and beside it
 * plain fields that start from built-in defaults. Lookups by name go through a binary search, so
 * addItem must keep the order that find relies on. The typed getters check the kind of the stored
 * value before they return a copy of it. Some settings are also held as separate copies, which
 * change only when refreshCopies takes them over from the items and passes the logging ones on to
 * the log.
 */
#include "config/config.h"

#include <strings.h>

#include <utility>

#include "base/exception.h"
#include "base/log.h"
#include "config/config_value.h"

namespace diduvuvir {

Config::Config() {
  items_.reserve(kMaxItems);
  initFields();
}

// Sets only the plain fields and leaves items_ alone. configDir must come first, because the paths
// below are built from it: configFile becomes "/etc/DIDuvuvir/config".
void Config::initFields() {
  toolVersions_ = ToolVersions();
  configDir = "/etc/DIDuvuvir";
  configFile = configDir + "/config";
  problem_.clear();
  mimeTypes = "";
  writerCount = 0;
  accountsFile = configDir + "/accounts";
  eMailOnError.reset();
  gid = 0;
  groupName = "zlvserve";
  imageOnTheFly = true;
  greetingFile = configDir + "/greeting";
  laser = true;
  logLevel = 1;
  maxCopies = 10;
  maxMBytesInSpoolDir_ = 4000;
  maxMBytesPerSession_ = 800;
  maxSpeedOfAll = 8;
  mkisofsUTF8 = false;
  organization = "unknown";
  removeSessions = false;
  reservedMBytes_ = 10;
  statusPortNo = 0;
  uid = 0;
  userName = "zlvserve";
  readingMainFile_ = true;
  waitForCD = 10;
  waitForCDFile = configDir + "/waitForCD";
  canReadCD = false;
  writers.fill(WriterRecord());
}

// Binary search with strcasecmp, so "LOGDIR" finds "logDir". Returns -1 for a null name, for an
// unknown one and for an empty table, where high starts at -1 and the loop never runs.
int Config::find(const char* name) const {
  if (name == nullptr) return -1;
  int low = 0;
  int high = itemCount() - 1;
  while (low <= high) {
    const int middle = (low + high) / 2;
    const int comparison = strcasecmp(items_[middle]->name().c_str(), name);
    if (comparison > 0) {
      high = middle - 1;
    } else if (comparison < 0) {
      low = middle + 1;
    } else {
      return middle;
    }
  }
  return -1;
}

int Config::indexOf(const String& name) const {
  const int index = find(name);
  if (index < 0) throw Exception(name + " does not exist");
  return index;
}

// Takes ownership: when it throws, the passed item is destroyed with the parameter. The returned
// index holds only until a later insertion at or before it shifts the item up.
int Config::addItem(std::unique_ptr<ConfigItem> item) {
  if (!item) throw Exception(String("addItem: no item"));
  const String& name = item->name();
  if (find(name) >= 0) throw Exception(name + " already exists");
  if (itemCount() >= kMaxItems) {
    throw Exception(String("Cannot add ") + name + ": the configuration table is full (" +
                    kMaxItems + " items)");
  }
  // Finds the first item that sorts after the new name. With "logDir" and "uid" present,
  // "maxCopies" passes the first, stops at the second and gets index 1, while "uid" moves to 2.
  int position = 0;
  while (position < itemCount() &&
         strcasecmp(items_[position]->name().c_str(), name.c_str()) <= 0) {
    ++position;
  }
  items_.insert(items_.begin() + position, std::move(item));
  return position;
}

ConfigItem& Config::item(int index) {
  // as_const selects the const overload, which does the range check; without it this function
  // would call itself forever. Casting the const away is valid because this object is not const
  // here.
  return const_cast<ConfigItem&>(std::as_const(*this).item(index));
}

const ConfigItem& Config::item(int index) const {
  if (index < 0 || index >= itemCount()) {
    throw Exception(String("Config::item(): index ") + index + " out of range");
  }
  return *items_[index];
}

// The reference points at the item's own value, so the typed getters copy from it before
// returning.
const Object& Config::activeValueOf(const String& name) const {
  return items_[indexOf(name)]->activeValue();
}

String Config::getActiveValue(const String& name) const {
  const Object& value = activeValueOf(name);
  const auto* text = value.instanceOf("String") ? dynamic_cast<const String*>(&value) : nullptr;
  if (text == nullptr) throw Exception(String("invalid item in getActiveValue"));
  return *text;
}

int Config::getActiveInt(const String& name) const {
  const Object& value = activeValueOf(name);
  const auto* number = value.instanceOf("Integer") ? dynamic_cast<const Integer*>(&value) : nullptr;
  if (number == nullptr) throw Exception(String("invalid item in getActiveInt"));
  return number->value;
}

bool Config::getActiveBoolean(const String& name) const {
  const Object& value = activeValueOf(name);
  const auto* flag = value.instanceOf("Boolean") ? dynamic_cast<const Boolean*>(&value) : nullptr;
  if (flag == nullptr) throw Exception(String("invalid item in getActiveBoolean"));
  return flag->value;
}

// Reads the edited value, not the active one that getActiveBoolean returns, so the two can differ.
bool Config::getEditorBoolean(const String& name) const {
  const Object& value = items_[indexOf(name)]->editedValue();
  const auto* flag = value.instanceOf("Boolean") ? dynamic_cast<const Boolean*>(&value) : nullptr;
  if (flag == nullptr) throw Exception(String("invalid item in getEditorBoolean"));
  return flag->value;
}

String Config::getDefaultValue(const String& name) const {
  const Object& value = items_[indexOf(name)]->defaultValue();
  const auto* text = value.instanceOf("String") ? dynamic_cast<const String*>(&value) : nullptr;
  if (text == nullptr) throw Exception(String("invalid item in getDefaultValue"));
  return *text;
}

// Picks the item by tool and mode. Outside simulation "cdrecord" reads "cdrecordInternalPath"; in
// simulation it reads "cdrecordSimulationPath", or "cdrecordPath" if no such item exists.
String Config::getToolPath(const String& tool) const {
  // mkisofs and readcd always run from the server's own copies, also in simulation:
  // image creation and disc reading are real even when writing is not.
  if (tool.equals("mkisofs") || tool.equals("readcd")) {
    return getActiveValue(tool + "InternalPath");
  }
  if (settings::simulation(*this)) {
    const String simulationItem = tool + "SimulationPath";
    if (find(simulationItem) >= 0) return getActiveValue(simulationItem);
    return getActiveValue(tool + "Path");
  }
  if (tool.equals("cdrdao") || tool.equals("cdrecord")) {
    return getActiveValue(tool + "InternalPath");
  }
  return getActiveValue(tool + "Path");
}

void Config::refreshCopies(Log& log) {
  // Read everything first, so that a missing or mistyped item leaves all copies as
  // they were instead of half refreshed.
  const String newDebug = settings::debug(*this);
  const int newLogLevel = settings::logLevel(*this);
  const int newMaxMBytesInSpoolDir = settings::maxMBytesInSpoolDir(*this);
  const int newMaxMBytesPerSession = settings::maxMBytesPerSession(*this);
  const int newReservedMBytes = settings::reservedMBytes(*this);
  const bool newSupportForm = settings::supportForm(*this);
  const String logDir = settings::logDir(*this);

  // Storing starts only here, after the last setting has been read.
  logLevel = newLogLevel;
  maxMBytesInSpoolDir_ = newMaxMBytesInSpoolDir;
  maxMBytesPerSession_ = newMaxMBytesPerSession;
  reservedMBytes_ = newReservedMBytes;

  log.setLogLevel(newLogLevel);
  log.setDebug(newDebug.view());
  log.setSupportForm(newSupportForm);
  log.setLogDir(logDir);
}

// The three limits are loaded one after another, not as a single snapshot.
Config::SpoolLimits Config::spoolLimits() const {
  return SpoolLimits{maxMBytesInSpoolDir_.load(), maxMBytesPerSession_.load(),
                     reservedMBytes_.load()};
}

void Config::refreshCopies() { refreshCopies(theLog()); }

}  // namespace diduvuvir
