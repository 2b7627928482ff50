// Typed access to the configuration items that library code reads.
//
// Each key is named once, in the list below, and becomes a constant of its type in the
// namespace `settings`:
//
//   if (settings::simulation(config)) ...          // bool
//   const int port = settings::portNo(config);     // int
//   const String dir = settings::spoolDir(config); // text: paths, arguments, URLs
//   settings::exportDir.defaultValue(config)       // the built-in default of a text
//   settings::logDir.key                           // "logDir", for messages
//
// A constant reads the active value of the item in the Config's by-name table (which
// stays what the configuration file, the editor and the protocol address), so the file
// and the editor keep working by name while code cannot misspell a key. The table test
// (settings_test.cc) checks every key of the list against Config::createItems: a key
// missing from the table or of another type fails there, not in production.
//
// The writer-speed items ("device.<key>.CD-R" and the like) are made per detected
// writer; writerSpeed builds their names in one place.
#pragma once

#include <span>

#include "base/string_class.h"

namespace diduvuvir {

class Config;

namespace settings {

// A configuration item of value type T (bool, int or String) by its key.
template <typename T>
struct Setting {
  const char* key;

  // The active value. Throws as Config's getters: Exception key + " does not exist"
  // when the table lacks the item, "invalid item in ..." when it has another type.
  T operator()(const Config& config) const;
};

template <>
bool Setting<bool>::operator()(const Config& config) const;
template <>
int Setting<int>::operator()(const Config& config) const;
template <>
String Setting<String>::operator()(const Config& config) const;

// A text item, which also has a readable built-in default.
struct TextSetting : Setting<String> {
  // The item's default value (Config::getDefaultValue).
  String defaultValue(const Config& config) const;
};

// The items library code reads, by type. Adding one here makes its constant; the test
// checks it against the table. An entry is the constant's name, which is also the key,
// or for a key that is no C++ name, the constant's name and then the key.
#define DIDUVUVIR_SETTINGS(BOOLEAN, INTEGER, TEXT) \
  BOOLEAN(anonymousUse)                            \
  BOOLEAN(askForProjectInfo)                       \
  BOOLEAN(ATAPIRawDeviceSupport)                   \
  BOOLEAN(audioCDSupport)                          \
  BOOLEAN(cdrdao)                                  \
  BOOLEAN(copySupport)                             \
  BOOLEAN(DVDSupport)                              \
  BOOLEAN(ejectOnDone)                             \
  BOOLEAN(ejectOnReservation)                      \
  BOOLEAN(managedAccounts)                         \
  BOOLEAN(MP3decoding)                             \
  BOOLEAN(oggDecoding)                             \
  BOOLEAN(overburnSupport)                         \
  BOOLEAN(PAM)                                     \
  BOOLEAN(saveImageAs)                             \
  BOOLEAN(showUsers)                               \
  BOOLEAN(simulation)                              \
  BOOLEAN(supportForm)                             \
  BOOLEAN(tryPatchedCdrecord)                      \
  BOOLEAN(useBurnFree)                             \
  BOOLEAN(verify)                                  \
  BOOLEAN(writeProtection)                         \
  INTEGER(defaultSpeed)                            \
  INTEGER(defaultSpeedAudio)                       \
  INTEGER(defaultSpeedCDRW, "defaultSpeedCD-RW")   \
  INTEGER(gracetime)                               \
  INTEGER(historyLength)                           \
  INTEGER(logLevel)                                \
  INTEGER(maxMBytesInSpoolDir)                     \
  INTEGER(maxMBytesPerSession)                     \
  INTEGER(maxOpenConnections)                      \
  INTEGER(maxOpenSessions)                         \
  INTEGER(portNo)                                  \
  INTEGER(reservedMBytes)                          \
  INTEGER(transferLimitMB)                         \
  TEXT(binDir)                                     \
  TEXT(cdrdaoArgs)                                 \
  TEXT(cdrecordArgs)                               \
  TEXT(cdrecordInternalPath)                       \
  TEXT(CSSFile)                                    \
  TEXT(debug)                                      \
  TEXT(defaultFilesDir)                            \
  TEXT(exportDir)                                  \
  TEXT(growisofsPath)                              \
  TEXT(httpDir)                                    \
  TEXT(logDir)                                     \
  TEXT(logoURL)                                    \
  TEXT(mkisofsArgs)                                \
  TEXT(mkisofsInternalPath)                        \
  TEXT(overburnSupportArgs)                        \
  TEXT(projectsDir)                                \
  TEXT(rootGatePath)                               \
  TEXT(setSchedulerPath)                           \
  TEXT(spoolDir)

// The key of an entry: its second part when there is one, else the name as text.
#define DIDUVUVIR_SETTING_KEY(name, ...) DIDUVUVIR_SETTING_FIRST(__VA_ARGS__ __VA_OPT__(, ) #name, )
#define DIDUVUVIR_SETTING_FIRST(first, ...) first

#define DIDUVUVIR_BOOLEAN_SETTING(name, ...) \
  inline constexpr Setting<bool> name{DIDUVUVIR_SETTING_KEY(name, __VA_ARGS__)};
#define DIDUVUVIR_INTEGER_SETTING(name, ...) \
  inline constexpr Setting<int> name{DIDUVUVIR_SETTING_KEY(name, __VA_ARGS__)};
#define DIDUVUVIR_TEXT_SETTING(name, ...) \
  inline constexpr TextSetting name{{DIDUVUVIR_SETTING_KEY(name, __VA_ARGS__)}};
DIDUVUVIR_SETTINGS(DIDUVUVIR_BOOLEAN_SETTING, DIDUVUVIR_INTEGER_SETTING, DIDUVUVIR_TEXT_SETTING)
#undef DIDUVUVIR_BOOLEAN_SETTING
#undef DIDUVUVIR_INTEGER_SETTING
#undef DIDUVUVIR_TEXT_SETTING

// The external tools, whose path Config::getToolPath chooses by the simulation switch.
enum class Tool {
  kCdrdao,
  kCdrecord,
  kDvdRwFormat,
  kDvdRwMediainfo,
  kGrowisofs,
  kMkisofs,
  kMpg123,
  kOgg123,
  kReadcd,
  kSetScheduler,
  kSox,
  kVerify,
};
// The name the items of `tool` begin with ("dvd+rw-format" for kDvdRwFormat).
const char* toolName(Tool tool);
// The path `tool` runs from (Config::getToolPath). Throws as getToolPath.
String toolPath(const Config& config, Tool tool);

// The speed set for the writer `writerKey` (WriterRecord::key) and the medium type
// `medium` ("CD", "CD-R", ...): the Integer item writerKey + "." + medium, which the drive
// detection makes. Throws as Config's getters when the item is missing.
int writerSpeed(const Config& config, const String& writerKey, const char* medium);

// Every key of the list above with its value type, for the table test.
enum class SettingType { kBoolean, kInteger, kText };
struct SettingKey {
  const char* key;
  SettingType type;
};
std::span<const SettingKey> allSettings();

}  // namespace settings
}  // namespace diduvuvir
