// Activity files in the log directory beside the server log: the connects log, one line
// per command connection, and the line store, raw copies of command lines the server did
// not understand.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/string_class.h"

namespace diduvuvir {

// Size of a connection's line buffer, which the line store copies whole.
constexpr int kLineBufferSize = 1024;

// Local time as YYYYMMDD hh:mm:ss.
String dateTimeText(std::time_t when);

// Local time as YYYYMMDDhhmmss.
String stampText(std::time_t when);

// A number of seconds as hh:mm:ss of a UTC time of day (hours wrap at 24).
String durationText(long long seconds);

// The connects-log line of a connection (line feed included): start date-time, the user
// left-aligned in 20 columns (never cut), the duration from start to `now`, and the
// bytes transferred right-aligned in 10 columns.
String connectsLine(std::time_t startTime, std::time_t now, const String& user,
                    std::uint64_t bytesTransferred);

// Appends the connects line to logDir/connects under the connects-log lock. A file that
// cannot be opened is skipped silently. Throws only as the configuration getter of
// `logDir`.
void writeConnectsLog(std::time_t startTime, const String& user, std::uint64_t bytesTransferred);

// Saves the 1024 bytes of `lineBuffer` as they are into logDir/lineStr/pidPPPP.NNN, the
// number NNN rising with every file of the process. Failures are logged at level 3.
// Throws only as the configuration getter of `logDir`.
void saveLineStr(const char (&lineBuffer)[kLineBufferSize]);

}  // namespace diduvuvir
