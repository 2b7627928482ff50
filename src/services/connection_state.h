// The state of the command connections of the process: how many command handlers
// exist, how many of them were admitted, the numbers given to them, and whether a
// configuration reload waits for the last one to close. The daemon makes one; the
// Services bundle refers to it.
//
// All fields change only under `lock`, the connection lock. The daemon's deferred
// reload takes the same lock, checks openConnections and keeps the lock while it reloads,
// so the shared objects are never replaced under an open connection.
#pragma once

#include <mutex>

namespace diduvuvir {

struct ConnectionState {
  std::mutex lock;
  // Command handlers that exist now.
  int openConnections = 0;
  // Handlers admitted by their greeting and not yet gone: the places that
  // maxOpenConnections limits. A handler that is being refused exists (it still sends
  // its refusal) but never holds a place, so clients arriving together at the limit
  // cannot lock each other out.
  int admittedConnections = 0;
  // A configuration reload waits for the last connection to close.
  bool reloadPending = false;
  // Number given to the next handler.
  int nextConnectionNumber = 1;
};

}  // namespace diduvuvir
