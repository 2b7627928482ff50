#include "services/activity_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/exception.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/mail_program.h"
#include "config/config.h"
#include "recording/recording_counters.h"
#include "services/services.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

std::mutex& connectsLogLock() {
  static std::mutex lock;
  return lock;
}

std::mutex& sessionsLogLock() {
  static std::mutex lock;
  return lock;
}

// The next line store number; two connections storing a line at once get two numbers.
std::atomic<int> lineStrCounter{0};

// How long the error mail may take before its program is killed.
constexpr int kMailTimeoutSeconds = 60;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

File openFile(const String& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode), &std::fclose);
}

// `text` (made fit for a log line) followed by blanks up to `width` columns (never
// cut), as "%-20s" prints it.
String padded(const String& text, int width) {
  String out = logLineText(text);
  for (int pad = text.length(); pad < width; ++pad) out += ' ';
  return out;
}

// The sessions-log fields that readers split at blanks keep their words joined by '_'.
String joined(const String& text) { return logLineText(text).replace(' ', '_'); }

SessionsLogWriter writerFacts(const WriterState& state) {
  SessionsLogWriter w;
  w.startTime = state.startTime.load();
  w.blocksTotal = state.blocksTotal.load();
  w.blocksCurrent = state.blocksCurrent.load();
  w.blocksRemaining = state.blocksRemaining.load();
  w.sectorSize = state.sectorSize.load();
  w.erasable = state.erasable.load();
  w.manufacturerIndex = state.manufacturerIndex.load();
  w.speed = state.speed.load();
  return w;
}

// One directory name made of the user: no '/' inside, and never "." or "..".
String userDirName(const String& user) {
  String name = user.replace('/', '_');
  if (name.isEmpty() || name.view().find_first_not_of('.') == std::string_view::npos) {
    name = name.replace('.', '_');
  }
  return name;
}

std::tm localTime(std::time_t when) {
  std::tm parts{};
  localtime_r(&when, &parts);
  return parts;
}

}  // namespace

String logLineText(const String& text) {
  std::string out = text.str();
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32) c = '_';
  }
  return String(std::move(out));
}

String activityLogPath(const Config& config, const String& name) {
  String dir = settings::logDir(config);
  if (!dir.endsWith("/")) dir += '/';
  return dir + name;
}

String dateTimeText(std::time_t when) {
  const std::tm t = localTime(when);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

String stampText(std::time_t when) {
  const std::tm t = localTime(when);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

String durationText(long long seconds) {
  const std::time_t value = static_cast<std::time_t>(seconds);
  std::tm t{};
  gmtime_r(&value, &t);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

String connectsLine(std::time_t startTime, std::time_t now, const String& user,
                    std::uint64_t bytesTransferred) {
  const String line = dateTimeText(startTime) + " " + padded(user, 20);
  char tail[64];
  std::snprintf(tail, sizeof tail, " %s %10llu\n", durationText(now - startTime).c_str(),
                static_cast<unsigned long long>(bytesTransferred));
  return line + tail;
}

void writeConnectsLog(const Config& config, std::time_t startTime, const String& user,
                      std::uint64_t bytesTransferred) {
  const String path = activityLogPath(config, "connects");
  const String line = connectsLine(startTime, std::time(nullptr), user, bytesTransferred);
  std::lock_guard guard(connectsLogLock());
  File file = openFile(path, "ae");
  if (!file) return;
  std::fputs(line.c_str(), file.get());
}

std::int64_t sessionBytes(const SessionsLogWriter& writer) {
  // The same figure the counters of the written bytes add up.
  return writtenBytes(writer.blocksCurrent, writer.blocksRemaining, writer.sectorSize);
}

String sessionsLine(std::time_t now, const SessionsLogConnection& connection,
                    const SessionsLogWriter& writer, const String& type, const String& result,
                    bool withProjectInfo) {
  String line = dateTimeText(now) + " " + padded(connection.user, 20) + " ";
  line += durationText(static_cast<long long>(connection.burnStartTime) - connection.sessionTime);
  line += ' ';
  line += durationText(static_cast<long long>(now) - writer.startTime);
  line += ' ';
  line += static_cast<long long>(sessionBytes(writer));
  line += " " + joined(type) + " " + joined(result);
  if (withProjectInfo) {
    for (const String& text : connection.projectInfo) line += " " + joined(text);
  }
  line += '\n';
  return line;
}

String cdInfosLine(const SessionsLogWriter& writer, const String& result) {
  char head[160];
  std::snprintf(head, sizeof head, "%-4d %4d %4d %14s %2s %6d %6d %6d %2d",
                writer.manufacturerIndex, -1, -1, "unknown", writer.erasable != 0 ? "RW" : "R",
                writer.blocksTotal, writer.blocksCurrent, writer.blocksRemaining, writer.speed);
  return String(head) + " " + joined(result) + "\n";
}

void writeSessionsLog(const Services& services, const SessionsLogConnection& connection,
                      const String& type, const String& result) {
  const Config& config = services.config;
  const String sessionsPath = activityLogPath(config, "sessions");
  const String cdInfosPath = activityLogPath(config, "CDinfos");
  const bool withProjectInfo = settings::askForProjectInfo(config);
  String mailBody;
  {
    std::lock_guard guard(sessionsLogLock());
    File sessions = openFile(sessionsPath, "ae");
    if (!sessions) return;
    const SessionsLogWriter writer = writerFacts(services.writerStates.requireHeld());
    const std::time_t now = std::time(nullptr);
    const String line = sessionsLine(now, connection, writer, type, result, withProjectInfo);
    std::fputs(line.c_str(), sessions.get());
    sessions.reset();

    if (services.sessionEntries) {
      const String dateTime = dateTimeText(now);
      try {
        services.sessionEntries(dateTime.substring(0, 8), dateTime.substring(8),
                                connection.clientUserName + "@" + connection.peerName,
                                static_cast<long long>(sessionBytes(writer) / 1024), result,
                                connection.projectInfo);
      } catch (const Exception& e) {
        // The history is only a view of this file; the entry itself is safe.
        theLog().log(1, "writeSessionsLog: status history: " + e.message);
      }
    }

    if (File cdInfos = openFile(cdInfosPath, "ae")) {
      std::fputs(cdInfosLine(writer, result).c_str(), cdInfos.get());
    }

    if (!result.equalsIgnoreCase("OK")) {
      // One line, as the log lines: the texts keep their blanks but no line breaks.
      mailBody = dateTimeText(connection.startTime) + " " + logLineText(connection.user) + " " +
                 logLineText(type) + " " + logLineText(result) + "\n";
    }
  }
  // The mail goes out after the lock is released: a slow mail transfer must not hold up
  // the log entries of the other writers.
  if (!mailBody.isEmpty()) {
    const std::optional<String> address = config.eMailOnError;
    if (address && !address->isEmpty()) sendErrorMail(*address, mailBody);
  }
}

void sendErrorMail(const String& address, const String& body) {
  try {
    sendMail(address, "CD-Writer-Error", body.view(), kMailTimeoutSeconds);
  } catch (const Exception& e) {
    // A mail program that cannot start or hangs, or an address the mail program would
    // take for a command or a file, loses the mail, never the job's reply; the Process
    // destructor kills what is still running.
    theLog().log(1, "writeSessionsLog: error mail to " + address + ": " + e.message);
  }
}

String nextToolLogName(const Config& config, std::time_t startTime, const String& user,
                       int& counter) {
  ++counter;
  char number[32];
  std::snprintf(number, sizeof number, ".%03d", counter);
  return activityLogPath(config, userDirName(user) + "/" + stampText(startTime) + number);
}

int lineStoreFileCount() { return lineStrCounter.load(); }

bool saveLineStr(const Config& config, const char (&lineBuffer)[kLineBufferSize],
                 int& connectionFiles, const LineStoreLimits& limits) {
  if (connectionFiles >= limits.perConnection) return false;
  const String dir = settings::logDir(config);
  // The number is taken only while the process is below its bound, so that the bound
  // holds also for connections storing lines at the same moment.
  int number = lineStrCounter.load();
  do {
    if (number >= limits.perProcess) return false;
  } while (!lineStrCounter.compare_exchange_weak(number, number + 1));
  if (++connectionFiles == limits.perConnection) {
    theLog().logf(3, "saveLineStr(): %d lines stored for this connection, no more",
                  limits.perConnection);
  }
  if (number + 1 == limits.perProcess) {
    theLog().logf(3, "saveLineStr(): %d lines stored, no more", limits.perProcess);
  }

  char name[2048];
  std::snprintf(name, sizeof name, "%s/lineStr/pid%04d.%03d", dir.c_str(),
                static_cast<int>(::getpid()), number);
  mkParentDirs(name);
  File file = openFile(name, "we");
  if (!file) {
    theLog().log(3, "saveLineStr(): cannot save lineStr");
    return true;
  }
  // The line and zeros up to the buffer's size, never what an earlier, longer line (a
  // login with its password, say) left behind its end.
  char copy[kLineBufferSize] = {};
  std::memcpy(copy, lineBuffer, ::strnlen(lineBuffer, kLineBufferSize));
  if (std::fwrite(copy, 1, kLineBufferSize, file.get()) != kLineBufferSize) {
    theLog().log(3, "saveLineStr(): n != sizeof lineStr");
  }
  return true;
}

}  // namespace diduvuvir
