#include "base/thread_pool.h"

#include <system_error>

namespace diduvuvir {

ThreadPool::ThreadPool(int keptIdle, std::chrono::milliseconds idleTime)
    : keptIdle_(keptIdle), idleTime_(idleTime) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The list no longer changes: only start() adds to it or takes from it. A thread still
  // running an object ends when run() returns.
  for (Worker& worker : workers_) worker.thread.join();
}

int ThreadPool::start(std::unique_ptr<Thread>& thread) {
  std::list<Worker> ended;
  int error = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ended = takeFinished();
    if (idle_ > static_cast<int>(handedOver_.size())) {
      // An idle thread takes it; every object handed over has a waiting thread of its
      // own, since a thread only leaves while nothing waits to be taken.
      handedOver_.push_back(std::move(thread));
      wake_.notify_one();
    } else {
      Worker& worker = workers_.emplace_back();
      try {
        worker.thread = std::thread(&ThreadPool::work, this, &worker, thread.get());
        thread.release();  // the new thread owns it now
        ++created_;
      } catch (const std::system_error& e) {
        workers_.pop_back();
        error = e.code().value();
      }
    }
  }
  for (Worker& worker : ended) worker.thread.join();
  return error;
}

void ThreadPool::work(Worker* self, Thread* first) {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<Thread> next(first);
  for (;;) {
    Thread::runHere(std::move(next));

    std::unique_lock<std::mutex> guard(lock_);
    ++idle_;
    Clock::time_point deadline = Clock::now() + idleTime_;
    while (handedOver_.empty()) {
      const bool waitedOut =
          !stopping_ && wake_.wait_until(guard, deadline) == std::cv_status::timeout;
      if (!handedOver_.empty()) break;
      if (stopping_ || (waitedOut && idle_ > keptIdle_)) {
        --idle_;
        self->finished = true;
        ++finished_;
        return;
      }
      if (waitedOut) deadline = Clock::now() + idleTime_;
    }
    next = std::move(handedOver_.front());
    handedOver_.pop_front();
    --idle_;
  }
}

std::list<ThreadPool::Worker> ThreadPool::takeFinished() {
  std::list<Worker> ended;
  if (finished_ == 0) return ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    const auto following = std::next(it);
    if (it->finished) ended.splice(ended.end(), workers_, it);
    it = following;
  }
  finished_ = 0;
  return ended;
}

int ThreadPool::threads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(workers_.size()) - finished_;
}

int ThreadPool::idle() const {
  std::lock_guard<std::mutex> guard(lock_);
  return idle_;
}

long long ThreadPool::created() const {
  std::lock_guard<std::mutex> guard(lock_);
  return created_;
}

}  // namespace diduvuvir
