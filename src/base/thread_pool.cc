/*
 * Runs Thread objects on threads that are kept for reuse. start() hands an object to an idle
 * worker through its `next`, or creates a worker when none is idle; work() runs it by
 * Thread::runHere and then waits in idle_ for another. A worker that leaves only marks itself
 * finished, and a later start() or the destructor joins it. lock_ guards the lists, the counters,
 * the stop flag and the workers' `next` and `finished`.
 */
#include "base/thread_pool.h"

#include <algorithm>
#include <system_error>

namespace diduvuvir {

ThreadPool::ThreadPool(int keptIdle, std::chrono::milliseconds idleTime)
    : keptIdle_(keptIdle), idleTime_(idleTime) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    for (const std::shared_ptr<Worker>& worker : idle_) worker->wake.notify_one();
  }
  // The list no longer changes: only start() adds to it or takes from it. A thread still
  // running an object ends when run() returns.
  for (const std::shared_ptr<Worker>& worker : workers_) worker->thread.join();
}

int ThreadPool::start(std::unique_ptr<Thread>& thread) {
  std::list<std::shared_ptr<Worker>> ended;
  std::shared_ptr<Worker> woken;
  int error = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ended = takeFinished();
    if (!idle_.empty()) {
      // The worker idle for the shortest time is taken, so the others can reach their time limit.
      // Leaving idle_ under the lock keeps a second start() from picking it too.
      woken = std::move(idle_.back());
      idle_.pop_back();
      woken->next = std::move(thread);
    } else {
      auto worker = std::make_shared<Worker>();
      try {
        // The object is released only after this succeeds, so on failure the caller still owns it.
        worker->thread = std::thread(&ThreadPool::work, this, worker, thread.get());
        thread.release();  // the new thread owns it now
        workers_.push_back(std::move(worker));
        ++created_;
      } catch (const std::system_error& e) {
        error = e.code().value();
      }
    }
  }
  // Woken without the lock, so the thread does not wait for it at once. `woken` keeps
  // its condition alive meanwhile; the thread cannot end before it took `next`.
  if (woken) woken->wake.notify_one();
  // Joined without the lock; these workers have already retired, so the wait is short.
  for (const std::shared_ptr<Worker>& worker : ended) worker->thread.join();
  return error;
}

void ThreadPool::work(std::shared_ptr<Worker> self, Thread* first) {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<Thread> next(first);
  for (;;) {
    Thread::runHere(std::move(next));

    std::unique_lock<std::mutex> guard(lock_);
    if (stopping_) {
      retire(self.get());
      return;
    }
    idle_.push_back(self);
    Clock::time_point deadline = Clock::now() + idleTime_;
    while (!self->next) {
      if (stopping_) {
        retire(self.get());
        return;
      }
      if (self->wake.wait_until(guard, deadline) == std::cv_status::timeout && !self->next &&
          !stopping_) {
        // The count includes this worker: with keptIdle_ 2 and three idle, one ends and the others
        // wait on.
        if (static_cast<int>(idle_.size()) > keptIdle_) {
          retire(self.get());
          return;
        }
        deadline = Clock::now() + idleTime_;
      }
    }
    next = std::move(self->next);
  }
}

// REQUIRES: lock_ is held. A worker stopped straight after its run is not in idle_, hence the test
// for end().
void ThreadPool::retire(Worker* self) {
  const auto at =
      std::find_if(idle_.begin(), idle_.end(),
                   [self](const std::shared_ptr<Worker>& w) { return w.get() == self; });
  if (at != idle_.end()) idle_.erase(at);
  self->finished = true;
  ++finished_;
}

std::list<std::shared_ptr<ThreadPool::Worker>> ThreadPool::takeFinished() {
  std::list<std::shared_ptr<Worker>> ended;
  if (finished_ == 0) return ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    // Taken before the splice, which moves the node into the other list.
    const auto following = std::next(it);
    if ((*it)->finished) ended.splice(ended.end(), workers_, it);
    it = following;
  }
  finished_ = 0;
  return ended;
}

int ThreadPool::threads() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Finished workers stay in workers_ until they are collected, so they are subtracted.
  return static_cast<int>(workers_.size()) - finished_;
}

int ThreadPool::idle() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(idle_.size());
}

long long ThreadPool::created() const {
  std::lock_guard<std::mutex> guard(lock_);
  return created_;
}

}  // namespace diduvuvir
