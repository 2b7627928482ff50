// The process-wide state of the command connections: how many command handlers exist,
// the numbers given to them, and whether a configuration reload waits for the last one
// to close.
//
// All three fields change only under `lock`, the connection lock. The daemon's deferred
// reload takes the same lock, checks openConnections and keeps the lock while it reloads,
// so the shared objects are never replaced under an open connection.
#pragma once

#include <functional>
#include <mutex>

namespace diduvuvir {

struct ConnectionState {
  std::mutex lock;
  // Command handlers that exist now.
  int openConnections = 0;
  // A configuration reload waits for the last connection to close.
  bool reloadPending = false;
  // Number given to the next handler.
  int nextConnectionNumber = 1;
};

// The process-wide connection state.
ConnectionState& connectionState();

// Installs the function that carries out (or defers again) a reload request; the daemon
// sets it at start-up. The function is called without the connection lock held and
// takes that lock itself.
void setReloadRequester(std::function<void()> requester);

// Calls the installed reload requester; does nothing when none is installed.
void requestReload();

}  // namespace diduvuvir
