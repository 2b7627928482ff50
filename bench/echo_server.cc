// A plain line echo server for protocol_bench: answers every line it reads with "OK \n".
//
//   echo_server each|batch
//
// Listens on a loopback port the system picks, prints it on standard output, then serves
// one connection after another. "each" sends every reply with a write of its own,
// "batch" sends the replies of all the lines one read brought in one write; both on a
// TCP_NODELAY socket. Plain C in style: it stands for the least a server can do.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

void serve(int peer, bool batch) {
  static char in[65536];
  static char out[4 * sizeof in];
  ssize_t n;
  while ((n = read(peer, in, sizeof in)) > 0) {
    std::size_t replies = 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (in[i] != '\n') continue;
      if (batch) {
        std::memcpy(out + 4 * replies++, "OK \n", 4);
      } else if (send(peer, "OK \n", 4, MSG_NOSIGNAL) != 4) {
        return;
      }
    }
    if (batch && replies > 0 && send(peer, out, 4 * replies, MSG_NOSIGNAL) < 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool batch = argc > 1 && std::strcmp(argv[1], "batch") == 0;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("echo_server");
    return 1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) continue;
    int on = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    serve(peer, batch);
    close(peer);
  }
}
