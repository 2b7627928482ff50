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

  explicit Exception(const String& message) : message(message) {}
  Exception(const String& message, const String& help) : message(message), help(help) {}

  // printf-style; the message keeps at most 4095 characters. A named factory rather
  // than a constructor, so that Exception("text", "help") can never be taken for a
  // format and its argument. Never pass outside text as the format.
  static Exception format(const char* format, ...) __attribute__((format(printf, 1, 2)));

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
