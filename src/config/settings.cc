/*
 * Turns the typed constants of the settings list into lookups by name in a Config. Each value type
 * has its own specialization calling the matching getter, so the constant's type decides which
 * getter checks the item. The tool and writer-speed helpers first work out a name and then ask the
 * Config in the same way. Nothing is cached here, so every call asks the Config again.
 */
#include "config/settings.h"

#include <array>

#include "config/config.h"

namespace diduvuvir::settings {

template <>
bool Setting<bool>::operator()(const Config& config) const {
  return config.getActiveBoolean(key);
}

template <>
int Setting<int>::operator()(const Config& config) const {
  return config.getActiveInt(key);
}

template <>
String Setting<String>::operator()(const Config& config) const {
  return config.getActiveValue(key);
}

String TextSetting::defaultValue(const Config& config) const { return config.getDefaultValue(key); }

const char* toolName(Tool tool) {
  switch (tool) {
    case Tool::kCdrdao:
      return "cdrdao";
    case Tool::kCdrecord:
      return "cdrecord";
    case Tool::kDvdRwFormat:
      return "dvd+rw-format";
    case Tool::kDvdRwMediainfo:
      return "dvd+rw-mediainfo";
    case Tool::kGrowisofs:
      return "growisofs";
    case Tool::kMkisofs:
      return "mkisofs";
    case Tool::kMpg123:
      return "mpg123";
    case Tool::kOgg123:
      return "ogg123";
    case Tool::kReadcd:
      return "readcd";
    case Tool::kSetScheduler:
      return "setScheduler";
    case Tool::kSox:
      return "sox";
    case Tool::kVerify:
      return "verify";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // warn about unhandled enumerators can point out a new tool.
  return "";
}

String toolPath(const Config& config, Tool tool) { return config.getToolPath(toolName(tool)); }

// For the key "device.0,1,0" and the medium "CD-R" the item read is "device.0,1,0.CD-R".
int writerSpeed(const Config& config, const String& writerKey, const char* medium) {
  return config.getActiveInt(writerKey + "." + medium);
}

std::span<const SettingKey> allSettings() {
#define DIDUVUVIR_BOOLEAN_KEY(name, ...) \
  SettingKey{DIDUVUVIR_SETTING_KEY(name, __VA_ARGS__), SettingType::kBoolean},
#define DIDUVUVIR_INTEGER_KEY(name, ...) \
  SettingKey{DIDUVUVIR_SETTING_KEY(name, __VA_ARGS__), SettingType::kInteger},
#define DIDUVUVIR_TEXT_KEY(name, ...) \
  SettingKey{DIDUVUVIR_SETTING_KEY(name, __VA_ARGS__), SettingType::kText},
  // The same list that makes the constants is expanded into rows here, so the two cannot drift
  // apart. Static storage keeps the returned span valid after the call.
  static constexpr SettingKey keys[] = {
      DIDUVUVIR_SETTINGS(DIDUVUVIR_BOOLEAN_KEY, DIDUVUVIR_INTEGER_KEY, DIDUVUVIR_TEXT_KEY)};
#undef DIDUVUVIR_BOOLEAN_KEY
#undef DIDUVUVIR_INTEGER_KEY
#undef DIDUVUVIR_TEXT_KEY
  return keys;
}

}  // namespace diduvuvir::settings
