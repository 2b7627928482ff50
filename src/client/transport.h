// The byte stream under a command connection: the one seam between the client's
// conversations and the operating system. TcpTransport is the real one; the unit tests
// give the conversations a scripted fake.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace diduvuvir::client {

// The connection broke or the server closed it: what was sent may or may not have
// arrived. The message says which operation found out.
class ConnectionLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends all of `bytes`; throws ConnectionLost.
  virtual void write(std::string_view bytes) = 0;
  // Waits up to `timeoutMs` (-1: without limit) for data and reads up to `size` bytes of
  // it. Returns the count, 0 when the time ran out; throws ConnectionLost at the end of
  // the stream or on an error.
  virtual std::size_t read(char* data, std::size_t size, int timeoutMs) = 0;
  // The server's address as connected, for messages ("host:port").
  virtual std::string peer() const = 0;
};

}  // namespace diduvuvir::client
