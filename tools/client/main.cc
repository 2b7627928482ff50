// DIDuvuvir-status: prints what a DIDuvuvir server is doing, from its machine-readable
// status.
//
//   DIDuvuvir-status [--json] [host[:port]]
//
// Asks http://host:port/status.json (default localhost and 12411, the server's default
// port) and prints a readable summary, or with --json the object itself. Exit status 0
// on success, 1 when the server cannot be reached or gives no status, 2 for bad
// arguments.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "status_summary.h"

namespace {

constexpr const char* kDefaultPort = "12411";
// How long the server may take to connect and to answer, each.
constexpr int kTimeoutMs = 10000;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool waitFor(int fd, short events) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  return ::poll(&p, 1, kTimeoutMs) == 1;
}

// The whole answer of the server to a GET of /status.json; throws std::runtime_error.
std::string fetch(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
    throw std::runtime_error(host + ": " + ::gai_strerror(error));
  }
  Fd socket;
  for (addrinfo* a = found; a != nullptr && socket.fd < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      socket.fd = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (socket.fd < 0) throw std::runtime_error("cannot connect to " + host + ":" + port);

  const std::string request =
      "GET /status.json HTTP/1.0\r\nHost: " + host + "\r\nAccept: application/json\r\n\r\n";
  if (::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("cannot send the request");
  }
  std::string answer;
  char buffer[65536];
  for (;;) {
    if (!waitFor(socket.fd, POLLIN)) throw std::runtime_error("no answer from the server");
    const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (n < 0) throw std::runtime_error(std::string("reading the answer: ") + std::strerror(errno));
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false;
  std::string target = "localhost";
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      raw = true;
    } else if (arg.rfind("-", 0) == 0 || ++positional > 1) {
      std::cerr << "usage: DIDuvuvir-status [--json] [host[:port]]\n";
      return 2;
    } else {
      target = arg;
    }
  }
  std::string host = target;
  std::string port = kDefaultPort;
  if (const std::size_t colon = target.rfind(':');
      colon != std::string::npos && target.find(':') == colon) {
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }

  try {
    const std::string answer = fetch(host, port);
    const std::size_t end = answer.find("\r\n\r\n");
    const std::string statusLine = answer.substr(0, answer.find("\r\n"));
    if (end == std::string::npos || statusLine.find(" 200 ") == std::string::npos) {
      throw std::runtime_error("the server gave no status: " +
                               diduvuvir::client::printable(statusLine));
    }
    const nlohmann::json status = nlohmann::json::parse(answer.substr(end + 4));
    if (raw) {
      std::cout << status.dump(2) << "\n";
    } else {
      std::cout << diduvuvir::client::summarize(status);
    }
  } catch (const std::exception& e) {
    std::cerr << "DIDuvuvir-status: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
