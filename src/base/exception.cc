/*
 * Turns a printf-style call into an Exception by formatting on the stack and copying the result
 * into the message.
 */
#include "base/exception.h"

#include <cstdarg>
#include <cstdio>

namespace diduvuvir {

Exception Exception::format(const char* format, ...) {
  char buffer[kMaxFormattedLength + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format ? format : "<null>", args);
  va_end(args);
  Exception e;
  e.message = buffer;
  return e;
}

}  // namespace diduvuvir
