// The value classes of configuration items and the helpers that move values between them.
//
// An item's type is the class of its value objects: Boolean, Integer or String. All four
// values of one item share that class for the item's whole life; a value changes by
// copying into the existing object (copyValue), never by swapping in an object of
// another class.
#pragma once

#include <cstdint>
#include <memory>

#include "base/object.h"
#include "base/string_class.h"

namespace diduvuvir {

// A boolean configuration value; prints as "true" or "false".
class Boolean : public Object {
 public:
  explicit Boolean(bool value = false) : value(value) {}

  bool instanceOf(const char* className) const override;
  String toString() const override;

  bool value;
};

// A 32-bit signed configuration value; prints in decimal, '-' first when negative.
class Integer : public Object {
 public:
  explicit Integer(std::int32_t value = 0) : value(value) {}

  bool instanceOf(const char* className) const override;
  String toString() const override;

  std::int32_t value;
};

// Parses a decimal integer by the rules of parseNumber (base/number.h): digits only, a
// '-' allowed as the first character, the whole text, a value that fits 32 bits.
// Anything else (the empty text, a lone "-", a blank or tab anywhere, a '+', a value
// beyond 32 bits, a null pointer) throws Exception "invalid integer <" + text + ">".
std::int32_t parseInteger(const char* text);

// Copies the value of `source` into `target`, keeping the class of `target`: a Boolean
// or Integer target takes the source's value, any other target (a String) takes the
// source's text. Throws Exception when a Boolean or Integer target gets a source of
// another class (the items never do that; it would mean a broken item).
void copyValue(Object& target, const Object& source);

// A new value object of the same class as `value` holding the same value. Throws
// Exception for an object that is not one of the three value classes.
std::unique_ptr<Object> cloneValue(const Object& value);

// Parses `text` by the class of `target` and stores the result there: a Boolean through
// parseBoolean, an Integer through parseInteger, a String takes the text unchanged.
// On a parse error the exception propagates and `target` is unchanged.
void setValueFromText(Object& target, const char* text);

}  // namespace diduvuvir
