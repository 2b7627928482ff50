// ServerSocket: the daemon's listening TCP port.
//
// Opened once at start-up, while the process may still bind privileged ports, and then
// used by the accept loop for the life of the daemon. Both the listening descriptor and
// every accepted one are close-on-exec, so the tools the daemon starts never hold a
// client connection open.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>

#include "base/unique_handle.h"
#include "net/socket.h"

namespace diduvuvir {

class ServerSocket {
 public:
  // A restarted daemon waits this long (about ten minutes) for a port that an old
  // process or a lingering connection still holds.
  static constexpr int kBindAttempts = 600;
  static constexpr std::chrono::milliseconds kBindRetryInterval{1000};
  // Connections the system queues until accept takes them: as many as it allows, so
  // that clients arriving together are not dropped (the system caps the value at
  // net.core.somaxconn).
  static constexpr int kBacklog = SOMAXCONN;
  // How long accept pauses when the process is out of descriptors or memory before it
  // tries again.
  static constexpr std::chrono::milliseconds kResourceRetryInterval{100};
  // A shortage of descriptors or memory counts as over once accept has gone this long
  // without failing; the next failure starts a new one and is logged again.
  static constexpr std::chrono::seconds kShortageQuietTime{60};

  // Listens on `port` on all local IPv4 addresses with SO_REUSEADDR (port 0: a port the
  // system picks, see getLocalPort). Throws Exception "socket() failed", "cannot bind
  // socket to port " + port once every bind attempt failed, or "listen() failed".
  explicit ServerSocket(int port) : ServerSocket(port, kBindAttempts, kBindRetryInterval) {}
  // The same with another number of bind attempts and pause between them.
  // REQUIRES: bindAttempts >= 1.
  ServerSocket(int port, int bindAttempts, std::chrono::milliseconds retryInterval);
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Waits for the next connection and returns it, owning its close-on-exec descriptor,
  // with TCP_NODELAY set (a refusal is logged and the connection goes on without it).
  // Interrupted waits and connections that the peer aborted before they were taken are
  // skipped, and so are the network errors Linux reports for a queued connection
  // itself (EPROTO, ENETDOWN, EHOSTUNREACH, EPERM from a firewall, ...). When the process or the
  // system is out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), accept pauses for the
  // retry interval and tries again, for as long as that lasts; only the first failure of a shortage
  // is logged (level 1), so that a daemon kept at its limit does not fill the log. Any other
  // failure throws Exception "accept() failed on port " + port.
  std::unique_ptr<Socket> accept();

  // Replaces the pause after a shortage of descriptors or memory.
  void setResourceRetryInterval(std::chrono::milliseconds interval) {
    resourceRetryInterval_ = interval;
  }

  int getFd() const { return fd_.get(); }
  // The port asked for in the constructor.
  int getPort() const { return port_; }
  // The port actually bound: differs from getPort() only when 0 was asked for.
  int getLocalPort() const;

 private:
  int port_;
  UniqueFd fd_;
  std::chrono::milliseconds resourceRetryInterval_ = kResourceRetryInterval;
  // When accept last failed for lack of resources; none before the first failure.
  std::chrono::steady_clock::time_point lastShortage_{};
  bool shortageSeen_ = false;
};

}  // namespace diduvuvir
