#include "daemon/daemon.h"

#include "base/exception.h"
#include "base/log.h"
#include "config/config.h"
#include "protocol/audio_conversion.h"
#include "protocol/server.h"
#include "protocol/server_socket.h"
#include "protocol/socket.h"
#include "web/http_server.h"

namespace diduvuvir {

SharedObjects::SharedObjects(Config& config)
    : config_(config),
      audio_(newDecoderConversion(config_)),
      store_([this] { return newStore(config_, audio_.get(), writerStates_); }),
      accounts_([this] { return std::make_unique<Accounts>(config_.accountsFile); }),
      status_(config_),
      services_{.config = config_,
                .accounts = accounts_,
                .store = store_,
                .writerStates = writerStates_,
                .connections = connections_,
                .requestReload = [this] { reloadWhenIdle(); },
                .sessionEntries = status_.entrySink()} {
  rebuildSharedObjects();
  status_.start();
}

DIDuvuvir::DIDuvuvir(std::unique_ptr<Socket> socket, SharedObjects& shared)
    : socket_(std::move(socket)), shared_(shared) {}

DIDuvuvir::~DIDuvuvir() = default;

void DIDuvuvir::run() {
  try {
    if (socket_->getInputStream().available(kDecisionMs)) {
      // The web server turns to the command protocol itself for the method "ZODI".
      HTTPServer(*socket_, shared_.services(), shared_.status()).run();
    } else {
      ServerPro server(shared_.services(), socket_->getFd(), &socket_->getInputStream());
      server.run();
    }
  } catch (const Exception& e) {
    theLog().log(1, String("Exception: ") + e.message);
  } catch (const std::exception& e) {
    theLog().log(1, String("Catched: ") + e.what());
  }
  theLog().debug("threads", "%s", "terminated");
}

void SharedObjects::rebuildSharedObjects() {
  if (config_.problemLevel >= 100) return;
  store_.rebuild();
  accounts_.rebuild();
}

void SharedObjects::reloadWhenIdle() {
  std::lock_guard<std::mutex> guard(connections_.lock);
  if (connections_.openConnections != 0) {
    connections_.reloadPending = true;
    return;
  }
  config_.reload();
  rebuildSharedObjects();
  connections_.reloadPending = false;
}

void acceptForever(ServerSocket& serverSocket, SharedObjects& shared) {
  for (int number = 1;; ++number) {
    theLog().log(5, "waiting for request...");
    std::unique_ptr<Socket> socket = serverSocket.accept();
    theLog().log(4, String("Connection ") + number + " accepted");
    std::unique_ptr<Thread> thread = std::make_unique<DIDuvuvir>(std::move(socket), shared);
    if (int error = Thread::start(thread); error != 0) {
      // The thread object still owns the connection: dropping it closes it.
      theLog().log(1, String("cannot start a connection thread: error ") + error);
    }
  }
}

}  // namespace diduvuvir
