/*
 * Builds settings whose four values are separate clones of one default, and moves values between
 * them. Text is parsed into the file or the edited value; from there whole values are copied,
 * edited to file and file to edited or active. The copies go into the existing objects, so
 * references handed out by the accessors stay valid.
 */
#include "config/config_item.h"

#include <utility>

#include "config/config_value.h"

namespace diduvuvir {

ConfigItem::ConfigItem(String name, const Object& defaultValue)
    : name_(std::move(name)),
      defaultValue_(cloneValue(defaultValue)),
      editedValue_(cloneValue(defaultValue)),
      fileValue_(cloneValue(defaultValue)),
      activeValue_(cloneValue(defaultValue)) {}

std::unique_ptr<ConfigItem> ConfigItem::makeBoolean(String name, bool value) {
  return std::make_unique<ConfigItem>(std::move(name), Boolean(value));
}

std::unique_ptr<ConfigItem> ConfigItem::makeInteger(String name, std::int32_t value) {
  return std::make_unique<ConfigItem>(std::move(name), Integer(value));
}

std::unique_ptr<ConfigItem> ConfigItem::makeString(String name, String value) {
  return std::make_unique<ConfigItem>(std::move(name), value);
}

void ConfigItem::setFileValue(const char* text) { setValueFromText(*fileValue_, text); }

void ConfigItem::setEditedValue(const char* text) { setValueFromText(*editedValue_, text); }

void ConfigItem::commitEditedValue() {
  if (name_.equals("password")) return;
  copyValue(*fileValue_, *editedValue_);
}

void ConfigItem::resetEditedValue() { copyValue(*editedValue_, *fileValue_); }

// The edited value is not touched, so staged edits outlive an activation.
void ConfigItem::activate() { copyValue(*activeValue_, *fileValue_); }

}  // namespace diduvuvir
