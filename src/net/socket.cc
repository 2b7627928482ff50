/*
 * Ends a connection gracefully and finds out who is at its other end. The destructor first shuts
 * the sending direction, then lets drain() read until the peer closes or time runs out, and last
 * lets fd_ close. Peer names come either from a bare descriptor, for IPv4, or from a Socket, which
 * remembers its answer.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"

namespace diduvuvir {

String ipv4PeerName(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.ss_family != AF_INET)
    return "unknown";
  const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&address);
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr) return "unknown";
  const String name(text);
  theLog().log(2, "peerName <" + name + "> port = " + int(ntohs(ipv4->sin_port)));
  return name;
}

Socket::Socket(int fd) : fd_(fd), inputStream_(fd, kInputBufferSize) {}

Socket::~Socket() {
  if (!fd_) return;
  ::shutdown(fd_.get(), SHUT_WR);
  drain();
  // fd_ closes the connection.
}

void Socket::drain() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + drainLimit_;
  char chunk[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast cuts towards zero, so less than a millisecond left counts as none. Stopping here
    // also keeps a negative time from poll(), which would wait without limit.
    if (left.count() <= 0) return;
    pollfd p{fd_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min(left, drainWait_).count()));
    // The deadline is fixed, so repeated signals cannot lengthen the drain.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    ssize_t n;
    do {
      n = ::read(fd_.get(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return;
  }
}

String Socket::getPeerName() {
  // The peer of a connected socket never changes: once it is known, it is not asked for
  // again (the accept loop and the web server both want it).
  if (peerKnown_) return peerName_;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    char host[256];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr,
                    0, NI_NUMERICHOST) == 0) {
      // Only a success is remembered; after a failure the next call asks the system again.
      peerName_ = host;
      peerKnown_ = true;
    }
  }
  return peerName_;
}

}  // namespace diduvuvir
