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
//     clients connected and greeted, each of which then answers a "noop".
//
//   protocol_bench [runs] [round trips] [idle connections]
//
// DIDUVUVIR_DAEMON_BIN runs another build of the daemon (for figures before a change).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "line_client.h"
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
class EchoServer {
 public:
  explicit EchoServer(const char* mode) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(DIDUVUVIR_ECHO_SERVER_BIN, DIDUVUVIR_ECHO_SERVER_BIN, mode, nullptr);
      _exit(127);
    }
    close(out[1]);
    char text[32] = {};
    ssize_t n = read(out[0], text, sizeof text - 1);
    close(out[0]);
    if (n <= 0) throw std::runtime_error("echo_server did not start");
    port_ = std::atoi(text);
  }
  ~EchoServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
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
    return false;
  }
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

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(std::atoi(argv[1]), 3) : 5;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 1000;

  // The idle clients and the daemon's connections each take a descriptor.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  diduvuvir::testing::PrivateRoot root(2);
  diduvuvir::testing::RunningDaemon daemon(
      root, {"maxOpenConnections = " + std::to_string(idle + 100), "logLevel = 1"});
  EchoServer each("each"), batch("batch");
  if (const char* other = std::getenv("DIDUVUVIR_DAEMON_BIN")) std::printf("daemon: %s\n", other);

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
  return 0;
}
