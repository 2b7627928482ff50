// What the benchmarks' plain servers share: a listening socket on the loopback address,
// and a server program started as a child that tells its port on its first line.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace diduvuvir::bench {

// A socket listening on 127.0.0.1 at a free port with `backlog`; the port in `port`.
// -1 when any step fails (errno tells why).
inline int listenOnLoopback(int backlog, int* port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return listener;
}

// `program` with the one argument `argument`, run as a child whose first line of
// output is the port it listens on; killed when the object goes. Throws
// std::runtime_error when it does not start.
class ServerChild {
 public:
  ServerChild(const char* program, const std::string& argument) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(program, program, argument.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char text[32] = {};
    const ssize_t n = ::read(out[0], text, sizeof text - 1);
    ::close(out[0]);
    if (n <= 0) throw std::runtime_error(std::string(program) + " did not start");
    port_ = std::atoi(text);
  }
  ~ServerChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace diduvuvir::bench
