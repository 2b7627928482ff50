// Test helpers for the activity logs and their readers: a bundle of shared objects with a
// private log directory, items set for one test, and code run on a Thread that holds a
// writer, as a burn job runs.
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
#include "services/test_services.h"
#include "writers/writer_state.h"

namespace diduvuvir::testing_util {

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `body` on a new Thread that owns record `index` of `writers` while the body runs
// (no record for an index below 0) and returns the message of the Exception it threw,
// or "".
inline std::string runHoldingWriter(WriterStates& writers, int index, std::function<void()> body) {
  class Job : public Thread {
   public:
    Job(WriterStates& writers, int index, std::function<void()> body,
        std::promise<std::string> done)
        : writers_(writers), index_(index), body_(std::move(body)), done_(std::move(done)) {}
    void run() override {
      std::string message;
      if (index_ >= 0) writers_.at(index_).owner = this;
      try {
        body_();
      } catch (const Exception& e) {
        message = e.message.str();
      }
      if (index_ >= 0) writers_.at(index_).owner = nullptr;
      done_.set_value(message);
    }

   private:
    WriterStates& writers_;
    int index_;
    std::function<void()> body_;
    std::promise<std::string> done_;
  };
  std::promise<std::string> done;
  std::future<std::string> result = done.get_future();
  if (Thread::start(std::make_unique<Job>(writers, index, std::move(body), std::move(done))) != 0) {
    std::abort();
  }
  if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) std::abort();
  return result.get();
}

// A bundle of its own (TestServices) whose configuration names a fresh directory as
// logDir, and times shown in UTC. The directory is removed on destruction.
class LogDirFixture {
 public:
  LogDirFixture() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    char pattern[] = "/tmp/activitylogXXXXXX";
    dir = ::mkdtemp(pattern);
    set("logDir", dir.string());
  }
  ~LogDirFixture() { std::filesystem::remove_all(dir); }
  LogDirFixture(const LogDirFixture&) = delete;
  LogDirFixture& operator=(const LogDirFixture&) = delete;

  // Gives an item of the bundle's configuration a new active value.
  void set(const std::string& name, const std::string& value) {
    ConfigItem& item = config().item(name.c_str());
    item.setFileValue(value.c_str());
    item.activate();
  }

  Config& config() { return bundle_.config; }
  WriterStates& writerStates() { return bundle_.writerStates; }
  Services& services() { return bundle_.services; }

  // runHoldingWriter with the bundle's writer records.
  std::string runHoldingWriter(int index, std::function<void()> body) {
    return testing_util::runHoldingWriter(writerStates(), index, std::move(body));
  }

  std::filesystem::path dir;

 private:
  TestServices bundle_;
};

}  // namespace diduvuvir::testing_util
