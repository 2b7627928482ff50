// Transport over a TCP connection to "host:port".
#pragma once

#include <memory>
#include <string>

#include "client/transport.h"

namespace diduvuvir::client {

// The port a server listens on when none is named.
constexpr int kDefaultPort = 12411;

// "host", "host:port" or "[v6-address]:port" taken apart; throws std::invalid_argument
// for an empty host or a port that is no number from 1 to 65535.
struct ServerAddress {
  std::string host;
  int port = kDefaultPort;
  std::string text() const { return host + ":" + std::to_string(port); }
};
ServerAddress parseServerAddress(const std::string& text);

class TcpTransport : public Transport {
 public:
  // Connects; throws ConnectionLost with the reason when no address of the host answers
  // within `timeoutMs`.
  static std::unique_ptr<TcpTransport> connect(const ServerAddress& address, int timeoutMs = 15000);
  ~TcpTransport() override;
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  void write(std::string_view bytes) override;
  std::size_t read(char* data, std::size_t size, int timeoutMs) override;
  std::string peer() const override { return peer_; }

 private:
  TcpTransport(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  int fd_;
  std::string peer_;
};

}  // namespace diduvuvir::client
