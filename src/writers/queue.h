// Queue: the job numbers that wait for one service (a writer, or a place among the open
// sessions), in arrival order.
//
// A job's rank is its index: 0 is the head. The waiting itself is done by polling the
// rank (see Server::waitForService); the queue only keeps the order. Every operation
// takes the queue's own mutex, so any thread may call them. The operations are virtual
// because the writer queues present many queues as one.
#pragma once

#include <mutex>
#include <vector>

namespace diduvuvir {

class Queue {
 public:
  // Places in one queue; the 1001st job is refused.
  static constexpr int kCapacity = 1000;
  // The rank reported for a job that is not in the queue.
  static constexpr int kNotQueued = kCapacity;

  explicit Queue(int capacity = kCapacity);
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends `job` at the end. Throws Exception "too many users at the same time" when
  // the queue holds `capacity` jobs already (the queue is unchanged then).
  virtual void add(int job);

  // Index of the first place holding `job` (0 = head); kNotQueued when absent.
  virtual int getRank(int job);

  // Deletes the first place holding `job`, if any, and closes the gap keeping the order.
  virtual void remove(int job);

  // Jobs held now.
  int count();
  // A copy of the jobs held now, head first.
  std::vector<int> jobs();
  int capacity() const { return capacity_; }

 private:
  std::mutex mutex_;
  std::vector<int> items_;
  const int capacity_;
};

}  // namespace diduvuvir
