#include "daemon/daemon.h"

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

DIDuvuvir::DIDuvuvir(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}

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

void acceptForever(ServerSocket& serverSocket) {
  for (int number = 1;; ++number) {
    theLog().log(5, "waiting for request...");
    std::unique_ptr<Socket> socket = serverSocket.accept();
    theLog().log(4, String("Connection ") + number + " accepted");
    std::unique_ptr<Thread> thread = std::make_unique<DIDuvuvir>(std::move(socket));
    if (int error = Thread::start(thread); error != 0) {
      // The thread object still owns the connection: dropping it closes it.
      theLog().log(1, String("cannot start a connection thread: error ") + error);
    }
  }
}

}  // namespace diduvuvir
