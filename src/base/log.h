// Log: the one process-wide log, shared by all threads.
//
// Every line reads "HHMMSS T" + five-digit thread number + " L" + level + " " + text.
// A message is written when its level is at or below the log level. Identical
// consecutive messages fold into one line and a bare "repeated N times" line. At the
// first message after midnight (log level 2 or more) the file is closed, renamed to
// log-YYYYMMDD.txt and started anew. With supportForm on, a bounded copy of the log is
// kept in memory for the support form: the first lines up to the accept loop's
// "waiting for request..." (at most 200), a cut marker, and the last 400 to 800 lines.
//
// The settings (log level, debug categories, supportForm, log directory) are plain
// copies that a configuration read refreshes through the setters; the hot filter reads
// them as atomics, so a message that is filtered out takes no lock and allocates nothing.
//
// "Server::..." texts (e.g. "Server::run_cdrecord2") are fixed log words, not code names.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_buffer.h"
#include "base/string_class.h"
#include "base/unique_handle.h"

namespace diduvuvir {

class Log {
 public:
  static constexpr int kValid = 2411;
  static constexpr int kFormatBufferSize = 1024;  // logf and debug keep 1023 characters
  static constexpr int kHeadLines = 200;
  static constexpr int kCutMarkLines = 600;
  static constexpr int kCutLines = 1000;

  // The source of the current time; replaceable so that tests can cross midnight.
  using Clock = std::time_t (*)();

  Log();
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void log(int level, const char* message);
  void log(int level, const String& message) { write(level, message.view()); }
  void log(int level, std::string_view message) { write(level, message); }

  // printf-style message at `level` (3 or 4 in the daemon), at most 1023 characters.
  void logf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // When the log level is above 8 or `category` occurs in the debug setting, writes
  // category, a blank and the text at the current log level, so it always passes.
  void debug(const char* category, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void debug(const char* category, const String& message);
  bool debugEnabled(const char* category) const;

  // Writes the message at level 1 and marks it in the memory copy with "--> error".
  void logError(const String& message);

  // Starts writing: to standard output, or to the log file opened for appending. A file
  // that cannot be opened leaves the log silent until a restart.
  void open(bool toStdout);
  // Closes and reopens the log file (after an outside tool moved it away). Nothing
  // happens while writing to standard output or when no file is open.
  void reopen();
  // Asks for a reopen at the next message. Async-signal-safe: it only sets a flag.
  void requestReopen() { reopenRequested_.store(true, std::memory_order_relaxed); }

  // Writes one level-1 line straight to the log file, bypassing lock, folding and
  // memory copy. Async-signal-safe: for a handler of a fatal signal, after which the
  // process is no longer trustworthy (another thread may hold the lock for ever).
  void writeFromSignal(const char* text);

  // Returns the whole memory copy and cuts it back to its head.
  String takeMemoryCopy();

  // The plain copies of the configuration that the log reads.
  void setLogLevel(int level) { logLevel_.store(level, std::memory_order_relaxed); }
  int logLevel() const { return logLevel_.load(std::memory_order_relaxed); }
  void setSupportForm(bool on) { supportForm_.store(on, std::memory_order_relaxed); }
  bool supportForm() const { return supportForm_.load(std::memory_order_relaxed); }
  void setDebug(std::string_view categories);
  String debugCategories() const;
  void setLogDir(const String& dir);
  String logDir() const;
  // logDir + "/log", trailing '/' removed (one character is always kept).
  String logFilePath() const;

  // Null restores the system clock.
  void setClock(Clock clock) {
    clock_.store(clock ? clock : &systemClock, std::memory_order_relaxed);
  }
  static std::time_t systemClock();

 private:
  void write(int level, std::string_view message);
  void writeLocked(int level, const std::string& text);
  void changeFileIfNewDay(const std::tm& when);
  void addToMemoryCopy(const char* prefix, const std::string& text);
  void reopenLocked();
  bool shouldWrite(int level) const;
  UniqueFile openLogFile() const;
  // Makes `file` (empty: none) the open log file, closing the one before once every
  // line queued for it is written. REQUIRES: lock_ held.
  void useLogFile(UniqueFile file);
  // Queues `text` for the file. REQUIRES: lock_ held.
  void queueForFile(std::string_view text);
  // Writes every queued line to file_, in the order queued. REQUIRES: fileLock_ held.
  void writeQueued();

  std::atomic<int> validityMark_{0};
  std::atomic<int> logLevel_{1};
  std::atomic<bool> supportForm_{true};
  std::atomic<bool> reopenRequested_{false};
  std::atomic<Clock> clock_{&systemClock};
  // For writeFromSignal: the open file's descriptor and the local time's offset from
  // UTC, refreshed at every written line.
  std::atomic<int> signalFd_{-1};
  std::atomic<long> utcOffset_{0};
  // The debug setting is swapped whole; old texts are kept until the log dies so that
  // a reader racing with a refresh never sees freed memory.
  std::atomic<const std::string*> debug_;
  mutable std::mutex settingsLock_;
  std::vector<std::unique_ptr<std::string>> debugTexts_;
  String logDir_;

  std::mutex lock_;  // taken last: code logs while it holds any other lock
  int repeatCount_ = 0;
  std::string lastMessage_;
  int lastLevel_ = 0;
  int lastHour_ = 0;
  // Where lines go: standard output, the owned log file, or nowhere (null).
  std::FILE* file_ = nullptr;
  UniqueFile logFile_;
  bool fileIsStdout_ = false;
  StringBuffer memoryCopy_;
  int takeMark_ = 0;
  int cutStart_ = 0;
  int cutEnd_ = 0;
  int lineCount_ = 0;

  // The file is written outside lock_: a line is queued under it (so the order of the
  // lines is the order of lock_) and written under fileLock_ by the thread that queued
  // it, or by one that came before and found it queued. A thread whose lines only reach
  // the memory copy (the accept loop's, at the default level) then never waits for
  // another thread's write to the file. Lock order: lock_, fileLock_, queueLock_.
  std::mutex fileLock_;
  std::mutex queueLock_;
  std::string queued_;  // under queueLock_
};

// The process-wide log.
Log& theLog();

}  // namespace diduvuvir
