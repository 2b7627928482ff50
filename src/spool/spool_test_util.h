// Test helpers of the spool tests: a private spool directory (a TempDir), an in-memory byte source
// and a waiter that polls the queue like the connection does.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "spool/byte_source.h"
#include "spool/session.h"
#include "spool/session_waiter.h"
#include "spool/spool_files.h"
#include "spool/store.h"
#include "testing/test_support.h"
#include "writers/queue.h"

namespace diduvuvir {

// The store's reservations of writes under way: a write that failed or finished must
// leave none behind, yet nothing outside the store shows one until a later write is
// refused for room it does not lack.
struct StoreTestAccess {
  static long long inFlightBytes(const Store& store) { return store.inFlightBytes_.load(); }
};

}  // namespace diduvuvir

namespace diduvuvir::testing {

// The bytes of a string, handed out at most `piece` at a time; what is left after an
// upload is the next "command".
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data, std::size_t piece = 1 << 20)
      : data_(std::move(data)), piece_(piece) {}
  std::size_t read(char* out, std::size_t length) override {
    const std::size_t n = std::min({length, piece_, data_.size() - pos_});
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::string rest() const { return data_.substr(pos_); }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Polls the rank as the connection does and records the rank hints it would send.
class FakeWaiter : public SessionWaiter {
 public:
  int waitForService(Queue& queue, int limit, int job) override {
    int rank = queue.getRank(job);
    int best = rank + 1;
    while (rank > limit) {
      if (rank < best) {
        std::lock_guard<std::mutex> guard(mutex_);
        hints_.push_back("rank " + std::to_string(rank - limit));
      }
      waiting = true;
      if (cancel) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      best = rank;
      rank = queue.getRank(job);
    }
    return 0;
  }
  std::vector<std::string> hints() {
    std::lock_guard<std::mutex> guard(mutex_);
    return hints_;
  }
  std::atomic<bool> waiting{false};
  std::atomic<bool> cancel{false};

 private:
  std::mutex mutex_;
  std::vector<std::string> hints_;
};

// Spins until `done` holds; gives up after a long while so a broken test ends.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A fresh spool directory per test, removed afterwards.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spool = dir_.path();
    settings.spoolDir = spool;
    settings.maxOpenSessions = 2;
    settings.maxMBytesInSpoolDir = 100;
    settings.maxMBytesPerSession = 10;
    settings.reservedMBytes = 0;
  }

  Store& makeStore() {
    store = std::make_unique<Store>(settings);
    return *store;
  }
  std::unique_ptr<Session> openSession(const char* id, bool isNew, int connection = 1,
                                       const char* owner = "alice") {
    return store->createSession(waiter, connection, owner, id, isNew);
  }
  std::string sessionDir(const char* id, const char* owner = "alice") {
    return spool + "/" + Store::sessionDirName(owner, id).str();
  }

  TempDir dir_;
  std::string spool;
  StoreSettings settings;
  std::unique_ptr<Store> store;
  FakeWaiter waiter;
};

}  // namespace diduvuvir::testing
