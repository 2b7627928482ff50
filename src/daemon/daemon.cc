#include "daemon/daemon.h"

#include <algorithm>
#include <chrono>

#include "base/exception.h"
#include "base/log.h"
#include "config/accounts.h"
#include "config/config.h"
#include "protocol/connection_state.h"
#include "protocol/server.h"
#include "protocol/server_socket.h"
#include "protocol/socket.h"
#include "spool/store.h"
#include "web/http_server.h"

namespace diduvuvir {

ConnectionSlots::Slot::~Slot() {
  if (taken_) taken_->fetch_sub(1, std::memory_order_relaxed);
}

ConnectionSlots::Slot& ConnectionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (taken_) taken_->fetch_sub(1, std::memory_order_relaxed);
    taken_ = std::move(other.taken_);
  }
  return *this;
}

int ConnectionSlots::limitFor(int maxOpenConnections) {
  return std::max(maxOpenConnections, 0) + kHTTPReserve;
}

ConnectionSlots::Slot ConnectionSlots::tryTake() {
  int now = taken_->load(std::memory_order_relaxed);
  do {
    if (now >= limit()) return Slot();
  } while (!taken_->compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return Slot(taken_);
}

ConnectionSlots& connectionSlots() {
  // Never destroyed: connection threads give their slots back while the process exits.
  static ConnectionSlots* const slots = new ConnectionSlots;  // NOLINT: deliberately immortal
  return *slots;
}

DIDuvuvir::DIDuvuvir(ConnectionSlots::Slot slot, std::unique_ptr<Socket> socket)
    : slot_(std::move(slot)), socket_(std::move(socket)) {}

DIDuvuvir::~DIDuvuvir() = default;

void DIDuvuvir::run() {
  try {
    if (socket_->getInputStream().available(kDecisionMs)) {
      // The web server turns to the command protocol itself for the method "ZODI".
      HTTPServer(*socket_).run();
    } else {
      ServerPro server(socket_->getFd(), &socket_->getInputStream());
      server.run();
    }
  } catch (const Exception& e) {
    theLog().log(1, String("Exception: ") + e.message);
  } catch (const std::exception& e) {
    theLog().log(1, String("Catched: ") + e.what());
  }
  theLog().debug("threads", "%s", "terminated");
}

void rebuildSharedObjects() {
  Config& c = config();
  try {
    connectionSlots().setLimit(ConnectionSlots::limitFor(c.getActiveInt("maxOpenConnections")));
  } catch (const Exception& e) {
    // The limit in force stays; the command handler reports the bad item to clients.
    theLog().log(1, String("maxOpenConnections: ") + e.message);
  }
  if (c.problemLevel >= 100) return;
  rebuildStore();
  rebuildAccounts();
}

void reloadWhenIdle() {
  std::lock_guard<std::mutex> guard(connectionState().lock);
  if (connectionState().openConnections != 0) {
    connectionState().reloadPending = true;
    return;
  }
  config().reload();
  rebuildSharedObjects();
  connectionState().reloadPending = false;
}

namespace {

// Closes a connection the daemon cannot serve without waiting for anything the peer may
// still send: the accept loop must not spend its time on it.
void closeAtOnce(std::unique_ptr<Socket> socket) {
  socket->setDrainTimes(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
}

}  // namespace

void acceptForever(ServerSocket& serverSocket) {
  ConnectionSlots& slots = connectionSlots();
  for (int number = 1;; ++number) {
    theLog().log(5, "waiting for request...");
    std::unique_ptr<Socket> socket = serverSocket.accept();
    ConnectionSlots::Slot slot = slots.tryTake();
    if (!slot) {
      // One text for all, so that the log folds a flood into one line.
      theLog().log(4, String("connection refused: ") + slots.limit() + " connections are open");
      closeAtOnce(std::move(socket));
      continue;
    }
    theLog().log(4, String("Connection ") + number + " accepted");
    Socket* connection = socket.get();
    std::unique_ptr<Thread> thread =
        std::make_unique<DIDuvuvir>(std::move(slot), std::move(socket));
    if (int error = Thread::start(thread); error != 0) {
      // The thread object still owns the connection: dropping it closes it.
      theLog().log(1, String("cannot start a connection thread: error ") + error);
      connection->setDrainTimes(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
      thread.reset();
    }
  }
}

}  // namespace diduvuvir
