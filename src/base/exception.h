// The system's failure type. A function either succeeds or throws an Exception; the
// catcher logs `message` or sends it as an error reply, and a configuration check copies
// `help` (a help page path or a short HTML hint) into the configuration problem.
// Thrown by value, caught by const reference.
#pragma once

#include <exception>

#include "base/string_class.h"

namespace diduvuvir {

class Exception : public std::exception {
 public:
  static constexpr int kMaxFormattedLength = 4095;

  // printf-style; the message keeps at most 4095 characters. Never pass outside text as
  // the format: use Exception("%s", text) or the String constructor.
  explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
  explicit Exception(const String& message) : message(message) {}
  Exception(const String& message, const String& help) : message(message), help(help) {}

  const char* what() const noexcept override { return message.c_str(); }

  String message;
  String help;

 protected:
  Exception() = default;
};

// Thrown by StringTokenizer::nextToken when no token is left.
class NoSuchElementException : public Exception {
 public:
  NoSuchElementException() = default;
};

}  // namespace diduvuvir
