/*
 * Keeps the process-wide ConnectionState and one reload callback in function-local statics, built
 * on first use.
 */
#include "protocol/connection_state.h"

#include <utility>

namespace diduvuvir {

namespace {

std::mutex& requesterLock() {
  static std::mutex lock;
  return lock;
}

std::function<void()>& requesterSlot() {
  static std::function<void()> requester;
  return requester;
}

}  // namespace

ConnectionState& connectionState() {
  static ConnectionState state;
  return state;
}

void setReloadRequester(std::function<void()> requester) {
  std::lock_guard guard(requesterLock());
  requesterSlot() = std::move(requester);
}

void requestReload() {
  // Copied under the lock but called after its release, so a requester may itself call
  // setReloadRequester without a deadlock.
  std::function<void()> requester;
  {
    std::lock_guard guard(requesterLock());
    requester = requesterSlot();
  }
  if (requester) requester();
}

}  // namespace diduvuvir
