#include "protocol/activity_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/helpers.h"
#include "base/log.h"
#include "config/config.h"

namespace diduvuvir {

namespace {

std::mutex& connectsLogLock() {
  static std::mutex lock;
  return lock;
}

std::atomic<int> lineStrCounter{0};

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

File openFile(const String& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode), &std::fclose);
}

String logDirPath(const char* name) {
  String dir = config().getActiveValue("logDir");
  if (!dir.endsWith("/")) dir += '/';
  return dir + name;
}

std::tm localTime(std::time_t when) {
  std::tm parts{};
  localtime_r(&when, &parts);
  return parts;
}

}  // namespace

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
  char head[64];
  std::snprintf(head, sizeof head, "%s ", dateTimeText(startTime).c_str());
  String line(head);
  line += user;
  for (int pad = user.length(); pad < 20; ++pad) line += ' ';
  char tail[64];
  std::snprintf(tail, sizeof tail, " %s %10llu\n", durationText(now - startTime).c_str(),
                static_cast<unsigned long long>(bytesTransferred));
  return line + tail;
}

void writeConnectsLog(std::time_t startTime, const String& user, std::uint64_t bytesTransferred) {
  const String path = logDirPath("connects");
  const String line = connectsLine(startTime, std::time(nullptr), user, bytesTransferred);
  std::lock_guard guard(connectsLogLock());
  File file = openFile(path, "ae");
  if (!file) return;
  std::fputs(line.c_str(), file.get());
}

void saveLineStr(const char (&lineBuffer)[kLineBufferSize]) {
  const String dir = config().getActiveValue("logDir");
  char name[2048];
  std::snprintf(name, sizeof name, "%s/lineStr/pid%04d.%03d", dir.c_str(),
                static_cast<int>(::getpid()), lineStrCounter.fetch_add(1));
  mkParentDirs(name);
  File file = openFile(name, "we");
  if (!file) {
    theLog().log(3, "saveLineStr(): cannot save lineStr");
    return;
  }
  if (std::fwrite(lineBuffer, 1, kLineBufferSize, file.get()) != kLineBufferSize) {
    theLog().log(3, "saveLineStr(): n != sizeof lineStr");
  }
}

}  // namespace diduvuvir
