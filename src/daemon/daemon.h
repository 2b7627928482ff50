// The daemon's life cycle: the connection threads, the shared objects and the reload
// that waits for the last connection.
#pragma once

#include <memory>

#include "base/string_class.h"
#include "base/thread.h"

namespace diduvuvir {

class Socket;
class ServerSocket;

constexpr const char* kProgramName = "DIDuvuvir";
constexpr const char* kProgramEdition = " Pro";
constexpr const char* kProgramVersion = "2.6.7";

// One accepted connection and its thread. run() decides who speaks first: a peer that
// sends within 10 seconds is a web client, a silent one a command client waiting for
// its greeting. The thread deletes the object, and so closes the connection, when run()
// returns.
class DIDuvuvir : public Thread {
 public:
  static constexpr int kDecisionMs = 10000;

  explicit DIDuvuvir(std::unique_ptr<Socket> socket);
  ~DIDuvuvir() override;

  void run() override;

 private:
  std::unique_ptr<Socket> socket_;
};

// Rebuilds the shared objects from the configuration now in force: the spool store and
// the accounts. Nothing happens while the configuration is in its error state.
void rebuildSharedObjects();

// Reloads the configuration and rebuilds the shared objects, at once when no command
// connection is open, otherwise as soon as the last one has closed (the last handler
// asks again). Installed as the connections' reload requester.
void reloadWhenIdle();

// The accept loop: never returns; a failing accept throws.
[[noreturn]] void acceptForever(ServerSocket& serverSocket);

}  // namespace diduvuvir
