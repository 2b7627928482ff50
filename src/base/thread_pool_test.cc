// Tests of ThreadPool: no object ever waits for a busy thread, threads are reused and
// retired, each object is its thread's current Thread, and destruction joins.
#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace diduvuvir {
namespace {

// A gate the test opens; objects block on it inside run().
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// What the objects saw, shared with the test.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  int mostAtOnce = 0;
  int ended = 0;
  int destroyed = 0;
  std::set<std::thread::id> systemThreads;
  std::vector<bool> wasCurrent;
  std::vector<bool> hadOwnNumber;

  // Waits (bounded, so that a fault fails instead of hanging) until `done` holds.
  template <typename Done>
  bool waitFor(Done done) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(60), [&] { return done(*this); });
  }
};

class Job : public Thread {
 public:
  Job(Seen& seen, Gate* gate) : seen_(seen), gate_(gate) {}
  ~Job() override {
    std::lock_guard<std::mutex> guard(seen_.lock);
    ++seen_.destroyed;
    seen_.changed.notify_all();
  }

  void run() override {
    {
      std::lock_guard<std::mutex> guard(seen_.lock);
      ++seen_.running;
      seen_.mostAtOnce = std::max(seen_.mostAtOnce, seen_.running);
      seen_.systemThreads.insert(std::this_thread::get_id());
      seen_.wasCurrent.push_back(Thread::currentThread() == this);
      seen_.hadOwnNumber.push_back(Thread::currentId() == getId());
      seen_.changed.notify_all();
    }
    if (gate_ != nullptr) gate_->pass();
    std::lock_guard<std::mutex> guard(seen_.lock);
    --seen_.running;
    ++seen_.ended;
    seen_.changed.notify_all();
  }

 private:
  Seen& seen_;
  Gate* gate_;
};

// Waits (bounded) until `pool` has `count` idle threads.
bool waitForIdle(const ThreadPool& pool, int count) {
  for (int i = 0; i < 60000; ++i) {
    if (pool.idle() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ThreadPoolTest, EveryObjectRunsAtOnceEvenWhenAllThreadsAreBusy) {
  Seen seen;
  Gate gate;
  ThreadPool pool(2, ThreadPool::kIdleTime);
  // Two threads become idle first, then more objects than idle threads arrive while all
  // of them block: each must still be running, none may wait for another to end.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pool.start(std::make_unique<Job>(seen, nullptr)), 0);
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.ended == 2; }));
  ASSERT_TRUE(waitForIdle(pool, 2));

  constexpr int kBlocked = 12;
  for (int i = 0; i < kBlocked; ++i) ASSERT_EQ(pool.start(std::make_unique<Job>(seen, &gate)), 0);
  EXPECT_TRUE(seen.waitFor([](Seen& s) { return s.running == kBlocked; }));
  EXPECT_EQ(pool.threads(), kBlocked);
  EXPECT_EQ(pool.created(), kBlocked);  // the two idle threads were used, ten were added
  gate.open();
  EXPECT_TRUE(seen.waitFor([](Seen& s) { return s.destroyed == kBlocked + 2; }));
  EXPECT_EQ(seen.mostAtOnce, kBlocked);
}

TEST(ThreadPoolTest, ThreadsAreReusedAndEachObjectIsItsThreadsCurrentThread) {
  Seen seen;
  const int baseline = Thread::liveCount();
  ThreadPool pool;
  constexpr int kOneAfterAnother = 20;
  for (int i = 0; i < kOneAfterAnother; ++i) {
    ASSERT_EQ(pool.start(std::make_unique<Job>(seen, nullptr)), 0);
    ASSERT_TRUE(seen.waitFor([i](Seen& s) { return s.destroyed == i + 1; }));
    ASSERT_TRUE(waitForIdle(pool, 1));
  }
  EXPECT_EQ(pool.created(), 1);
  EXPECT_EQ(seen.systemThreads.size(), 1u);
  EXPECT_EQ(Thread::liveCount(), baseline);  // every object was destroyed
  for (int i = 0; i < kOneAfterAnother; ++i) {
    EXPECT_TRUE(seen.wasCurrent[i]) << i;
    EXPECT_TRUE(seen.hadOwnNumber[i]) << i;
  }
}

// Several callers hand objects over at once to threads that are finishing others and
// going idle: each idle thread is woken on its own, so a lost wake-up or an object given
// to two threads would leave one unrun or run twice.
TEST(ThreadPoolTest, ObjectsHandedOverFromSeveralThreadsAtOnceEachRunOnce) {
  Seen seen;
  constexpr int kCallers = 4;
  constexpr int kEach = 500;
  {
    ThreadPool pool;
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&pool, &seen, &failed] {
        for (int i = 0; i < kEach; ++i) {
          if (pool.start(std::make_unique<Job>(seen, nullptr)) != 0) ++failed;
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(failed.load(), 0);
    ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.destroyed == kCallers * kEach; }));
    // Far fewer threads than objects: finished threads took the later ones.
    EXPECT_LT(pool.created(), kCallers * kEach);
  }
  EXPECT_EQ(seen.ended, kCallers * kEach);
  EXPECT_EQ(seen.destroyed, kCallers * kEach);
}

TEST(ThreadPoolTest, IdleThreadsBeyondTheKeptOnesEnd) {
  Seen seen;
  Gate gate;
  ThreadPool pool(1, std::chrono::milliseconds(1));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pool.start(std::make_unique<Job>(seen, &gate)), 0);
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.running == 4; }));
  gate.open();
  ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.destroyed == 4; }));
  // Three of the four leave; the kept one stays for good.
  bool retired = false;
  for (int i = 0; i < 60000 && !retired; ++i) {
    retired = pool.threads() == 1 && pool.idle() == 1;
    if (!retired) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(retired) << pool.threads() << " threads, " << pool.idle() << " idle";
  // The pool goes on serving with the thread it kept.
  ASSERT_EQ(pool.start(std::make_unique<Job>(seen, nullptr)), 0);
  EXPECT_TRUE(seen.waitFor([](Seen& s) { return s.destroyed == 5; }));
  EXPECT_EQ(pool.created(), 4);
}

// Counts the system threads of the pool that have ended, from a thread-local object's
// destructor, which runs as the thread exits.
std::atomic<int> exitedThreads{0};
struct ExitMark {
  ~ExitMark() { ++exitedThreads; }
};
thread_local ExitMark exitMark;

class MarkedJob : public Job {
 public:
  using Job::Job;
  void run() override {
    (void)&exitMark;  // constructs this thread's mark
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Job::run();
  }
};

TEST(ThreadPoolTest, DestructionWaitsForRunningObjectsAndJoinsEveryThread) {
  Seen seen;
  exitedThreads = 0;
  long long created = 0;
  {
    ThreadPool pool;
    constexpr int kJobs = 6;
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_EQ(pool.start(std::make_unique<MarkedJob>(seen, nullptr)), 0);
    }
    created = pool.created();
    // Destroyed at once: the objects are still sleeping in run(), or not yet started.
  }
  EXPECT_EQ(seen.ended, 6);
  EXPECT_EQ(seen.destroyed, 6);
  EXPECT_EQ(exitedThreads.load(), created);
}

}  // namespace
}  // namespace diduvuvir
