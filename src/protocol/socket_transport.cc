/*
 * Carries a connection's bytes over a descriptor. Reading and polling go through the InputStream
 * when there is one, since bytes it has buffered would not show up in a poll of the descriptor.
 * Sending always goes through `sender_`.
 */
#include "protocol/socket_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "net/input_stream.h"
#include "net/socket.h"

namespace diduvuvir {

SocketTransport::SocketTransport(int fd, InputStream* input) : fd_(fd), input_(input), sender_(fd) {
  int on = 1;
  // A failure is only logged: the connection goes on without keep-alive.
  if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    theLog().log(1, String("setsockopt SO_KEEPALIVE: ") + std::strerror(errno));
  }
}

String SocketTransport::peerName() const {
  if (peerLookedUp_) return peerName_;
  // Set before the lookup, so that later calls return the stored name.
  peerLookedUp_ = true;
  peerName_ = ipv4PeerName(fd_);
  return peerName_;
}

std::size_t SocketTransport::read(char* data, std::size_t size) {
  if (input_ != nullptr) return input_->read(data, size);
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A read interrupted by a signal is retried; any other error returns 0, just as the end of the
    // stream does.
    if (errno != EINTR) return 0;
  }
}

bool SocketTransport::readable(int ms) {
  if (input_ != nullptr) return input_->available(ms);
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc != 0;  // an error counts as readable: the read then ends the wait
  }
}

std::size_t SocketTransport::held() const {
  // Without a stream nothing is kept between reads.
  return input_ != nullptr ? static_cast<std::size_t>(input_->buffered()) : 0;
}

bool SocketTransport::holdsLine() const { return input_ != nullptr && input_->hasLine(); }

ssize_t SocketTransport::send(const iovec* pieces, const PieceKind* kinds, int count) {
  // A byte stream: lines and data go alike.
  return sender_.send(pieces, kinds, count);
}

bool SocketTransport::waitWritable(std::chrono::milliseconds timeout) {
  return sender_.waitWritable(timeout);
}

}  // namespace diduvuvir
