// Spool writes of several connections at once: each reserves its bytes with atomic
// steps (under the store's lock only when it has to pause, purge or be refused) and
// writes without the lock, so the limits must hold for all of them together and a write
// that fails must give back what it reserved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "spool/session.h"
#include "spool/spool_files.h"
#include "spool/spool_test_util.h"
#include "spool/store.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

using testing::StringSource;

class StoreParallelTest : public testing::SpoolTest {
 protected:
  static long long fileKB(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? kbOf(static_cast<long long>(st.st_size)) : 0;
  }
};

// Eight connections fill a spool of 4 MB at once, in pieces of 64 KB, over three closed
// sessions that have to be purged on the way. However the writes interleave, the total
// never passes the limit outside the lock, matches what the sessions hold and what is on disk,
// and every connection ends with "out of disk space" only once nothing is left to purge.
TEST_F(StoreParallelTest, WritersTogetherNeverPassTheLimits) {
  constexpr int kWriters = 8;
  settings.maxOpenSessions = kWriters;
  settings.maxMBytesInSpoolDir = 4;
  settings.maxMBytesPerSession = 100;
  makeStore();
  for (const char* id : {"old1", "old2", "old3"}) {
    auto s = openSession(id, true, 90);
    StringSource data(std::string(1000 * 1024, 'o'));
    s->putFile("f", data, 1000 * 1024, -1, 0);
  }
  ASSERT_EQ(store->sizeInKBytes(), 3000);

  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < kWriters; ++i) {
    sessions.push_back(openSession(("w" + std::to_string(i)).c_str(), true, i + 1));
    sessions.back()->putFileStart("f");
  }
  std::atomic<long long> highest{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  const std::string piece(64 * 1024, 'w');
  for (auto& session : sessions) {
    threads.emplace_back([&, s = session.get()] {
      for (;;) {
        try {
          s->putFileContinue(piece.data(), piece.size());
        } catch (const Exception& e) {
          EXPECT_EQ(e.message, "out of disk space");
          ++refused;
          return;
        }
        // Sampled under the lock, where a reservation that does not fit at once is
        // checked against the limits (and taken back when refused) before anyone else
        // may look; one that fits at once never takes the total past the maximum.
        long long seen;
        {
          std::lock_guard<std::mutex> guard(store->lock());
          seen = store->sizeInKBytes();
        }
        long long before = highest.load();
        while (seen > before && !highest.compare_exchange_weak(before, seen)) {
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(refused.load(), kWriters);
  EXPECT_LE(highest.load(), store->maxSizeInKBytes());
  long long sessionsKB = 0;
  long long diskKB = 0;
  for (int i = 0; i < kWriters; ++i) {
    sessionsKB += sessions[static_cast<std::size_t>(i)]->sizeInKBytes();
    diskKB += fileKB(sessionDir(("w" + std::to_string(i)).c_str()) + "/track001/.DIDuvuvir-upload");
  }
  EXPECT_EQ(store->sizeInKBytes(), sessionsKB);
  EXPECT_EQ(diskKB, sessionsKB);
  EXPECT_LE(store->sizeInKBytes(), store->maxSizeInKBytes());
  // The last piece that still fitted was taken: less than one piece of room is left.
  EXPECT_GT(store->sizeInKBytes(), store->maxSizeInKBytes() - 64);
  for (const char* id : {"old1", "old2", "old3"}) EXPECT_FALSE(testing::exists(sessionDir(id)));
  EXPECT_EQ(StoreTestAccess::inFlightBytes(*store), 0);
}

// A piece that fits is charged and written without the store's lock, so an upload never
// waits per piece behind another connection's purge or directory work; one that needs
// a purge still takes the lock, and purges under it.
TEST_F(StoreParallelTest, APieceThatFitsIsWrittenWhileTheLockIsHeld) {
  settings.maxMBytesInSpoolDir = 1;
  makeStore();
  {
    auto old = openSession("old", true, 2);
    StringSource data(std::string(600 * 1024, 'o'));
    old->putFile("f", data, 600 * 1024, -1, 0);
  }
  auto s = openSession("s", true);
  s->putFileStart("f");
  const std::string piece(300 * 1024, 'p');
  std::unique_lock<std::mutex> held(store->lock());
  auto fits =
      std::async(std::launch::async, [&] { s->putFileContinue(piece.data(), piece.size()); });
  const bool atOnce = fits.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!atOnce) held.unlock();
  ASSERT_TRUE(atOnce) << "the piece waited for the store's lock";
  fits.get();
  EXPECT_EQ(store->sizeInKBytes(), 900);
  // 300 KB more pass the 1 MB: this one waits for the lock and purges the old session.
  auto purges =
      std::async(std::launch::async, [&] { s->putFileContinue(piece.data(), piece.size()); });
  held.unlock();
  purges.get();
  EXPECT_FALSE(testing::exists(sessionDir("old")));
  EXPECT_EQ(store->sizeInKBytes(), 600);
  EXPECT_EQ(s->sizeInKBytes(), 600);
}

// A write the file system refuses, at once or after part of it, keeps charged only what
// reached the file and leaves nothing reserved.
TEST_F(StoreParallelTest, AFailedWriteGivesBackWhatDidNotReachTheFile) {
  makeStore();
  const std::string data(300 * 1024, 'x');
  {
    const UniqueFd readOnly(::open((spool + "/ro").c_str(), O_RDONLY | O_CREAT, 0600));
    ASSERT_TRUE(readOnly.isOpen());
    EXPECT_THROW_MESSAGE(store->write(data.data(), data.size(), readOnly.get()),
                         "bad file descriptor");
    EXPECT_EQ(store->sizeInKBytes(), 0);
    EXPECT_EQ(StoreTestAccess::inFlightBytes(*store), 0);
  }

  // A file size limit of 100 KB: the write gets that far, then EFBIG.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 100 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const UniqueFd fd(::open((spool + "/limited").c_str(), O_WRONLY | O_CREAT, 0600));
  std::size_t written = 0;
  const std::string message =
      testing::thrownMessage([&] { store->write(data.data(), data.size(), fd.get(), &written); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(message, "file to big");
  EXPECT_EQ(written, 100u * 1024);
  EXPECT_EQ(store->sizeInKBytes(), 100);
  EXPECT_EQ(StoreTestAccess::inFlightBytes(*store), 0);
}

}  // namespace
}  // namespace diduvuvir
