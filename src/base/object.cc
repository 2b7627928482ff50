/*
 * Default answers for objects that override nothing; a null class name never reaches strcmp.
 */
#include "base/object.h"

#include <cstring>

#include "base/string_class.h"

namespace diduvuvir {

bool Object::instanceOf(const char* className) const {
  return className != nullptr && std::strcmp(className, "Object") == 0;
}

String Object::toString() const { return String("Object"); }

}  // namespace diduvuvir
