// Command protocol figures against the real daemon in a private root, side by side with
// plain line echo servers (bench/echo_server.cc) on this machine:
//
//   - pipelined "noop" lines (5,000 lines, 100 per write, the client reading all the
//     replies of a write before the next): the daemon against an echo server that sends
//     each reply with a write of its own and one that writes all the replies of a read
//     at once, interleaved, medians of the runs;
//   - single "noop" round trips against the echo server (one line, one reply);
//   - clients connecting with "ZODI", receiving the greeting and quitting, 1, 10 and 100
//     at once;
//   - the daemon's resident memory per idle connection: its RSS before and with many
//     clients connected and greeted, each of which then answers a "noop";
//   - a storm of clients (1000 by default) connecting at once, each sending "ZODI" and
//     reading its greeting: the time from the first connect to the last greeting, the
//     daemon against the echo server's thread-per-connection mode, which greets each
//     client on a thread it starts for it, interleaved, medians of the runs. Every run is
//     printed: the daemon's first storm finds no threads kept from earlier connections.
//
//   protocol_bench [runs] [round trips] [idle connections]
//   protocol_bench storm [runs] [clients]      (the storm alone)
//
// DIDUVUVIR_DAEMON_BIN runs another build of the daemon (for figures before a change).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "line_client.h"
#include "loopback.h"
#include "private_root.h"
#include "running_daemon.h"

using diduvuvir::testing::LineClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPipelinedLines = 5000;
constexpr int kLinesPerWrite = 100;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One of the echo servers, started as a child process and killed at the end.
class EchoServer : public diduvuvir::bench::ServerChild {
 public:
  explicit EchoServer(const char* mode) : ServerChild(DIDUVUVIR_ECHO_SERVER_BIN, mode) {}
};

// A bare client socket: as little client work as possible between the server's replies.
class RawClient {
 public:
  RawClient(int port, bool greet) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect");
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (greet) {
      sendAll("ZODI\n");
      std::string seen;
      while (seen.find("OK connected\n") == std::string::npos) {
        char chunk[4096];
        const ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("no greeting");
        seen.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  ~RawClient() { close(fd_); }

  void sendAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads until `lines` more line feeds arrived.
  void readLines(int lines) {
    char chunk[65536];
    while (lines > 0) {
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("read");
      for (ssize_t i = 0; i < n; ++i) lines -= chunk[i] == '\n';
    }
  }

 private:
  int fd_ = -1;
};

// Seconds for kPipelinedLines noops, kLinesPerWrite to a write.
double pipelined(int port, bool greet) {
  RawClient client(port, greet);
  std::string burst;
  for (int i = 0; i < kLinesPerWrite; ++i) burst += "noop\n";
  const Clock::time_point start = Clock::now();
  for (int sent = 0; sent < kPipelinedLines; sent += kLinesPerWrite) {
    client.sendAll(burst);
    client.readLines(kLinesPerWrite);
  }
  return seconds(Clock::now() - start);
}

// Seconds for `count` one-line round trips.
double roundTrips(int port, bool greet, int count) {
  RawClient client(port, greet);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    client.sendAll("noop\n");
    client.readLines(1);
  }
  return seconds(Clock::now() - start);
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

// Seconds from the first connect until the last of `clients` clients, all connecting at
// once, has read its greeting up to "OK connected". One thread drives all of them
// without blocking, so that the client side adds as little as it can to the figure.
double connectStorm(int port, int clients) {
  struct Client {
    int fd = -1;
    bool asked = false;
    std::string seen;
  };
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) throw std::runtime_error("epoll_create1");
  std::vector<Client> all(static_cast<std::size_t>(clients));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));

  const Clock::time_point start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    Client& c = all[static_cast<std::size_t>(i)];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) throw std::runtime_error("socket (raise the limit on open files)");
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    epoll_event interest{};
    interest.events = EPOLLOUT | EPOLLIN;
    interest.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &interest);
  }
  int waiting = clients;
  std::vector<epoll_event> events(256);
  while (waiting > 0) {
    const int n = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 60000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the storm stalled: no greeting for a minute");
    for (int e = 0; e < n; ++e) {
      Client& c = all[events[static_cast<std::size_t>(e)].data.u32];
      const uint32_t what = events[static_cast<std::size_t>(e)].events;
      if (!c.asked && (what & EPOLLOUT)) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) throw std::runtime_error(std::string("connect: ") + std::strerror(error));
        if (send(c.fd, "ZODI\n", 5, MSG_NOSIGNAL) != 5) throw std::runtime_error("send");
        c.asked = true;
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.u32 = events[static_cast<std::size_t>(e)].data.u32;
        epoll_ctl(poller, EPOLL_CTL_MOD, c.fd, &interest);
      }
      if (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        char chunk[4096];
        ssize_t got;
        while ((got = read(c.fd, chunk, sizeof chunk)) > 0)
          c.seen.append(chunk, static_cast<std::size_t>(got));
        if (c.seen.find("OK connected\n") != std::string::npos) {
          epoll_ctl(poller, EPOLL_CTL_DEL, c.fd, nullptr);
          --waiting;
        } else if (got == 0 || (got < 0 && errno != EAGAIN)) {
          throw std::runtime_error("a client was closed before its greeting: " + c.seen);
        }
      }
    }
  }
  const double elapsed = seconds(Clock::now() - start);
  for (Client& c : all) close(c.fd);
  close(poller);
  return elapsed;
}

// The storm, `runs` times against the daemon and the thread-per-connection echo server
// by turns, with a pause after each for the server to close the connections.
void stormRuns(int daemonPort, int echoPort, int runs, int clients) {
  std::vector<double> ours, plain;
  std::printf("%d clients connecting at once, time to the last greeting:\n", clients);
  for (int run = 0; run < runs; ++run) {
    ours.push_back(connectStorm(daemonPort, clients));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    plain.push_back(connectStorm(echoPort, clients));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("  run %d: daemon %7.1f ms, thread-per-connection echo %7.1f ms\n", run + 1,
                ours.back() * 1000, plain.back() * 1000);
  }
  const double d = median(ours), p = median(plain);
  std::printf("  medians of %d runs: daemon %.1f ms, echo %.1f ms (daemon / echo = %.2f)\n", runs,
              d * 1000, p * 1000, d / p);
}

long residentKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (in >> word) {
    if (word == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
  }
  return -1;
}

}  // namespace

double loadAverage() {
  double load = 0;
  if (FILE* in = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(in, "%lf", &load) != 1) load = 0;
    std::fclose(in);
  }
  return load;
}

int main(int argc, char** argv) {
  const bool stormOnly = argc > 1 && std::strcmp(argv[1], "storm") == 0;
  if (stormOnly) {
    --argc;
    ++argv;
  }
  const int runs = argc > 1 ? std::max(std::atoi(argv[1]), 3) : 5;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 1000;

  // The idle clients and the daemon's connections each take a descriptor.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const int stormClients = stormOnly && argc > 2 ? std::atoi(argv[2]) : 1000;

  diduvuvir::testing::PrivateRoot root(2);
  diduvuvir::testing::RunningDaemon daemon(
      root, {"maxOpenConnections = " + std::to_string(std::max(idle, stormClients) + 100),
             "logLevel = 1"});
  EchoServer each("each"), batch("batch"), greet("greet");
  if (const char* other = std::getenv("DIDUVUVIR_DAEMON_BIN")) std::printf("daemon: %s\n", other);
  std::printf("load average at the start: %.2f\n", loadAverage());
  if (stormOnly) {
    stormRuns(daemon.port(), greet.port(), runs, stormClients);
    std::printf("load average at the end: %.2f\n", loadAverage());
    return 0;
  }

  {
    std::vector<double> ours, perReply, perRead;
    for (int run = 0; run < runs; ++run) {
      ours.push_back(pipelined(daemon.port(), true));
      perReply.push_back(pipelined(each.port(), false));
      perRead.push_back(pipelined(batch.port(), false));
    }
    const double d = median(ours), e = median(perReply), b = median(perRead);
    std::printf("pipelined noop, %d lines, %d per write, medians of %d runs:\n", kPipelinedLines,
                kLinesPerWrite, runs);
    std::printf("  daemon                          %9.4f s\n", d);
    std::printf("  echo, a write per reply         %9.4f s  (daemon / this = %.2f)\n", e, d / e);
    std::printf("  echo, a write per read          %9.4f s  (daemon / this = %.2f)\n", b, d / b);
  }

  {
    std::vector<double> ours, plain;
    for (int run = 0; run < runs; ++run) {
      ours.push_back(roundTrips(daemon.port(), true, trips));
      plain.push_back(roundTrips(each.port(), false, trips));
    }
    const double d = median(ours), p = median(plain);
    std::printf("noop round trips, %d per run, medians of %d runs:\n", trips, runs);
    std::printf("  daemon   %8.0f per second (%.1f us each)\n", trips / d, d / trips * 1e6);
    std::printf("  echo     %8.0f per second (%.1f us each)  (daemon time / echo time = %.2f)\n",
                trips / p, p / trips * 1e6, d / p);
  }

  for (int clients : {1, 10, 100}) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      std::atomic<int> failures{0};
      const Clock::time_point start = Clock::now();
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
          if (!visit(daemon.port())) ++failures;
        });
      }
      for (std::thread& t : threads) t.join();
      times.push_back(seconds(Clock::now() - start));
      if (failures > 0) {
        std::fprintf(stderr, "%d of %d visits failed\n", failures.load(), clients);
        return 1;
      }
    }
    std::printf("connect + greeting + quit, %3d clients at once: median %.1f ms\n", clients,
                median(times) * 1000);
  }

  {
    // The connections of the runs above have ended by now.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = residentKB(daemon.pid());
    std::vector<std::unique_ptr<LineClient>> clients;
    int admitted = 0, answered = 0;
    for (int c = 0; c < idle; ++c) {
      clients.push_back(std::make_unique<LineClient>(daemon.port()));
      if (clients.back()->greet().back() == "OK connected") ++admitted;
    }
    const long with = residentKB(daemon.pid());
    for (auto& client : clients) {
      if (client->command("noop").back() == "OK ") ++answered;
    }
    std::printf(
        "%d idle connections: daemon RSS %ld KiB before, %ld KiB with them: %.1f KiB "
        "per connection; %d admitted, %d answered a noop\n",
        idle, before, with, static_cast<double>(with - before) / idle, admitted, answered);
    if (admitted != idle || answered != idle) return 1;
  }
  // The idle clients have gone; their threads are closing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stormRuns(daemon.port(), greet.port(), runs, stormClients);
  std::printf("load average at the end: %.2f\n", loadAverage());
  return 0;
}
