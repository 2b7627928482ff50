#include "net/server_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/exception.h"
#include "base/log.h"

namespace diduvuvir {

ServerSocket::ServerSocket(int port, int bindAttempts, std::chrono::milliseconds retryInterval)
    : port_(port), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!fd_) throw Exception("socket() failed");

  int on = 1;
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
    theLog().log(1, "SO_REUSEADDR activated");
  } else {
    int error = errno;
    theLog().log(1,
                 String("set SO_REUSEADDR: errno = ") + error + " <" + std::strerror(error) + ">");
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  for (int attempt = 1;; ++attempt) {
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (attempt >= bindAttempts) throw Exception(String("cannot bind socket to port ") + port);
    std::this_thread::sleep_for(retryInterval);
  }

  if (::listen(fd_.get(), kBacklog) != 0) throw Exception("listen() failed");
}

std::unique_ptr<Socket> ServerSocket::accept() {
  for (;;) {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Replies are small and come in bursts; the command handler gathers what it can
      // into one send itself. Nagle's wait for the peer's (delayed) acknowledgement would
      // hold every second reply of a burst for tens of milliseconds.
      int on = 1;
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        theLog().log(1, String("setsockopt TCP_NODELAY: ") + std::strerror(errno));
      }
      return std::make_unique<Socket>(fd);
    }
    const int error = errno;
    // A signal, or a client that gave up while queued, is no reason to stop listening.
    if (error == EINTR || error == ECONNABORTED) continue;
    // Linux reports network errors of the queued connection itself through accept; the
    // listening socket is fine, so one bad peer must not end the daemon.
    if (error == EPROTO || error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET ||
        error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETDOWN || error == ENETUNREACH ||
        error == EPERM || error == ETIMEDOUT)
      continue;
    // Out of descriptors or memory: the connections that hold them end by themselves
    // (every phase of a connection has a time limit), and the queued clients wait
    // meanwhile.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      const auto now = std::chrono::steady_clock::now();
      if (!shortageSeen_ || now - lastShortage_ >= kShortageQuietTime) {
        theLog().log(1, String("accept() failed on port ") + port_ + ": " + std::strerror(error) +
                            "; waiting for free resources");
      }
      shortageSeen_ = true;
      lastShortage_ = now;
      std::this_thread::sleep_for(resourceRetryInterval_);
      continue;
    }
    throw Exception(String("accept() failed on port ") + port_);
  }
}

int ServerSocket::getLocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return port_;
  return ntohs(address.sin_port);
}

}  // namespace diduvuvir
