// What an editor form posted for the configuration items, kept apart from the items:
// the page answering a refused post shows it in the form so that nothing typed is lost,
// while the items' edited values, which other pages show and a later post commits, stay
// as they were.
#pragma once

#include <map>
#include <string_view>

#include "base/string_class.h"

namespace diduvuvir {

class ConfigItem;

// What is wrong with a value posted for an item; kNone when the item takes it.
enum class FieldFault {
  kNone,
  kEmpty,         // a number item given no text
  kNotAnInteger,  // a number item given anything but an optional '-' and digits
  kOutOfRange,    // digits beyond what a number item holds (32 bits)
  kNotOnOff,      // a switch given anything but on/off, true/false, 1/0
  kBadCharacter,  // a line feed, carriage return or NUL, or a text the file cannot hold
  kTooLong,       // a text longer than a configuration file line may be
};

// The posted text of one item, and what the item makes of it.
struct PostedValue {
  String text;
  FieldFault fault = FieldFault::kNone;
};

// Posted values by item index.
using PostedValues = std::map<int, PostedValue>;

// What `item` makes of the posted `value`: parsed by the item's type (Boolean, Integer,
// String) and checked as the configuration file would have to hold it.
FieldFault fieldFault(const ConfigItem& item, std::string_view value);

}  // namespace diduvuvir
