// The daemon's life cycle: the shared objects, the connection threads and the reload
// that waits for the last connection.
#pragma once

#include <memory>

#include "base/replaceable.h"
#include "base/string_class.h"
#include "base/thread.h"
#include "config/accounts.h"
#include "protocol/connection_state.h"
#include "protocol/services.h"
#include "spool/store.h"
#include "spool/track_converter.h"
#include "web/status.h"
#include "writers/writer_state.h"

namespace diduvuvir {

class Config;
class Socket;
class ServerSocket;

constexpr const char* kProgramName = "DIDuvuvir";
constexpr const char* kProgramEdition = " Pro";
constexpr const char* kProgramVersion = "2.6.7";

// The composition root: the shared objects of the process, built in start-up order, and
// the bundle that hands them to every connection.
//
// Built once the configuration has been reloaded at start-up (the log is open): the
// writer records, the connection state and the audio converters; then the store and the
// accounts from the configuration now in force (rebuildSharedObjects); then the status
// history, loaded from the sessions log. The daemon never destroys it: detached
// connection threads may still use it while the process exits. `config` must live as
// long.
class SharedObjects {
 public:
  // Throws as rebuildSharedObjects and as Status::start (the items logDir, showUsers and
  // askForProjectInfo).
  explicit SharedObjects(Config& config);
  SharedObjects(const SharedObjects&) = delete;
  SharedObjects& operator=(const SharedObjects&) = delete;

  // The bundle every connection's Server and HTTPServer gets.
  const Services& services() const { return services_; }
  Status& status() { return status_; }
  ConnectionState& connections() { return connections_; }

  // Rebuilds the spool store and the accounts from the configuration now in force.
  // Nothing happens while the configuration is in its error state. Throws as the Store
  // constructor (the old store stays then).
  void rebuildSharedObjects();

  // Reloads the configuration and rebuilds the shared objects, at once when no command
  // connection is open, otherwise as soon as the last one has closed (the last handler
  // asks again). The bundle's reload requester.
  void reloadWhenIdle();

 private:
  Config& config_;
  WriterStates writerStates_;
  ConnectionState connections_;
  std::unique_ptr<AudioConversion> audio_;
  Replaceable<Store> store_;
  Replaceable<Accounts> accounts_;
  Status status_;
  Services services_;
};

// One accepted connection and its thread. run() decides who speaks first: a peer that
// sends within 10 seconds is a web client, a silent one a command client waiting for
// its greeting. The thread deletes the object, and so closes the connection, when run()
// returns. `shared` must outlive the thread.
class DIDuvuvir : public Thread {
 public:
  static constexpr int kDecisionMs = 10000;

  DIDuvuvir(std::unique_ptr<Socket> socket, SharedObjects& shared);
  ~DIDuvuvir() override;

  void run() override;

 private:
  std::unique_ptr<Socket> socket_;
  SharedObjects& shared_;
};

// The accept loop: never returns; a failing accept throws. Every connection is served
// with `shared`.
[[noreturn]] void acceptForever(ServerSocket& serverSocket, SharedObjects& shared);

}  // namespace diduvuvir
