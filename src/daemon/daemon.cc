#include "daemon/daemon.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/exception.h"
#include "base/log.h"
#include "base/thread_pool.h"
#include "config/config.h"
#include "net/input_stream.h"
#include "net/server_socket.h"
#include "net/socket.h"
#include "net/web_socket_transport.h"
#include "protocol/audio_conversion.h"
#include "protocol/command_input.h"
#include "protocol/server.h"
#include "protocol/socket_transport.h"
#include "recording/timing.h"
#include "web/http_server.h"
#include "web/status_server.h"

namespace diduvuvir {

ConnectionSlots::Slot::~Slot() { giveBack(); }

// The slot held so far is returned before the other is taken over. Moving the shared pointer
// leaves `other` empty, so its destructor returns nothing and the slot is counted once. Without
// the self-check, giveBack() would drop the very slot being assigned.
ConnectionSlots::Slot& ConnectionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    giveBack();
    counts_ = std::move(other.counts_);
    client_ = std::move(other.client_);
  }
  return *this;
}

void ConnectionSlots::Slot::giveBack() {
  if (!counts_) return;
  {
    std::lock_guard<std::mutex> guard(counts_->lock);
    --counts_->taken;
    auto held = counts_->byClient.find(client_);
    // An address without connections is forgotten, so the table stays as small as the
    // number of connections.
    if (held != counts_->byClient.end() && --held->second <= 0) counts_->byClient.erase(held);
  }
  // Must stay outside the guarded block: this may be the last reference, and the mutex lives
  // inside Counts, so it has to be unlocked before Counts is destroyed.
  counts_.reset();
}

ConnectionSlots::ConnectionSlots() : counts_(std::make_shared<Counts>()) {}

// A negative setting counts as 0: 10 gives 74, -5 gives 64.
int ConnectionSlots::limitFor(int maxOpenConnections) {
  return std::max(maxOpenConnections, 0) + kHTTPReserve;
}

int ConnectionSlots::taken() const {
  std::lock_guard<std::mutex> guard(counts_->lock);
  return counts_->taken;
}

int ConnectionSlots::takenBy(const std::string& client) const {
  std::lock_guard<std::mutex> guard(counts_->lock);
  auto held = counts_->byClient.find(client);
  return held == counts_->byClient.end() ? 0 : held->second;
}

ConnectionSlots::Slot ConnectionSlots::tryTake(const std::string& client) {
  // Read once, so that both tests below use the same limit even if setLimit() runs meanwhile. With
  // a limit of 74, one address may hold 42 slots.
  const int all = limit();
  const int perClient = std::max(all - kKeptForOthers, 1);
  std::lock_guard<std::mutex> guard(counts_->lock);
  // A lowered limit can leave more slots taken than it allows, hence `>=`; nothing is granted
  // until enough are returned.
  if (counts_->taken >= all) return Slot();
  auto held = counts_->byClient.find(client);
  if (held != counts_->byClient.end() && held->second >= perClient) return Slot();
  ++counts_->taken;
  ++counts_->byClient[client];
  return Slot(counts_, client);
}

namespace {

// The time limits: the defaults, each lowered by its environment variable where one is
// set (Timing::variables; DIDuvuvirSendTimeout for the test of a client that stops
// reading, DIDuvuvirQueryTimeout for a wedged drive, DIDuvuvirImageToolSilence for a hung
// image tool, ...), as tests of those cannot wait minutes.
Timing timingFromEnvironment() {
  return Timing::fromEnvironment([](const char* name) -> const char* { return std::getenv(name); });
}

// The command dialogue on `fd`, with what the client sent so far in `in`, to its end,
// carried as `framing` says.
void runCommandConnection(const Services& services, int fd, InputStream& in,
                          CommandFraming framing = CommandFraming::kLines) {
  std::unique_ptr<ByteTransport> transport;
  if (framing == CommandFraming::kWebSocket) {
    // A text message is a line without its line feed: line and line feed must fit the
    // line buffer, or the line would arrive cut in two.
    transport = std::make_unique<WebSocketTransport>(
        fd, in, static_cast<std::size_t>(CommandInput::kLineBufferSize - 2));
  } else {
    transport = std::make_unique<SocketTransport>(fd, &in);
  }
  ServerPro server(services, std::move(transport));
  server.run();
}

}  // namespace

SharedObjects::SharedObjects(Config& config)
    : config_(config),
      audio_(newDecoderConversion(config_)),
      store_([this] { return newStore(config_, audio_.get(), writerStates_); }),
      accounts_([this] { return std::make_unique<Accounts>(config_.accountsFile); }),
      queues_([this] { return WriterQueues::initQueues(config_); }),
      status_(config_),
      services_{.config = config_,
                .accounts = accounts_,
                .store = store_,
                .writerStates = writerStates_,
                .queues = queues_,
                .connections = connections_,
                .requestReload = [this] { reloadWhenIdle(); },
                .sessionEntries = status_.entrySink(),
                .timing = timingFromEnvironment()} {
  rebuildSharedObjects();
  status_.start();
}

DIDuvuvir::DIDuvuvir(ConnectionSlots::Slot slot, std::unique_ptr<Socket> socket,
                     SharedObjects& shared)
    : slot_(std::move(slot)), socket_(std::move(socket)), shared_(shared) {}

// Defined here because the header only forward-declares Socket, and unique_ptr needs the complete
// type to delete it.
DIDuvuvir::~DIDuvuvir() = default;

void DIDuvuvir::run() {
  const Services& services = shared_.services();
  try {
    if (socket_->getInputStream().available(kDecisionMs)) {
      // The web server hands the connection to the command handler for the method
      // "ZODI" and for the WebSocket handshake.
      const CommandHandoff commands = [&services](int fd, InputStream& in, CommandFraming framing) {
        runCommandConnection(services, fd, in, framing);
      };
      HTTPServer(*socket_, services, shared_.status(), commands).run();
    } else {
      runCommandConnection(services, socket_->getFd(), socket_->getInputStream());
    }
  } catch (const Exception& e) {
    theLog().log(1, String("Exception: ") + e.message);
  } catch (const std::exception& e) {
    theLog().log(1, String("Catched: ") + e.what());
  }
  theLog().debug("threads", "%s", "terminated");
}

void SharedObjects::rebuildSharedObjects() {
  try {
    connectionSlots_.setLimit(ConnectionSlots::limitFor(settings::maxOpenConnections(config_)));
  } catch (const Exception& e) {
    // The limit in force stays; the command handler reports the bad item to clients.
    theLog().log(1, String("maxOpenConnections: ") + e.message);
  }
  if (config_.problem().isError()) return;
  store_.rebuild();
  accounts_.rebuild();
  queues_.rebuild();
}

// The lock is held through the reload, so a handler that needs it to change the connection count
// waits for the new objects. Callers must not hold it already: the mutex is not recursive.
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

StatusPort::StatusPort(const Config& config) {
  if (config.statusPortNo == 0) return;
  try {
    socket_ = std::make_unique<ServerSocket>(config.statusPortNo, kBindAttempts,
                                             ServerSocket::kBindRetryInterval);
  } catch (const Exception& e) {
    // Kept for start(), since the log is not open yet.
    error_ = e.message;
  }
}

StatusPort::~StatusPort() = default;

// With port 0 there is neither an error nor a socket, and nothing happens.
void StatusPort::start(const Config& config) {
  if (!error_.isEmpty()) {
    theLog().log(1, String("no status server: ") + error_);
  } else if (socket_) {
    startStatusServer(std::move(socket_), config);
  }
}

namespace {

// Closes a connection the daemon cannot serve without waiting for anything the peer may
// still send: the accept loop must not spend its time on it.
void closeAtOnce(std::unique_ptr<Socket> socket) {
  // Set before the parameter goes out of scope, which destroys the socket.
  socket->setDrainTimes(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
}

}  // namespace

void acceptForever(ServerSocket& serverSocket, SharedObjects& shared) {
  ConnectionSlots& slots = shared.connectionSlots();
  // Creating a system thread per connection cost more than serving a status page; the
  // pool keeps the threads of finished connections for the next ones. It is never
  // destroyed: its destructor waits for every connection to end, and a failing accept
  // must end the process at once, as must SIGTERM.
  ThreadPool& connectionThreads = *new ThreadPool();  // NOLINT: deliberately immortal
  for (int number = 1;; ++number) {
    theLog().log(5, "waiting for request...");
    std::unique_ptr<Socket> socket = serverSocket.accept();
    const String client = socket->getPeerName();
    ConnectionSlots::Slot slot = slots.tryTake(client.str());
    if (!slot) {
      // One text for all, so that the log folds a flood into one line. The address is
      // the peer's, never a text the client sent.
      if (slots.taken() >= slots.limit()) {
        theLog().log(4, String("connection refused: ") + slots.limit() + " connections are open");
      } else {
        theLog().log(4, String("connection refused: ") + client + " holds " +
                            slots.takenBy(client.str()) + " connections");
      }
      closeAtOnce(std::move(socket));
      continue;
    }
    theLog().log(4, String("Connection ") + number + " accepted");
    Socket* connection = socket.get();
    std::unique_ptr<Thread> thread =
        std::make_unique<DIDuvuvir>(std::move(slot), std::move(socket), shared);
    if (int error = connectionThreads.start(thread); error != 0) {
      // The thread object still owns the connection: dropping it closes it.
      theLog().log(1, String("cannot start a connection thread: error ") + error);
      connection->setDrainTimes(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
      thread.reset();
    }
  }
}

}  // namespace diduvuvir
