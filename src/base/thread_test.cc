// Tests of Thread: ownership by the started thread, current thread, numbering, fork.
#include "base/thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace diduvuvir {
namespace {

// Waits until the number of live Thread objects is `count`: the base destructor runs
// just after the derived one that signals the test.
void waitForLiveCount(int count) {
  for (int i = 0; i < 60000 && Thread::liveCount() != count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Thread::liveCount(), count);
}

// Records what run() saw and reports its own destruction.
class Recorder : public Thread {
 public:
  Recorder(std::atomic<int>& runs, std::promise<Thread*>& seen, std::promise<void>& deleted)
      : runs_(runs), seen_(seen), deleted_(deleted) {}
  ~Recorder() override { deleted_.set_value(); }

  void run() override {
    ++runs_;
    seen_.set_value(Thread::currentThread());
  }

 private:
  std::atomic<int>& runs_;
  std::promise<Thread*>& seen_;
  std::promise<void>& deleted_;
};

TEST(ThreadTest, StartedThreadRunsOnceAndDeletesItself) {
  const int baseline = Thread::liveCount();
  std::atomic<int> runs{0};
  std::promise<Thread*> seen;
  std::promise<void> deleted;
  auto thread = std::make_unique<Recorder>(runs, seen, deleted);
  Thread* const object = thread.get();
  const int id = object->getId();
  EXPECT_EQ(Thread::liveCount(), baseline + 1);

  std::unique_ptr<Thread> owned = std::move(thread);
  ASSERT_EQ(Thread::start(owned), 0);
  EXPECT_EQ(owned, nullptr);  // the new thread owns it now

  EXPECT_EQ(seen.get_future().get(), object);
  deleted.get_future().wait();
  waitForLiveCount(baseline);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_GT(id, getpid());
}

// Runs many threads at once; each notes the number it runs under.
class Numbered : public Thread {
 public:
  Numbered(std::atomic<int>* slot, std::atomic<int>& done) : slot_(slot), done_(done) {}
  void run() override {
    slot_->store(Thread::currentId());
    ++done_;
  }

 private:
  std::atomic<int>* slot_;
  std::atomic<int>& done_;
};

TEST(ThreadTest, ConcurrentThreadsHaveDistinctNumbers) {
  constexpr int kThreads = 20;
  const int baseline = Thread::liveCount();
  std::atomic<int> ids[kThreads] = {};
  std::atomic<int> done{0};
  for (auto& slot : ids) ASSERT_EQ(Thread::start(std::make_unique<Numbered>(&slot, done)), 0);
  while (done.load() < kThreads) std::this_thread::yield();
  waitForLiveCount(baseline);
  std::set<int> distinct;
  for (auto& slot : ids) {
    EXPECT_GT(slot.load(), getpid());
    distinct.insert(slot.load());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
}

TEST(ThreadTest, MainThreadAndNumbering) {
  Thread* main = Thread::currentThread();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->getId(), getpid());
  EXPECT_EQ(Thread::currentId(), getpid());

  Thread a;
  Thread b;
  EXPECT_EQ(b.getId(), a.getId() + 1);
  EXPECT_GT(a.getId(), main->getId());
  // Constructing objects does not make them the current thread.
  EXPECT_EQ(Thread::currentThread(), main);
}

TEST(ThreadTest, ForeignThreadHasNoThreadObject) {
  Thread* seen = reinterpret_cast<Thread*>(1);
  int id = -1;
  std::thread foreign([&] {
    seen = Thread::currentThread();
    id = Thread::currentId();
  });
  foreign.join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(id, 0);
}

// In a forked child, forked() renews the main object with the child's id only while it
// is the only Thread object. The checks run in the child, which reports by exit code.
TEST(ThreadTest, ForkedRenewsTheMainObject) {
  waitForLiveCount(1);
  const pid_t parent = getpid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int pid = static_cast<int>(getpid());
    int failure = 0;
    {
      Thread extra;
      Thread::forked(pid);
      if (Thread::currentThread() == nullptr || Thread::currentId() != parent) failure = 1;
    }
    if (failure == 0) {
      Thread::forked(pid);
      Thread* main = Thread::currentThread();
      if (main == nullptr || main->getId() != pid || Thread::liveCount() != 1) failure = 2;
    }
    if (failure == 0) {
      Thread next;
      if (next.getId() != pid + 1) failure = 3;
    }
    if (failure == 0) {
      Thread* before = Thread::currentThread();
      Thread::forked(pid);  // same id: nothing happens
      if (Thread::currentThread() != before || Thread::currentId() != pid) failure = 4;
    }
    _exit(failure);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check in the child";
  EXPECT_EQ(Thread::currentId(), parent);
}

}  // namespace
}  // namespace diduvuvir
