// Test helpers for the activity logs and their readers: a private log directory in the
// process-wide configuration, items set for one test, and code run on a Thread that
// holds a writer, as a burn job runs.
#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/thread.h"
#include "config/config.h"
#include "writers/writer_state.h"

namespace diduvuvir::testing_util {

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The built-in items, times shown in UTC, and a fresh directory named by logDir; items a
// test sets get their old values back on destruction.
class LogDirFixture {
 public:
  LogDirFixture() {
    Config& c = config();
    if (c.find("logDir") < 0) c.createItems();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    char pattern[] = "/tmp/activitylogXXXXXX";
    dir = ::mkdtemp(pattern);
    set("logDir", dir.string());
    savedMail_ = c.eMailOnError;
  }
  ~LogDirFixture() {
    Config& c = config();
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      c.item(it->first.c_str()).setFileValue(it->second.c_str());
      c.item(it->first.c_str()).activate();
    }
    c.eMailOnError = savedMail_;
    std::filesystem::remove_all(dir);
  }
  LogDirFixture(const LogDirFixture&) = delete;
  LogDirFixture& operator=(const LogDirFixture&) = delete;

  void set(const std::string& name, const std::string& value) {
    ConfigItem& item = config().item(name.c_str());
    items_.emplace_back(name, item.activeValue().toString().str());
    item.setFileValue(value.c_str());
    item.activate();
  }

  std::filesystem::path dir;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
  std::optional<String> savedMail_;
};

// Runs `body` on a new Thread that owns writer record `index` while the body runs (no
// record for an index below 0) and returns the message of the Exception it threw, or "".
inline std::string runHoldingWriter(int index, std::function<void()> body) {
  class Job : public Thread {
   public:
    Job(int index, std::function<void()> body, std::promise<std::string> done)
        : index_(index), body_(std::move(body)), done_(std::move(done)) {}
    void run() override {
      std::string message;
      if (index_ >= 0) writerStates().at(index_).owner = this;
      try {
        body_();
      } catch (const Exception& e) {
        message = e.message.str();
      }
      if (index_ >= 0) writerStates().at(index_).owner = nullptr;
      done_.set_value(message);
    }

   private:
    int index_;
    std::function<void()> body_;
    std::promise<std::string> done_;
  };
  std::promise<std::string> done;
  std::future<std::string> result = done.get_future();
  if (Thread::start(std::make_unique<Job>(index, std::move(body), std::move(done))) != 0) {
    std::abort();
  }
  if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) std::abort();
  return result.get();
}

}  // namespace diduvuvir::testing_util
