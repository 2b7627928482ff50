// Ctrl-C (SIGINT) and SIGTERM while a conversation runs: counted, never acted on inside
// the handler. The conversations look at the count between lines and decide what to
// send (a "cancel" the first time, giving up the second time).
#pragma once

#include <functional>

namespace diduvuvir::client {

// How many interrupts arrived; the conversations take one of these.
using InterruptCount = std::function<int()>;

// Installs the handlers for its lifetime and restores the previous ones after.
// REQUIRES: one object at a time.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  static int count();
  // A count that stays 0, for conversations that are not to be interrupted.
  static InterruptCount none() {
    return [] { return 0; };
  }
};

}  // namespace diduvuvir::client
