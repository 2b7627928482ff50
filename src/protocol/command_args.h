// Argument parsing shared by the command handlers of the session, upload, export and
// project commands. Every failure is the reply "error in command" unless a caller says
// otherwise.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/exception.h"
#include "base/string_class.h"
#include "protocol/server.h"

namespace diduvuvir::command_args {

// Throws `message` unless the command has exactly `count` arguments.
inline void requireArgs(const Command& c, int count, const char* message = "error in command") {
  if (c.args() != count) throw Exception(message);
}

// A whole number in `base` (decimal or octal), optional leading '+'; throws "error in
// command" for anything else, for a negative value and for one out of range.
inline long long parseCount(const String& text, int base = 10) {
  if (text.isEmpty() || text.charAt(0) == '-') throw Exception("error in command");
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str() || *end != '\0') throw Exception("error in command");
  return n;
}

// A mode in octal. Clients may send the file-type bits too; the system applies only
// the permission bits.
inline int parseMode(const String& text) {
  const long long mode = parseCount(text, 8);
  if (mode > INT_MAX) throw Exception("error in command");
  return static_cast<int>(mode);
}

// Seconds since the epoch (decimal, a sign allowed).
inline long long parseTime(const String& text) {
  if (text.isEmpty()) throw Exception("error in command");
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') throw Exception("error in command");
  return n;
}

}  // namespace diduvuvir::command_args
