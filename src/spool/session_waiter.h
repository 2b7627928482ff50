// SessionWaiter: how a connection waits for its turn in the store's queue of sessions.
//
// The store puts the connection's number into its queue and hands the waiting to the
// connection, which alone can talk to the client: it polls the rank, tells the client
// its place ("HINT" "rank N" whenever the rank improves) and watches for a cancel. The
// command handler implements this with its waitForService; tests use a fake.
#pragma once

namespace diduvuvir {

class Queue;

class SessionWaiter {
 public:
  virtual ~SessionWaiter() = default;
  // Returns 0 once the rank of `job` in `queue` is at most `limit` (served), 1 when the
  // client cancelled first. May throw; the store then takes the job out of the queue.
  virtual int waitForService(Queue& queue, int limit, int job) = 0;
};

}  // namespace diduvuvir
