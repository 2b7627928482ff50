/*
 * Opens a TCP connection to a server and moves bytes over it. parseServerAddress splits the user's
 * text into host and port, connect tries the addresses found for that host until one answers, and
 * the resulting object owns the socket until its destructor closes it. Waiting goes through
 * waitFor, which bounds both the connecting and the reads with poll. Failures of the network come
 * out as ConnectionLost, a malformed address as std::invalid_argument.
 */
#include "client/tcp_transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace diduvuvir::client {

namespace {

std::string errorText() { return std::strerror(errno); }

// Waits for `events` on `fd`; false when `timeoutMs` ran out. Signals do not end the
// wait early: the Ctrl-C handler only sets a flag that the conversations look at.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  const int r = ::poll(&p, 1, timeoutMs);
  if (r > 0) return true;
  // An interrupted wait returns as a time-out, so the caller looks at its flags.
  if (r == 0 || errno == EINTR) return false;
  throw ConnectionLost(std::string("poll: ") + errorText());
}

}  // namespace

ServerAddress parseServerAddress(const std::string& text) {
  ServerAddress a;
  std::string portText;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:80"
  // gives host "::1" and port text "80".
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) throw std::invalid_argument("bad server address " + text);
    a.host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') throw std::invalid_argument("bad server address " + text);
      portText = text.substr(close + 2);
    }
  } else {
    const std::size_t colon = text.rfind(':');
    a.host = text.substr(0, colon);
    if (colon != std::string::npos) portText = text.substr(colon + 1);
  }
  if (a.host.empty()) throw std::invalid_argument("no host in server address \"" + text + "\"");
  // The colon test brings "host:" in here too. Its empty port text makes stoi throw, so it is
  // refused and does not fall back to the default port.
  if (!portText.empty() || text.find(':') != std::string::npos) {
    std::size_t used = 0;
    int port = 0;
    try {
      port = std::stoi(portText, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // stoi stops at the first character that is no digit: "80x" gives 80 with `used` at 2 of 3,
    // and is refused for that.
    if (used == 0 || used != portText.size() || port < 1 || port > 65535) {
      throw std::invalid_argument("bad port in server address \"" + text + "\"");
    }
    a.port = port;
  }
  return a;
}

std::unique_ptr<TcpTransport> TcpTransport::connect(const ServerAddress& address, int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int e = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); e != 0) {
    throw ConnectionLost("cannot find " + address.host + ": " + ::gai_strerror(e));
  }
  std::string failure = "no address";
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait below can be
    // limited. Each address tried gets the full `timeoutMs`.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      failure = errorText();
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      // The socket turns writable when the attempt ends, whether it worked or not; SO_ERROR tells
      // which.
      if (waitFor(fd, POLLOUT, timeoutMs)) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        // Put into errno so that errorText below reports a late failure the same way as an
        // immediate one.
        errno = error;
        r = error == 0 ? 0 : -1;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (r != 0) {
      failure = errorText();
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  // `failure` holds the reason of the last address tried.
  if (fd < 0) throw ConnectionLost("cannot connect to " + address.text() + ": " + failure);
  // Blocking from here on: writes wait for the server, reads are bounded by poll.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Without TCP_NODELAY a short write could be held back until earlier data is acknowledged.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::unique_ptr<TcpTransport>(new TcpTransport(fd, address.text()));
}

TcpTransport::~TcpTransport() { ::close(fd_); }

void TcpTransport::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ConnectionLost("the connection to " + peer_ + " broke while sending: " + errorText());
    }
    // send may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t TcpTransport::read(char* data, std::size_t size, int timeoutMs) {
  // 0 stands for a time-out or a signal. The end of the stream is thrown below, so callers can
  // tell the two apart.
  if (!waitFor(fd_, POLLIN, timeoutMs)) return 0;
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) throw ConnectionLost("the server " + peer_ + " closed the connection");
    if (errno == EINTR) return 0;
    throw ConnectionLost("the connection to " + peer_ + " broke: " + errorText());
  }
}

}  // namespace diduvuvir::client
