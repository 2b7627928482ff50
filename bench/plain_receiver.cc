// The plain reference of upload_bench: the least a server can do to take files over TCP.
//
//   plain_receiver DIR
//
// Listens on a loopback port the system picks and prints it on standard output. Every
// connection gets a thread of its own, as the daemon's do, and sends one line, "NAME
// SIZE", followed by SIZE bytes: they go into DIR/NAME (created or truncated) with reads
// and writes of up to 1 MiB, as they arrive; then the receiver answers "OK\n" and closes
// the connection. A process of its own, so that it meets the senders exactly as the
// daemon does. Plain C in style.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "loopback.h"

namespace {

constexpr std::size_t kBlock = 1 << 20;

void receive(int peer, const std::string& dir) {
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  std::size_t have = 0;
  char* lineEnd = nullptr;
  while (lineEnd == nullptr) {
    const ssize_t n = read(peer, buffer.get() + have, kBlock - have);
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
    lineEnd = static_cast<char*>(std::memchr(buffer.get(), '\n', have));
  }
  *lineEnd = '\0';
  char name[256];
  long long size = 0;
  if (std::sscanf(buffer.get(), "%255s %lld", name, &size) != 2) return;
  const int file = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return;
  const char* start = lineEnd + 1;
  std::size_t n = have - static_cast<std::size_t>(start - buffer.get());
  long long left = size;
  for (;;) {
    if (n > 0 && write(file, start, n) != static_cast<ssize_t>(n)) break;
    left -= static_cast<long long>(n);
    if (left <= 0) break;
    const ssize_t got = read(peer, buffer.get(), std::min<long long>(left, kBlock));
    if (got <= 0) break;
    start = buffer.get();
    n = static_cast<std::size_t>(got);
  }
  close(file);
  if (left == 0) send(peer, "OK\n", 3, MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: plain_receiver DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  int port = 0;
  const int listener = diduvuvir::bench::listenOnLoopback(SOMAXCONN, &port);
  if (listener < 0) {
    std::perror("plain_receiver");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  for (;;) {
    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    std::thread([peer, dir] {
      receive(peer, dir);
      close(peer);
    }).detach();
  }
}
