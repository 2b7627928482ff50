/*
 * Keeps job numbers in a vector in arrival order, each operation holding the mutex from start to
 * end. Ranks are positions in that vector, so removing a job moves those behind it up by one.
 */
#include "writers/queue.h"

#include <algorithm>

#include "base/exception.h"

namespace diduvuvir {

Queue::Queue(int capacity) : capacity_(capacity) {
  // A negative capacity would become a huge size when cast; such a queue reserves nothing and
  // refuses every job.
  items_.reserve(static_cast<std::size_t>(std::max(capacity, 0)));
}

void Queue::add(int job) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (static_cast<int>(items_.size()) >= capacity_) {
    throw Exception("too many users at the same time");
  }
  items_.push_back(job);
}

int Queue::getRank(int job) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = std::find(items_.begin(), items_.end(), job);
  // With the default capacity the last rank is 999, so 1000 cannot be mistaken for a place.
  return it == items_.end() ? kNotQueued : static_cast<int>(it - items_.begin());
}

void Queue::remove(int job) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = std::find(items_.begin(), items_.end(), job);
  if (it != items_.end()) items_.erase(it);
}

int Queue::count() {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int>(items_.size());
}

std::vector<int> Queue::jobs() {
  std::lock_guard guard(mutex_);
  return items_;
}

}  // namespace diduvuvir
