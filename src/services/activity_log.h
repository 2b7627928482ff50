// Activity files in the log directory beside the server log: the connects log, one line
// per command connection; the sessions log and its companion CDinfos, one line each per
// written or failed disc (with an optional error mail); the names of the per-user tool
// logs; and the line store, raw copies of command lines the server did not understand.
//
// Text that came from clients (user names, results, project texts) goes into these files
// through logLineText, so that it can neither end its line nor forge one of its own; it
// is always passed as an argument, never as a format.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>

#include "base/string_class.h"

namespace diduvuvir {

class Config;
struct Services;

// Size of a connection's line buffer, and of each line store file.
constexpr int kLineBufferSize = 1024;

// `text` as it may stand in a line of these files: every byte below 32 (line feed,
// carriage return, tab, escape, ...), which could end the line, split a field or forge a
// line of its own, becomes '_'. Every writer of these lines and of the error mail passes
// the texts it did not make itself through here.
String logLineText(const String& text);

// Local time as YYYYMMDD hh:mm:ss.
String dateTimeText(std::time_t when);

// Local time as YYYYMMDDhhmmss.
String stampText(std::time_t when);

// A number of seconds as hh:mm:ss of a UTC time of day (hours wrap at 24).
String durationText(long long seconds);

// logDir + "/" + name, with logDir read from `config` each time. Throws as the
// configuration getter of `logDir`.
String activityLogPath(const Config& config, const String& name);

// The connects-log line of a connection (line feed included): start date-time, the user
// (logLineText) left-aligned in 20 columns (never cut), the duration from start to `now`,
// and the bytes transferred right-aligned in 10 columns.
String connectsLine(std::time_t startTime, std::time_t now, const String& user,
                    std::uint64_t bytesTransferred);

// Appends the connects line to logDir/connects under the connects-log lock. A file that
// cannot be opened is skipped silently. Throws only as the configuration getter of
// `logDir`.
void writeConnectsLog(const Config& config, std::time_t startTime, const String& user,
                      std::uint64_t bytesTransferred);

// ---- Sessions log ----

// What the sessions log needs to know of the connection whose copy ended.
struct SessionsLogConnection {
  // When the connection started (the error mail names it).
  std::time_t startTime = 0;
  // The connection's user (field 3, the mail, the status history row of a reload).
  String user{"unknown"};
  // When the connection's session was opened, and when its "burnSession" started: the
  // preparation time is the difference.
  std::time_t sessionTime = 0;
  std::time_t burnStartTime = 0;
  // Shown on the status page as clientUserName@peerName.
  String clientUserName{"unknown"};
  String peerName{"unknown"};
  // from, to, label, contents.
  std::array<String, 4> projectInfo{"-", "-", "-", "-"};
};

// The facts of the writer that a sessions-log entry reports, copied from its WriterState.
struct SessionsLogWriter {
  std::time_t startTime = 0;
  int blocksTotal = 0;
  int blocksCurrent = 0;
  int blocksRemaining = 0;
  int sectorSize = 2048;
  int erasable = 0;
  int manufacturerIndex = -2;
  int speed = 1;
};

// The bytes written: (blocksCurrent - blocksRemaining) * (sectorSize / 512) / 2 KB times
// 1024, or 0 when blocksCurrent is not above blocksRemaining.
std::int64_t sessionBytes(const SessionsLogWriter& writer);

// The sessions-log line (line feed included): date-time of `now`, the user in 20 columns,
// preparation and writing times, size in bytes, type, the result with blanks as '_' and,
// with `withProjectInfo`, the four project texts with blanks as '_'; all texts made fit
// with logLineText.
String sessionsLine(std::time_t now, const SessionsLogConnection& connection,
                    const SessionsLogWriter& writer, const String& type, const String& result,
                    bool withProjectInfo);

// The CDinfos line (line feed included) for the same entry.
String cdInfosLine(const SessionsLogWriter& writer, const String& result);

// Receives every sessions-log entry as the status history wants it: date (YYYYMMDD),
// time (" hh:mm:ss", with its leading blank), who (clientUserName@peerName), size in KB,
// the result as it is, and the four project texts. Called under the sessions-log lock,
// from the thread of the job whose copy ended.
using SessionEntrySink = std::function<void(
    const String& date, const String& time, const String& who, long long kilobytes,
    const String& result, const std::array<String, 4>& projectInfo)>;

// Records one finished copy, success or failure. Takes the sessions-log lock itself, so
// lines of parallel jobs never interleave and the n-th CDinfos line belongs to the n-th
// sessions line; REQUIRES: the caller does not hold it (there is no other way to take
// it). The configuration, the writer records and the status history are those of
// `services`. When logDir/sessions cannot be opened for appending nothing happens at
// all. Otherwise, with the writer the calling thread holds: the sessions line, the
// entry for services.sessionEntries and the CDinfos line; then, when the result is not
// "OK" (ignoring case) and eMailOnError is set, the error mail. Throws Exception
// "Internal error: Has no writer" when the calling thread holds no writer (nothing is
// written then), and as the configuration getters of logDir and askForProjectInfo.
void writeSessionsLog(const Services& services, const SessionsLogConnection& connection,
                      const String& type, const String& result);

// The error mail: sendMail with the subject "CD-Writer-Error", `address` and `body`.
// Waits at most 60 seconds for the program to end; its exit status is not looked at. An
// address that is not plain (isPlainMailAddress) is not mailed to; that, like every
// other failure, is logged at level 1. Never throws.
void sendErrorMail(const String& address, const String& body);

// ---- Tool logs ----

// Raises `counter` (the connection's tool log counter) by 1 and returns
// logDir/user/stamp.NNN: stamp of `startTime`, NNN the counter with at least three
// digits. A '/' in the user becomes '_', and a user of only dots has them as '_', so
// the name always stays a single directory below logDir. Throws as the configuration
// getter of `logDir`.
String nextToolLogName(const Config& config, std::time_t startTime, const String& user,
                       int& counter);

// ---- Line store ----

// The line store is bounded: a connection keeps at most kMaxLineStoreFilesPerConnection
// files, the process at most kMaxLineStoreFiles; beyond that an unknown command is only
// logged, as every command is.
constexpr int kMaxLineStoreFilesPerConnection = 100;
constexpr int kMaxLineStoreFiles = 10000;

// The bounds saveLineStr applies; tests choose small ones.
struct LineStoreLimits {
  int perConnection = kMaxLineStoreFilesPerConnection;
  int perProcess = kMaxLineStoreFiles;
};

// How many line store files (numbers) this process has used so far.
int lineStoreFileCount();

// Saves the line in `lineBuffer` (up to its terminating NUL) into
// logDir/lineStr/pidPPPP.NNN, zero-padded to the buffer's 1024 bytes; whatever follows
// the NUL is not written. The number NNN rises with every file of the process.
// logDir is read from `config`. `connectionFiles` is the calling connection's count of files,
// raised here with every file. When it has reached limits.perConnection, or the process has used
// limits.perProcess numbers, nothing is written and false is returned; the file that
// uses up either bound says so in the log at level 3, once. Failures to write are logged
// at level 3 (the number is used up all the same). Throws only as the configuration
// getter of `logDir`.
bool saveLineStr(const Config& config, const char (&lineBuffer)[kLineBufferSize],
                 int& connectionFiles, const LineStoreLimits& limits = {});

}  // namespace diduvuvir
