// RecordingChannel: a JobChannel for the tests of the recording jobs. It keeps every
// line, code and reply a job sends, in order, so a test can read back what the client
// would have seen; the waits answer at once.
//
// Jobs send from worker threads too, so every operation takes the channel's mutex, and
// the readers return copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/string_class.h"
#include "recording/job_channel.h"

namespace diduvuvir::testing {

class RecordingChannel : public JobChannel {
 public:
  // One thing sent. `tag` is the line's tag for kLine, empty otherwise; `code` is set
  // for kCode and kData; `dataSize` counts the raw bytes of kData.
  struct Sent {
    enum Kind { kLine, kCode, kData, kOK };
    Kind kind = kLine;
    std::string tag;
    int code = 0;
    std::string text;
    std::size_t dataSize = 0;
  };

  void sendLine(const char* tag, const String& text) override {
    add({Sent::kLine, tag, 0, text.str(), 0});
  }
  void sendCode(int code, const String& text) override {
    add({Sent::kCode, "", code, text.str(), 0});
  }
  void sendCodeWithData(int code, const String& text, const char*, std::size_t size) override {
    add({Sent::kData, "", code, text.str(), size});
  }
  void sendOK(const String& text) override { add({Sent::kOK, "", 0, text.str(), 0}); }

  void goOffline() override {
    std::lock_guard<std::mutex> guard(mutex_);
    offline_ = true;
  }
  bool isOffline() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return offline_;
  }

  // Served at once; a test that needs a cancel sets `cancel`.
  int waitForService(Queue&, int, int) override { return cancel ? 1 : 0; }
  bool waitForCancel(int) override { return cancel; }
  // Counts the questions; answers `cancel`, or true from the cancelAfter-th question on
  // (0: never), so that a test can cancel a run in the middle of its output.
  bool isCommandCancelled() override {
    const int asked = ++cancelQuestions;
    return cancel || (cancelAfter > 0 && asked >= cancelAfter);
  }

  // With a directory set, "<dir>/tool1", "<dir>/tool2", ...; otherwise "" (no tool log:
  // the run echoes to the server log).
  String nextToolLogName() override {
    std::lock_guard<std::mutex> guard(mutex_);
    String name = toolLogDir_.empty()
                      ? String("")
                      : String(toolLogDir_ + "/tool" + std::to_string(toolLogs_.size() + 1));
    toolLogs_.push_back(name.str());
    return name;
  }
  void writeSessionsLog(const String& type, const String& result) override {
    std::lock_guard<std::mutex> guard(mutex_);
    sessionsLog_.emplace_back(type.str(), result.str());
  }

  void setToolLogDir(std::string dir) {
    std::lock_guard<std::mutex> guard(mutex_);
    toolLogDir_ = std::move(dir);
  }

  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_;
  }
  // The texts of the lines sent with `tag`, in order.
  std::vector<std::string> lines(const std::string& tag) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    for (const Sent& s : sent_) {
      if (s.kind == Sent::kLine && s.tag == tag) out.push_back(s.text);
    }
    return out;
  }
  // The names nextToolLogName handed out, in order.
  std::vector<std::string> toolLogs() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return toolLogs_;
  }
  std::vector<std::pair<std::string, std::string>> sessionsLog() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sessionsLog_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.clear();
  }

  std::atomic<bool> cancel{false};
  std::atomic<int> cancelAfter{0};
  std::atomic<int> cancelQuestions{0};

 private:
  void add(Sent sent) {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.push_back(std::move(sent));
  }

  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  bool offline_ = false;
  std::string toolLogDir_;
  std::vector<std::string> toolLogs_;
  std::vector<std::pair<std::string, std::string>> sessionsLog_;
};

}  // namespace diduvuvir::testing
