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
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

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
  struct Worker {
    std::thread thread;
    bool finished = false;  // set by the thread itself as its last step under the lock
  };

  void work(Worker* self, Thread* first);
  // Takes the threads that have ended out of the list, to be joined without the lock.
  std::list<Worker> takeFinished();

  const int keptIdle_;
  const std::chrono::milliseconds idleTime_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  // Objects handed to idle threads and not yet taken; never more than idle_.
  std::deque<std::unique_ptr<Thread>> handedOver_;
  std::list<Worker> workers_;
  int idle_ = 0;
  int finished_ = 0;
  long long created_ = 0;
  bool stopping_ = false;
};

}  // namespace diduvuvir
