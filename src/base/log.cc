#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "base/helpers.h"
#include "base/open_for_owner.h"
#include "base/thread.h"

namespace diduvuvir {

namespace {

const std::string kNoDebug;

// True while this thread is inside a write: a message logged from there (a signal
// handler interrupting the write, or code the log calls) is dropped instead of
// waiting for a lock this thread already holds.
thread_local bool insideLog = false;

class InsideLogGuard {
 public:
  InsideLogGuard() { insideLog = true; }
  ~InsideLogGuard() { insideLog = false; }
};

}  // namespace

Log::Log() : debug_(&kNoDebug), memoryCopy_(8192, 8192) {
  validityMark_.store(kValid, std::memory_order_release);
}

Log::~Log() { validityMark_.store(0, std::memory_order_release); }

Log& theLog() {
  // Never destroyed: threads may still log while the process exits.
  static Log* const log = new Log;  // NOLINT: deliberately immortal
  return *log;
}

std::time_t Log::systemClock() { return std::time(nullptr); }

bool Log::shouldWrite(int level) const {
  if (validityMark_.load(std::memory_order_acquire) != kValid) return false;
  // With supportForm on, everything up to level 5 goes on to the memory copy.
  if ((!supportForm() || level > 5) && level > logLevel()) return false;
  return !insideLog;
}

void Log::log(int level, const char* message) {
  if (!shouldWrite(level)) return;
  write(level, message ? std::string_view(message) : std::string_view("<null>"));
}

void Log::logf(int level, const char* format, ...) {
  if (!shouldWrite(level)) return;
  char buffer[kFormatBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  write(level, buffer);
}

bool Log::debugEnabled(const char* category) const {
  if (logLevel() > 8) return true;
  const std::string* categories = debug_.load(std::memory_order_acquire);
  return category != nullptr && !categories->empty() &&
         categories->find(category) != std::string::npos;
}

void Log::debug(const char* category, const char* format, ...) {
  if (!debugEnabled(category)) return;
  int level = logLevel();
  if (!shouldWrite(level)) return;
  char buffer[kFormatBufferSize];
  int used = std::snprintf(buffer, sizeof buffer, "%s ", category);
  if (used < 0) return;
  if (used < static_cast<int>(sizeof buffer)) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer + used, sizeof buffer - static_cast<std::size_t>(used), format, args);
    va_end(args);
  }
  write(level, buffer);
}

void Log::debug(const char* category, const String& message) {
  if (!debugEnabled(category)) return;
  int level = logLevel();
  if (!shouldWrite(level)) return;
  std::string text = std::string(category) + " " + message.str();
  if (text.size() >= kFormatBufferSize) text.resize(kFormatBufferSize - 1);
  write(level, text);
}

void Log::logError(const String& message) {
  write(1, message.view());
  if (insideLog || !supportForm()) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (file_ != nullptr) memoryCopy_.append("--> error\n");
}

void Log::write(int level, std::string_view message) {
  if (!shouldWrite(level)) return;
  InsideLogGuard inside;

  // One line per entry: line feeds inside the message become "<br>", and the other
  // control characters (a carriage return, an escape sequence from a client's text)
  // become '_', so that no text can overwrite or forge what a reader of the log sees.
  std::string text;
  text.reserve(message.size() + 16);
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n')
      text += "<br>";
    else if ((byte < 0x20 && c != '\t') || byte == 0x7f)
      text += '_';
    else
      text += c;
  }
  text += '\n';

  bool queued;
  {
    std::lock_guard<std::mutex> guard(lock_);
    writeLocked(level, text);
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    queued = !queued_.empty();
  }
  // When the queue is empty by the time this thread holds fileLock_, the thread that
  // emptied it has written this line too.
  if (queued) {
    std::lock_guard<std::mutex> fileGuard(fileLock_);
    writeQueued();
  }
}

void Log::queueForFile(std::string_view text) {
  std::lock_guard<std::mutex> guard(queueLock_);
  queued_.append(text);
}

void Log::writeQueued() {
  std::string lines;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    lines.swap(queued_);
  }
  if (lines.empty() || file_ == nullptr) return;
  std::fwrite(lines.data(), 1, lines.size(), file_);
  std::fflush(file_);
}

void Log::writeLocked(int level, const std::string& text) {
  if (reopenRequested_.exchange(false, std::memory_order_relaxed)) reopenLocked();
  if (file_ == nullptr) return;

  const int threshold = logLevel();
  if (text == lastMessage_) {
    ++repeatCount_;
    return;
  }
  if (repeatCount_ >= 1) {
    if (lastLevel_ <= threshold) {
      queueForFile(std::string("repeated ") + std::to_string(repeatCount_) + " times\n");
    }
    repeatCount_ = 0;
  }

  // The instant one day back gives the time of day for the prefix and, at the change of
  // file, the date of the day that has just ended.
  std::time_t now = clock_.load(std::memory_order_relaxed)() - 86400;
  std::tm when{};
  localtime_r(&now, &when);

  utcOffset_.store(when.tm_gmtoff, std::memory_order_relaxed);
  if (threshold >= 2 && when.tm_hour < lastHour_) changeFileIfNewDay(when);
  lastHour_ = when.tm_hour;

  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "%02d%02d%02d T%05d L%d ", when.tm_hour, when.tm_min,
                when.tm_sec, Thread::currentId(), level);
  if (file_ != nullptr && level <= threshold) {
    queueForFile(prefix);
    queueForFile(text);
  }
  if (supportForm()) addToMemoryCopy(prefix, text);

  lastMessage_ = text;
  lastLevel_ = level;
}

void Log::changeFileIfNewDay(const std::tm& when) {
  if (file_ == nullptr || fileIsStdout_) return;
  const std::string path = logFilePath().str();
  char date[32];
  std::snprintf(date, sizeof date, "-%04d%02d%02d", when.tm_year + 1900, when.tm_mon + 1,
                when.tm_mday);
  const std::string dated = path + date + ".txt";

  queueForFile(std::string("End of ") + dated + "\n");
  useLogFile(UniqueFile());

  std::string target = dated;
  if (fileExists(target.c_str())) {
    for (char suffix = 'a'; suffix <= 'z'; ++suffix) {
      target = dated + suffix;
      if (!fileExists(target.c_str())) break;
    }
  }
  // A failed rename keeps the old name; the new stream then appends to it.
  std::rename(path.c_str(), target.c_str());
  useLogFile(openLogFile());
}

void Log::addToMemoryCopy(const char* prefix, const std::string& text) {
  memoryCopy_.append(prefix).append(std::string_view(text));
  ++lineCount_;
  const int end = memoryCopy_.length();
  if (lineCount_ <= kHeadLines) {
    takeMark_ = cutStart_ = cutEnd_ = end;
    // The head ends with the accept loop's first wait, or after 200 lines.
    if (text.starts_with("waiting for request...")) lineCount_ = kHeadLines;
  } else if (lineCount_ == kCutMarkLines) {
    cutEnd_ = end;
  } else if (lineCount_ == kCutLines) {
    // takeMemoryCopy may have shortened the copy below the marks: never cut past the end.
    int cutEnd = std::min(cutEnd_, end);
    int cutStart = std::min(cutStart_, cutEnd);
    memoryCopy_.remove(cutStart, cutEnd);
    memoryCopy_.insert(cutStart, "<-- cut -->\n");
    cutEnd_ = memoryCopy_.length();
    lineCount_ = kCutMarkLines;
  }
}

UniqueFile Log::openLogFile() const {
  // The run user may be root, and whoever writes the log directory could plant a link
  // or a FIFO under the name: never follow one, never take a file of someone else.
  // Close-on-exec: the log file must never leak into a child process.
  UniqueFd fd = openForOwner(logFilePath().str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return UniqueFile();
  UniqueFile file(::fdopen(fd.get(), "a"));
  if (file) fd.release();
  return file;
}

void Log::useLogFile(UniqueFile file) {
  std::lock_guard<std::mutex> fileGuard(fileLock_);
  writeQueued();
  logFile_ = std::move(file);
  file_ = logFile_.get();
  signalFd_.store(file_ ? fileno(file_) : -1, std::memory_order_relaxed);
}

void Log::open(bool toStdout) {
  std::lock_guard<std::mutex> guard(lock_);
  fileIsStdout_ = toStdout;
  useLogFile(toStdout ? UniqueFile() : openLogFile());
  if (toStdout) {
    std::lock_guard<std::mutex> fileGuard(fileLock_);
    file_ = stdout;
    signalFd_.store(fileno(stdout), std::memory_order_relaxed);
  }
}

void Log::reopen() {
  if (insideLog) return;
  std::lock_guard<std::mutex> guard(lock_);
  reopenLocked();
}

void Log::reopenLocked() {
  if (file_ == nullptr || fileIsStdout_) return;
  useLogFile(UniqueFile());
  useLogFile(openLogFile());
}

namespace {

// Writes `value` as `width` digits (zero-padded) at `out`; returns the end.
char* putDigits(char* out, long value, int width) {
  char digits[24];
  int n = 0;
  if (value < 0) value = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

void Log::writeFromSignal(const char* text) {
  const int fd = signalFd_.load(std::memory_order_relaxed);
  if (fd < 0 || text == nullptr) return;
  char line[512];
  char* out = line;
  const long local =
      static_cast<long>(std::time(nullptr)) + utcOffset_.load(std::memory_order_relaxed);
  const long second = ((local % 86400) + 86400) % 86400;
  out = putDigits(out, second / 3600, 2);
  out = putDigits(out, second / 60 % 60, 2);
  out = putDigits(out, second % 60, 2);
  *out++ = ' ';
  *out++ = 'T';
  out = putDigits(out, Thread::currentId(), 5);
  for (const char* p = " L1 "; *p;) *out++ = *p++;
  while (*text && out < line + sizeof line - 1) *out++ = *text++;
  *out++ = '\n';
  ssize_t ignored = ::write(fd, line, static_cast<std::size_t>(out - line));
  (void)ignored;
}

String Log::takeMemoryCopy() {
  std::lock_guard<std::mutex> guard(lock_);
  String copy(memoryCopy_);
  if (takeMark_ < memoryCopy_.length()) memoryCopy_.remove(takeMark_, memoryCopy_.length());
  return copy;
}

void Log::setDebug(std::string_view categories) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  if (*debug_.load(std::memory_order_acquire) == categories) return;
  debugTexts_.push_back(std::make_unique<std::string>(categories));
  debug_.store(debugTexts_.back().get(), std::memory_order_release);
}

String Log::debugCategories() const { return String(*debug_.load(std::memory_order_acquire)); }

void Log::setLogDir(const String& dir) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  logDir_ = dir;
}

String Log::logDir() const {
  std::lock_guard<std::mutex> guard(settingsLock_);
  return logDir_;
}

String Log::logFilePath() const {
  std::string path = logDir().str() + "/log";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return String(std::move(path));
}

}  // namespace diduvuvir
