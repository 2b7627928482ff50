// A plain line echo server for protocol_bench: answers every line it reads with "OK \n".
//
//   echo_server each|batch|greet
//
// Listens on a loopback port the system picks, prints it on standard output, then serves
// connections on TCP_NODELAY sockets. "each" and "batch" serve one connection after
// another: "each" sends every reply with a write of its own, "batch" sends the replies of
// all the lines one read brought in one write. "greet" is a thread-per-connection server:
// it starts a detached thread for every connection it accepts (with the system's largest
// listen queue, as the daemon has), which waits for the client's first line, sends a
// greeting ending in "OK connected\n" and then answers each line as "each" does. Plain C
// in style: it stands for the least a server can do.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "loopback.h"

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

constexpr char kGreeting[] =
    "INFO echo_server greeting\nHINT protocol 6\nHINT a plain thread per connection\n"
    "OK connected\n";

// One connection of "greet": the first line, the greeting, then a reply per line.
void* greetAndServe(void* argument) {
  const int peer = static_cast<int>(reinterpret_cast<long>(argument));
  char in[65536];
  ssize_t n;
  int early = -1;  // lines that came with the first one, once it is complete
  while (early < 0 && (n = read(peer, in, sizeof in)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (in[i] == '\n') ++early;
    }
  }
  bool open = early >= 0 && send(peer, kGreeting, sizeof kGreeting - 1, MSG_NOSIGNAL) > 0;
  for (; open && early > 0; --early) open = send(peer, "OK \n", 4, MSG_NOSIGNAL) == 4;
  while (open && (n = read(peer, in, sizeof in)) > 0) {
    for (ssize_t i = 0; i < n && open; ++i) {
      if (in[i] == '\n') open = send(peer, "OK \n", 4, MSG_NOSIGNAL) == 4;
    }
  }
  close(peer);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const bool batch = argc > 1 && std::strcmp(argv[1], "batch") == 0;
  const bool greet = argc > 1 && std::strcmp(argv[1], "greet") == 0;
  int port = 0;
  const int listener = diduvuvir::bench::listenOnLoopback(greet ? SOMAXCONN : 16, &port);
  if (listener < 0) {
    std::perror("echo_server");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  for (;;) {
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) continue;
    int on = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (greet) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, &greetAndServe, reinterpret_cast<void*>(long{peer})) ==
          0) {
        pthread_detach(thread);
      } else {
        close(peer);
      }
      continue;
    }
    serve(peer, batch);
    close(peer);
  }
}
