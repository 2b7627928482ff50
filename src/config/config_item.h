// ConfigItem: one named, typed setting with the four values it moves between.
#pragma once

#include <cstdint>
#include <memory>

#include "base/object.h"
#include "base/string_class.h"

namespace diduvuvir {

// A configuration item. It keeps four values of one class (Boolean, Integer or String):
//   defaultValue  the value it was created with; never changes,
//   editedValue   what the web editor shows and changes,
//   fileValue     what the configuration file last said (kept when the file is silent),
//   activeValue   the value in force, which the getters of Config read.
// The editor stages changes in editedValue, commitEditedValue hands them to fileValue,
// and a configuration read makes fileValue active in one step, so the values in force
// stay untouched while a reload waits. The class of the values is fixed at creation;
// the accessors give access to the objects but never let them be replaced.
class ConfigItem {
 public:
  // All four values start as copies of `defaultValue`, which must be a Boolean, an
  // Integer or a String (else Exception). errorMessage is empty, lineNumber -1.
  ConfigItem(String name, const Object& defaultValue);

  static std::unique_ptr<ConfigItem> makeBoolean(String name, bool value);
  static std::unique_ptr<ConfigItem> makeInteger(String name, std::int32_t value);
  static std::unique_ptr<ConfigItem> makeString(String name, String value);

  ConfigItem(const ConfigItem&) = delete;
  ConfigItem& operator=(const ConfigItem&) = delete;

  const String& name() const { return name_; }

  const Object& defaultValue() const { return *defaultValue_; }
  const Object& editedValue() const { return *editedValue_; }
  const Object& fileValue() const { return *fileValue_; }
  const Object& activeValue() const { return *activeValue_; }
  Object& editedValue() { return *editedValue_; }
  Object& fileValue() { return *fileValue_; }
  Object& activeValue() { return *activeValue_; }

  // Parses `text` by the item's type into fileValue: parseBoolean for a Boolean,
  // parseInteger for an Integer, unchanged for a String. A parse error throws its
  // Exception ("invalid boolean", "invalid integer <text>") and changes nothing.
  void setFileValue(const char* text);
  void setFileValue(const String& text) { setFileValue(text.c_str()); }

  // The same into editedValue.
  void setEditedValue(const char* text);
  void setEditedValue(const String& text) { setEditedValue(text.c_str()); }

  // fileValue := editedValue. The item named exactly "password" is left alone: it only
  // stands in for the editor password, which lives in a file of its own.
  void commitEditedValue();

  // editedValue := fileValue; drops edits that were not committed.
  void resetEditedValue();

  // activeValue := fileValue.
  void activate();

  // Message the editor's form processing left for this item; empty otherwise.
  String errorMessage;
  // Line of the configuration file (main or root) that set the item during the current
  // read; -1 when none did.
  int lineNumber = -1;

 private:
  String name_;
  std::unique_ptr<Object> defaultValue_;
  std::unique_ptr<Object> editedValue_;
  std::unique_ptr<Object> fileValue_;
  std::unique_ptr<Object> activeValue_;
};

}  // namespace diduvuvir
