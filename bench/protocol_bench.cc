// Command protocol throughput against the real daemon in a private root: "noop" round
// trips on one connection, and the time for clients to connect with "ZODI", receive
// the greeting and "quit", with 1, 10 and 100 clients at once; then 500 clients kept
// connected at the same time, each answering a "noop".
//
//   protocol_bench [round trips] [connected clients]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

using diduvuvir::testing::LineClient;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The same number of one-line round trips between two plain sockets on loopback: what
// this machine's kernel allows at best.
double plainRoundTrips(int count) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the empty initialiser, so the kernel picks a free one.
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 5);
  socklen_t length = sizeof address;
  // Reads the chosen port back into `address`, which the connect below uses; without it the client
  // would aim at port 0.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // Serves one connection on its own thread, answering each read with the four bytes of an "OK "
  // line until read returns 0 or fails.
  std::thread echo([listener] {
    int peer = accept(listener, nullptr, nullptr);
    char buffer[256];
    while (read(peer, buffer, sizeof buffer) > 0) send(peer, "OK \n", 4, MSG_NOSIGNAL);
    close(peer);
  });
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  char buffer[256];
  // The clock starts after the connect, so only the round trips count, as in the daemon's
  // measurement.
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Only one short line is ever under way, because the next is sent after the answer has been
    // read.
    send(client, "noop\n", 5, MSG_NOSIGNAL);
    if (read(client, buffer, sizeof buffer) <= 0) break;
  }
  const double s = seconds(Clock::now() - start);
  // Must come before the join: the close ends the echo thread's read loop, which would otherwise
  // wait for more input for ever.
  close(client);
  echo.join();
  close(listener);
  return count / s;
}

// One client's whole visit; false when any reply was not the expected one.
bool visit(int port) {
  try {
    LineClient client(port);
    if (client.greet().back() != "OK connected") return false;
    return client.command("quit").back() == "OK ";
  } catch (const std::exception&) {
    // Visits run as thread bodies, where an escaping exception would terminate the whole program;
    // here it becomes one failed visit.
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int roundTrips = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int connected = argc > 2 ? std::atoi(argv[2]) : 500;

  diduvuvir::testing::PrivateRoot root(2);
  // The last part holds `connected` clients open together, so the limit follows that number with
  // ten to spare: 510 for the default 500.
  diduvuvir::testing::RunningDaemon daemon(
      root, {"maxOpenConnections = " + std::to_string(connected + 10), "logLevel = 1"});
  const int port = daemon.port();

  {
    LineClient client(port);
    client.greet();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < roundTrips; ++i) {
      if (client.command("noop").back() != "OK ") {
        std::fprintf(stderr, "noop failed\n");
        return 1;
      }
    }
    const double s = seconds(Clock::now() - start);
    std::printf("noop round trips: %d in %.3f s = %.0f per second\n", roundTrips, s,
                roundTrips / s);
    // Uses the same count so that the rates compare directly: 20000 per second here against 50000
    // plain gives a ratio of 0.40.
    const double plain = plainRoundTrips(roundTrips);
    std::printf("plain socket round trips on this machine: %.0f per second (ratio %.2f)\n", plain,
                roundTrips / s / plain);
  }

  for (int clients : {1, 10, 100}) {
    std::vector<double> times;
    // Five runs put the median at times[2] after sorting; another number of runs needs another
    // index there.
    for (int run = 0; run < 5; ++run) {
      std::atomic<int> failures{0};
      // The measured time includes starting and joining the threads, and ends with the slowest
      // visit.
      const Clock::time_point start = Clock::now();
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
          if (!visit(port)) ++failures;
        });
      }
      for (std::thread& t : threads) t.join();
      times.push_back(seconds(Clock::now() - start));
      // Read after the joins, so every visit has been counted.
      if (failures > 0) {
        std::fprintf(stderr, "%d of %d visits failed\n", failures.load(), clients);
        return 1;
      }
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "connect + greeting + quit, %3d clients at once: median %.1f ms (min %.1f, max %.1f)\n",
        clients, times[2] * 1000, times.front() * 1000, times.back() * 1000);
  }

  {
    // Owning the clients here keeps every connection open until the block ends.
    std::vector<std::unique_ptr<LineClient>> clients;
    int admitted = 0, answered = 0;
    const Clock::time_point start = Clock::now();
    for (int c = 0; c < connected; ++c) {
      clients.push_back(std::make_unique<LineClient>(port));
      if (clients.back()->greet().back() == "OK connected") ++admitted;
    }
    // Starts only once all the connects are done, so each "noop" is answered with the whole crowd
    // connected.
    for (auto& client : clients) {
      if (client->command("noop").back() == "OK ") ++answered;
    }
    std::printf("%d clients connected at once: %d admitted, %d answered, in %.2f s\n", connected,
                admitted, answered, seconds(Clock::now() - start));
    if (admitted != connected || answered != connected) return 1;
  }
  return 0;
}
