// ThreadPool: threads that run one Thread object after another, so that a busy daemon
// does not create and destroy a system thread for every connection.
//
// start() never queues: every object it takes runs at once, on a pool thread that is
// waiting for work or, when all are busy, on a new one. A long run() (a slow client, an
// upload, a job) holds its pool thread exactly as a thread of its own would, and no one
// else waits for it. The pool has no limit of its own: the caller bounds how many objects
// run at once (the daemon's connection slots). Each object runs through Thread::runHere,
// so it is the current Thread of its pool thread while it runs, with its own number.
//
// A thread that finished an object waits for the next one; threads beyond `keptIdle`
// that have waited `idleTime` without work end, so a burst leaves no crowd of idle
// threads behind. Destroying the pool waits until every object started has returned
// from run() and joins all its threads.
//
// start() may be called from any thread, but not concurrently with the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace diduvuvir {

class ThreadPool {
 public:
  // Idle threads kept however long they wait, and how long the others wait for work.
  static constexpr int kKeptIdle = 16;
  static constexpr std::chrono::milliseconds kIdleTime{30000};

  ThreadPool() : ThreadPool(kKeptIdle, kIdleTime) {}
  // REQUIRES: keptIdle >= 0.
  ThreadPool(int keptIdle, std::chrono::milliseconds idleTime);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `thread` on a pool thread, as Thread::start does on a new thread: on success (0)
  // the pool owns the object and destroys it on that thread when run() returns; when a
  // thread is needed and cannot be created, the error number is returned and `thread`
  // keeps the object. REQUIRES: `thread` is not null.
  int start(std::unique_ptr<Thread>& thread);
  int start(std::unique_ptr<Thread>&& thread) { return start(thread); }

  // Pool threads alive, those of them waiting for work, and the threads created so far.
  int threads() const;
  int idle() const;
  long long created() const;

 private:
  // One pool thread. An idle one waits on its own condition for `next`, so that handing
  // it an object wakes that thread alone and the lock is held only to pop it off the
  // idle stack: with one condition shared by all, every hand-over woke a thread that
  // then queued for the lock behind the next hand-over.
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    std::unique_ptr<Thread> next;  // handed over by start(), under lock_
    bool finished = false;         // set by the thread itself as its last step under lock_
  };

  void work(std::shared_ptr<Worker> self, Thread* first);
  // Takes the threads that have ended out of the list, to be joined without the lock.
  std::list<std::shared_ptr<Worker>> takeFinished();
  // Takes `self` off the idle stack and marks it finished. REQUIRES: lock_ held.
  void retire(Worker* self);

  const int keptIdle_;
  const std::chrono::milliseconds idleTime_;
  mutable std::mutex lock_;
  std::list<std::shared_ptr<Worker>> workers_;
  // The threads waiting for work, the one that began to wait last on top: it is handed
  // the next object, so the threads at the bottom wait out their idle time and end
  // once a burst is over, and the busy ones stay warm.
  std::vector<std::shared_ptr<Worker>> idle_;
  int finished_ = 0;
  long long created_ = 0;
  bool stopping_ = false;
};

}  // namespace diduvuvir
