// The daemon's life cycle: the shared objects, the connection threads and the reload
// that waits for the last connection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/replaceable.h"
#include "base/string_class.h"
#include "base/thread.h"
#include "config/accounts.h"
#include "services/connection_state.h"
#include "services/services.h"
#include "spool/store.h"
#include "spool/track_converter.h"
#include "web/status.h"
#include "writers/writer_queues.h"
#include "writers/writer_state.h"

namespace diduvuvir {

class Config;
class Socket;
class ServerSocket;

constexpr const char* kProgramName = "DIDuvuvir";
constexpr const char* kProgramEdition = " Pro";
constexpr const char* kProgramVersion = "2.6.7";

// The connections that hold a thread, counted from accept until their descriptor is
// closed, and the limit on them. Every connection costs a thread, whatever it speaks and
// however far it got, so all of them count: the admitted command clients (at most
// maxOpenConnections, which the command handler checks itself) and a fixed reserve for
// web clients, clients still in the decision and command clients that come to hear that
// the maximum is reached. The accept loop closes a connection beyond the limit at once.
//
// One client address never takes the last kKeptForOthers slots: a host that opens
// connections and sends nothing (each waits out its request budget) would otherwise
// hold every slot, and no one else would reach the status page or the command port.
//
// The accept loop takes slots, connection threads give them back (a Slot may outlive
// the ConnectionSlots it came from); the limit may be changed at any time.
class ConnectionSlots {
  struct Counts;

 public:
  // Connections beyond maxOpenConnections that still get a thread.
  static constexpr int kHTTPReserve = 64;
  // Slots that the connections of any one client address leave to the others.
  static constexpr int kKeptForOthers = kHTTPReserve / 2;

  // A taken slot, given back when destroyed; an empty Slot holds none.
  class Slot {
   public:
    Slot() = default;
    ~Slot();
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    explicit operator bool() const { return counts_ != nullptr; }

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<Counts> counts, std::string client)
        : counts_(std::move(counts)), client_(std::move(client)) {}
    void giveBack();
    std::shared_ptr<Counts> counts_;
    std::string client_;
  };

  ConnectionSlots();

  // The limit for `maxOpenConnections` admitted command clients.
  static int limitFor(int maxOpenConnections);

  void setLimit(int limit) { limit_.store(limit, std::memory_order_relaxed); }
  int limit() const { return limit_.load(std::memory_order_relaxed); }
  // Slots held now, by all and by the connections from `client`.
  int taken() const;
  int takenBy(const std::string& client) const;
  // A slot for a connection from `client` (the peer's address text) when fewer than
  // limit() are taken and that address holds fewer than limit() - kKeptForOthers (at
  // least one); otherwise an empty Slot.
  Slot tryTake(const std::string& client);

 private:
  struct Counts {
    mutable std::mutex lock;
    int taken = 0;
    std::unordered_map<std::string, int> byClient;  // addresses holding a slot
  };

  std::shared_ptr<Counts> counts_;
  std::atomic<int> limit_{limitFor(10)};
};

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
  // The limit on the connections that hold a thread; rebuildSharedObjects keeps it at
  // maxOpenConnections plus the reserve.
  ConnectionSlots& connectionSlots() { return connectionSlots_; }

  // Rebuilds the spool store, the accounts and the writer queues from the configuration
  // now in force.
  // Nothing happens while the configuration is in its error state. The connection limit
  // follows maxOpenConnections in either case. Throws as the Store constructor (the old
  // store stays then).
  void rebuildSharedObjects();

  // Reloads the configuration and rebuilds the shared objects, at once when no command
  // connection is open, otherwise as soon as the last one has closed (the last handler
  // asks again). The bundle's reload requester.
  void reloadWhenIdle();

 private:
  Config& config_;
  WriterStates writerStates_;
  ConnectionState connections_;
  RecordingCounters recordingCounters_;
  ConnectionSlots connectionSlots_;
  std::unique_ptr<AudioConversion> audio_;
  Replaceable<Store> store_;
  Replaceable<Accounts> accounts_;
  Replaceable<WriterQueues> queues_;
  Status status_;
  Services services_;
};

// The status port: opened at start-up right after the main port, while a privileged port
// can still be bound, when statusPortNo is not 0. A status port that cannot be had costs
// only its redirect, so the daemon goes on without it.
class StatusPort {
 public:
  // A busy status port is tried this often, a second apart, before the daemon gives up
  // on it; the main port has waited for the old process already.
  static constexpr int kBindAttempts = 30;

  // Opens statusPortNo; keeps the reason when that fails. Nothing for port 0.
  explicit StatusPort(const Config& config);
  ~StatusPort();
  StatusPort(const StatusPort&) = delete;
  StatusPort& operator=(const StatusPort&) = delete;

  // Once the log is open: starts the status server on the port, which it then owns for
  // the life of the process, or writes to the log why there is none. `config` must live
  // as long as the process.
  void start(const Config& config);

 private:
  std::unique_ptr<ServerSocket> socket_;
  String error_;
};

// One accepted connection and its thread. run() decides who speaks first: a peer that
// sends within 10 seconds is a web client, a silent one a command client waiting for
// its greeting. The object is the current Thread of the system thread that runs it (one
// of the accept loop's pool) for as long as the connection lasts, so the connection's
// log lines, its writer reservations and its command handler see a thread of its own.
// That thread deletes the object, and so closes the connection, when run() returns; the
// connection's slot is given back after the close. `shared` must outlive the thread.
class DIDuvuvir : public Thread {
 public:
  static constexpr int kDecisionMs = 10000;

  DIDuvuvir(ConnectionSlots::Slot slot, std::unique_ptr<Socket> socket, SharedObjects& shared);
  ~DIDuvuvir() override;

  void run() override;

 private:
  // Declared first, so destroyed last: the slot is held until the socket is closed.
  ConnectionSlots::Slot slot_;
  std::unique_ptr<Socket> socket_;
  SharedObjects& shared_;
};

// The accept loop: never returns; an accept that fails for another reason than a lack
// of resources throws. Every connection is served with `shared` on a thread of its own
// from a pool that keeps the threads of ended connections for the next ones and grows
// whenever all are busy; one beyond the limit of shared.connectionSlots() is closed at
// once, without a word.
[[noreturn]] void acceptForever(ServerSocket& serverSocket, SharedObjects& shared);

}  // namespace diduvuvir
