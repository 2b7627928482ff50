// Root of the small class hierarchy whose members can stand in for one another as
// configuration values: String, and the Integer and Boolean values of the configuration.
#pragma once

namespace diduvuvir {

class String;

// A value that can name its class and print itself.
class Object {
 public:
  virtual ~Object() = default;

  // True when `className` is this object's own class name or "Object". The comparison
  // is exact: letter case counts.
  virtual bool instanceOf(const char* className) const;

  // The object's text: a copy for String, the decimal text for Integer, "true" or
  // "false" for Boolean.
  virtual String toString() const;

 protected:
  constexpr Object() = default;
  constexpr Object(const Object&) = default;
  constexpr Object& operator=(const Object&) = default;
};

}  // namespace diduvuvir
