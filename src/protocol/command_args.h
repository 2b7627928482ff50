// Argument parsing shared by the command handlers of the session, upload, export and
// project commands. Every failure is the reply "error in command" unless a caller says
// otherwise.
//
// Numbers go through parseNumber (base/number.h): digits only, nothing around them. The
// argument escapings turn "\_" (up to protocol 3) and "%20" (from protocol 4) into
// blanks, so a lenient parser would read "\_-5" as a negative byte count.
#pragma once

#include <ctime>

#include "base/exception.h"
#include "base/number.h"
#include "base/string_class.h"
#include "protocol/commands.h"

namespace diduvuvir::command_args {

// Throws `message` unless the command has exactly `count` arguments.
inline void requireArgs(const Command& c, int count, const char* message = "error in command") {
  if (c.args() != count) throw Exception(message);
}

// A byte count or size: decimal digits, no sign, at most the largest long long. Throws
// "error in command" for anything else.
inline long long parseCount(const String& text) {
  if (const auto n = parseNumber<long long>(text)) return *n;
  throw Exception("error in command");
}

// A mode: octal digits, no sign, at most the largest int. Clients may send the
// file-type bits too; the system applies only the permission bits. Throws "error in
// command" for anything else.
inline int parseMode(const String& text) {
  if (const auto mode = parseNumber<int>(text, Minus::kRefused, 8)) return *mode;
  throw Exception("error in command");
}

// Seconds since the epoch: decimal digits, a leading '-' allowed (times before 1970).
// Throws "error in command" for anything else.
inline std::time_t parseTime(const String& text) {
  if (const auto time = parseNumber<std::time_t>(text, Minus::kAllowed)) return *time;
  throw Exception("error in command");
}

}  // namespace diduvuvir::command_args
