// The daemon's life cycle: the connection threads, the shared objects and the reload
// that waits for the last connection.
#pragma once

#include <atomic>
#include <memory>

#include "base/string_class.h"
#include "base/thread.h"

namespace diduvuvir {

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
// The accept loop takes slots, connection threads give them back (a Slot may outlive
// the ConnectionSlots it came from); the limit may be changed at any time.
class ConnectionSlots {
 public:
  // Connections beyond maxOpenConnections that still get a thread.
  static constexpr int kHTTPReserve = 64;

  // A taken slot, given back when destroyed; an empty Slot holds none.
  class Slot {
   public:
    Slot() = default;
    ~Slot();
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    explicit operator bool() const { return taken_ != nullptr; }

   private:
    friend class ConnectionSlots;
    explicit Slot(std::shared_ptr<std::atomic<int>> taken) : taken_(std::move(taken)) {}
    std::shared_ptr<std::atomic<int>> taken_;
  };

  // The limit for `maxOpenConnections` admitted command clients.
  static int limitFor(int maxOpenConnections);

  void setLimit(int limit) { limit_.store(limit, std::memory_order_relaxed); }
  int limit() const { return limit_.load(std::memory_order_relaxed); }
  // Slots held now.
  int taken() const { return taken_->load(std::memory_order_relaxed); }
  // A slot when fewer than limit() are taken; otherwise an empty Slot.
  Slot tryTake();

 private:
  std::shared_ptr<std::atomic<int>> taken_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> limit_{limitFor(10)};
};

// One accepted connection and its thread. run() decides who speaks first: a peer that
// sends within 10 seconds is a web client, a silent one a command client waiting for
// its greeting. The thread deletes the object, and so closes the connection, when run()
// returns; the connection's slot is given back after the close.
class DIDuvuvir : public Thread {
 public:
  static constexpr int kDecisionMs = 10000;

  DIDuvuvir(ConnectionSlots::Slot slot, std::unique_ptr<Socket> socket);
  ~DIDuvuvir() override;

  void run() override;

 private:
  // Declared first, so destroyed last: the slot is held until the socket is closed.
  ConnectionSlots::Slot slot_;
  std::unique_ptr<Socket> socket_;
};

// The process-wide connection slots of the accept loop.
ConnectionSlots& connectionSlots();

// Rebuilds the shared objects from the configuration now in force: the spool store and
// the accounts. Nothing happens while the configuration is in its error state. The
// connection limit follows maxOpenConnections in either case.
void rebuildSharedObjects();

// Reloads the configuration and rebuilds the shared objects, at once when no command
// connection is open, otherwise as soon as the last one has closed (the last handler
// asks again). Installed as the connections' reload requester.
void reloadWhenIdle();

// The accept loop: never returns; an accept that fails for another reason than a lack
// of resources throws. A connection beyond the limit of connectionSlots() is closed at
// once, without a word.
[[noreturn]] void acceptForever(ServerSocket& serverSocket);

}  // namespace diduvuvir
