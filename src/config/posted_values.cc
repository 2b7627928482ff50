/*
 * Judges one posted text by the class of the item's edited value and reports a fault code instead
 * of throwing. Text items are checked as a line of the configuration file, the others by
 * parseInteger or parseBoolean, whose exceptions are turned into faults. The item is only read.
 */
#include "config/posted_values.h"

#include <algorithm>

#include "base/exception.h"
#include "base/helpers.h"
#include "config/config.h"
#include "config/config_file_editor.h"
#include "config/config_item.h"
#include "config/config_value.h"

namespace diduvuvir {

namespace {

// Tells a number that is too large from text that is no number: "-99999999999" passes, while "",
// "-" and "+5" do not.
bool isSignedDigits(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

FieldFault fieldFault(const ConfigItem& item, std::string_view value) {
  const Object& type = item.editedValue();
  if (type.instanceOf("String")) {
    // The same checks as ConfigFileEditor::checkFileValue, told apart.
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
      return FieldFault::kBadCharacter;
    }
    // One character is counted besides name and value: a 6-character name leaves the value
    // kMaxLineLength - 7.
    if (item.name().view().size() + 1 + value.size() >
        static_cast<std::size_t>(Config::kMaxLineLength)) {
      return FieldFault::kTooLong;
    }
    try {
      ConfigFileEditor::checkFileValue(item.name(), value);
    } catch (const Exception&) {
      return FieldFault::kBadCharacter;  // a name the file cannot hold
    }
    return FieldFault::kNone;
  }
  // The parsers take a C string: a NUL would hide what follows it.
  if (value.find('\0') != std::string_view::npos) return FieldFault::kBadCharacter;
  const String text(value);
  if (type.instanceOf("Integer")) {
    if (value.empty()) return FieldFault::kEmpty;
    try {
      parseInteger(text.c_str());
    } catch (const Exception&) {
      // The exception does not say which case it was, so the text decides: "3000000000" is out of
      // range, "12x" is no integer.
      return isSignedDigits(value) ? FieldFault::kOutOfRange : FieldFault::kNotAnInteger;
    }
    return FieldFault::kNone;
  }
  try {
    parseBoolean(text.c_str());
  } catch (const Exception&) {
    return FieldFault::kNotOnOff;
  }
  return FieldFault::kNone;
}

}  // namespace diduvuvir
