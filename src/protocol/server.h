// Server: the handler of one command connection, and its subclasses DVDplusRW and
// ServerPro.
//
// The connection's thread makes one ServerPro on its stack over the connection's
// ByteTransport and calls run(): the greeting and admission, then one command line at a
// time until the client quits, the input ends, a line carries control characters or
// admission was refused. The handler owns the transport but not the connection under it
// (the connection's Socket ends that after the handler is gone).
//
// The handler holds the parts of a connection as members: the line protocol and the
// JobChannel of its jobs (CommandConnection), who the client is (ClientIdentity), the
// open session and project file (SessionSlot), the options (OptionSet) and the activity
// logs (ConnectionLogs). The commands are free functions over these (commands.h); the
// handler keeps the life cycle, the greeting, the dispatch, and the operations its
// subclasses change.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>

#include "base/string_class.h"
#include "net/byte_transport.h"
#include "protocol/client_identity.h"
#include "protocol/command_connection.h"
#include "protocol/commands.h"
#include "protocol/connection_logs.h"
#include "protocol/option_set.h"
#include "services/services.h"
#include "protocol/session_slot.h"
#include "protocol/writer_wait.h"
#include "spool/byte_source.h"
#include "spool/local_link.h"

namespace diduvuvir {

class Accounts;
class Config;
class Store;
class WriterState;
class WriterStates;
struct ConnectionState;

class Server : private WriterWait::Hooks {
 public:
  // Counts the connection, takes the next connection number and makes the connection
  // over `transport` on the calling thread, which becomes the connection's own. A null
  // transport makes a handler without a client (nothing is read or sent). The shared
  // objects are those of `services`, which must outlive the handler.
  Server(const Services& services, std::unique_ptr<ByteTransport> transport);
  // Closes the open session (deleting a temporary session's directory) and the project
  // file, writes the connects-log line, lowers the connection count and repeats a
  // pending reload request. Never throws.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // greet, then serveOneCommand until done. Exceptions from the greeting's configuration
  // reads pass to the caller.
  void run();
  // The INFO line, the hints, the greeting file and the admission reply.
  void greet();
  // Reads (or takes the pending) command line and dispatches it; every exception of the
  // command becomes its ERR line.
  void serveOneCommand();
  // The command loop ends after the current command ("quit").
  void endConnection() { done_ = true; }
  bool isDone() const { return done_; }

  // ---- What the subclasses change; the commands call them ----
  // The medium check of "setMedium" for types other than CD-R and CD-RW: throws
  // "No <name> writer available!" when no writer can write `name`. A plain Server
  // writes no DVDs.
  virtual void checkFeature(const String& name);
  // The upload steps of "putFileStart", "putFileContinue" and "putFileEnd". The base
  // versions call the open session's operations of the same names (`argument` is the
  // optional second word of "putFileStart", unused here); putFileContinue replies
  // "file continued" itself. REQUIRES: a session is open.
  virtual void putFileStart(const String& name, const String& argument);
  virtual void putFileContinue(ByteSource& input, long long count);
  virtual void putFileEnd(int mode, std::time_t time);
  // The preparer text of an image: the base keeps it, ServerPro puts the client's key in
  // front.
  virtual String makePreparer(const String& text) const;

 protected:
  // The shared objects of the bundle the handler was made with (see services.h). The
  // store is taken from its slot at every call.
  const Services& services() const { return services_; }
  Config& config() const;
  Store& store() const;

  // The parts of the connection.
  CommandConnection& connection() { return connection_; }
  const ClientIdentity& identity() const { return identity_; }
  SessionSlot& slot() { return slot_; }
  OptionSet& options() { return options_; }
  const OptionSet& options() const { return options_; }
  // What a command of this connection works on.
  CommandScope scope();

  // The capability hints of the greeting.
  virtual void sendHints();
  // Reports the writers to a client that waits in a queue; the base says nothing.
  void reportWriters() override;
  // Loads the held writer's tray again with cdrecord "-load"; a failure is logged.
  void loadTray(WriterState& writer) override;

 private:
  // Runs the command line the connection holds (the dispatcher).
  void dispatch();
  // Hands a reload request to the bundle's requester, if it has one.
  void requestReload() const;

  const Services& services_;
  const bool hasClient_;
  ClientIdentity identity_;
  OptionSet options_;
  SessionSlot slot_;
  ConnectionLogs logs_;
  CommandConnection connection_;
  std::atomic<bool> reloadBeforeVerify_{true};
  // The greeting admitted this handler: it holds one of the maxOpenConnections places.
  bool admitted_ = false;
  bool done_ = false;
  // Line store files this connection has made (saveLineStr bounds them).
  int lineStoreFiles_ = 0;
};

// Adds the DVD operations; here the medium check against the writers' DVD speeds.
class DVDplusRW : public Server {
 public:
  using Server::Server;
  // Passes when getSupportedMedia lists `name`; otherwise throws
  // "No <name> writer available!".
  void checkFeature(const String& name) override;
};

// The handler every command connection gets: adds the medium identity checks and their
// hints, and the local link of uploads: a client connected from 127.0.0.1 that names
// its own copy of a file in "putFileStart" gets it linked instead of stored, when every
// byte it sends matches (LocalLink says which files and when). Any other peer is served
// as by the base, whatever it names.
class ServerPro : public DVDplusRW {
 public:
  // The only peer whose local paths are taken: what it names is on this host.
  static constexpr const char* kLocalPeer = "127.0.0.1";

  using DVDplusRW::DVDplusRW;
  // Logs "~ServerPro()" at level 5, whichever way the connection reached the dialogue;
  // an upload still being compared leaves nothing in the session.
  ~ServerPro() override;

  void putFileStart(const String& name, const String& argument) override;
  void putFileContinue(ByteSource& input, long long count) override;
  void putFileEnd(int mode, std::time_t time) override;
  String makePreparer(const String& text) const override;

 protected:
  // The base hints, then the DVD types, "managedAccounts", "saveImageAs" and
  // "writeProtection".
  void sendHints() override;
  // One 199 line per configured writer: number (from 1), name and state.
  void reportWriters() override;

 private:
  LocalLink localLink_;
};

}  // namespace diduvuvir
