/*
 * Converts configuration values to and from text and moves them between objects without changing
 * the class of the target. Copying and parsing pick their branch by the class of the target,
 * cloning by that of the source. Parsing finishes before anything is stored, so a failed call
 * leaves the target as it was.
 */
#include "config/config_value.h"

#include <cstring>

#include "base/exception.h"
#include "base/helpers.h"
#include "base/number.h"

namespace diduvuvir {

bool Boolean::instanceOf(const char* className) const {
  // The null test must come first, as strcmp() may not be given a null pointer.
  return (className != nullptr && std::strcmp(className, "Boolean") == 0) ||
         Object::instanceOf(className);
}

String Boolean::toString() const { return String(value ? "true" : "false"); }

bool Integer::instanceOf(const char* className) const {
  return (className != nullptr && std::strcmp(className, "Integer") == 0) ||
         Object::instanceOf(className);
}

String Integer::toString() const { return String() + static_cast<int>(value); }

std::int32_t parseInteger(const char* text) {
  if (text != nullptr) {
    if (const auto value = parseNumber<std::int32_t>(text, Minus::kAllowed)) return *value;
  }
  // A null pointer also ends up here and is printed as "<null>", which gives "invalid integer
  // <<null>>".
  throw Exception(String("invalid integer <") + text + ">");
}

void copyValue(Object& target, const Object& source) {
  if (target.instanceOf("Boolean")) {
    const auto* from = dynamic_cast<const Boolean*>(&source);
    if (from == nullptr) throw Exception(String("copyValue: the source is not a Boolean"));
    dynamic_cast<Boolean&>(target).value = from->value;
  } else if (target.instanceOf("Integer")) {
    const auto* from = dynamic_cast<const Integer*>(&source);
    if (from == nullptr) throw Exception(String("copyValue: the source is not an Integer"));
    dynamic_cast<Integer&>(target).value = from->value;
  } else {
    // A String target accepts any source class through its text: Integer(5) arrives as "5". The
    // cast to a reference throws std::bad_cast when the target is not a String.
    dynamic_cast<String&>(target) = source.toString();
  }
}

std::unique_ptr<Object> cloneValue(const Object& value) {
  if (const auto* b = dynamic_cast<const Boolean*>(&value)) {
    return std::make_unique<Boolean>(b->value);
  }
  if (const auto* i = dynamic_cast<const Integer*>(&value)) {
    return std::make_unique<Integer>(i->value);
  }
  if (const auto* s = dynamic_cast<const String*>(&value)) return std::make_unique<String>(*s);
  throw Exception(String("cloneValue: not a configuration value"));
}

void setValueFromText(Object& target, const char* text) {
  if (target.instanceOf("Boolean")) {
    dynamic_cast<Boolean&>(target).value = parseBoolean(text);
  } else if (target.instanceOf("Integer")) {
    dynamic_cast<Integer&>(target).value = parseInteger(text);
  } else {
    dynamic_cast<String&>(target) = String(text);
  }
}

}  // namespace diduvuvir
