// ServerSocket: the daemon's listening TCP port.
//
// Opened once at start-up, while the process may still bind privileged ports, and then
// used by the accept loop for the life of the daemon. Both the listening descriptor and
// every accepted one are close-on-exec, so the tools the daemon starts never hold a
// client connection open.
#pragma once

#include <chrono>
#include <memory>

#include "protocol/socket.h"

namespace diduvuvir {

class ServerSocket {
 public:
  // A restarted daemon waits this long (about ten minutes) for a port that an old
  // process or a lingering connection still holds.
  static constexpr int kBindAttempts = 600;
  static constexpr std::chrono::milliseconds kBindRetryInterval{1000};
  static constexpr int kBacklog = 5;

  // Listens on `port` on all local IPv4 addresses with SO_REUSEADDR (port 0: a port the
  // system picks, see getLocalPort). Throws Exception "socket() failed", "cannot bind
  // socket to port " + port once every bind attempt failed, or "listen() failed".
  explicit ServerSocket(int port) : ServerSocket(port, kBindAttempts, kBindRetryInterval) {}
  // The same with another number of bind attempts and pause between them.
  // REQUIRES: bindAttempts >= 1.
  ServerSocket(int port, int bindAttempts, std::chrono::milliseconds retryInterval);
  ~ServerSocket();
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Waits for the next connection and returns it, owning its close-on-exec descriptor.
  // Interrupted waits and connections that the peer aborted before they were taken are
  // skipped. Any other failure throws Exception "accept() failed on port " + port.
  std::unique_ptr<Socket> accept();

  int getFd() const { return fd_; }
  // The port asked for in the constructor.
  int getPort() const { return port_; }
  // The port actually bound: differs from getPort() only when 0 was asked for.
  int getLocalPort() const;

 private:
  int port_;
  int fd_ = -1;
};

}  // namespace diduvuvir
