// Upload throughput: a "putFile" of N MiB over loopback into the spool of the real
// daemon, side by side with a plain socket-to-file copy of the same bytes into the same
// spool directory; then P connections at once, each uploading M MiB into a session of its
// own, against P plain copies at once. The plain copies go to plain_receiver, a process of
// its own as the daemon is, which the same kind of client feeds the same way: a line
// naming the file and its size, the bytes, then the wait for its one-line answer.
//
// Each round runs the daemon, plain_receiver and, for comparison, the copies with the
// receiving threads inside this process (the older form of the reference), the order
// turning by one place each round so that all meet the same states of the page cache and
// the disk. Printed: the median times, the median of the rounds' time ratios (daemon /
// reference) and the load average before and after, since the machine may be shared.
//
//   upload_bench [MiB] [runs] [P connections, 0: none] [M MiB each]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

constexpr std::size_t kChunk = 1 << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void sendAll(int fd, const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t sent = send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (sent <= 0) {
      std::perror("send");
      std::exit(1);
    }
    done += static_cast<std::size_t>(sent);
  }
}

void sendAll(int fd, const std::vector<char>& chunk, long long bytes) {
  while (bytes > 0) {
    const auto n = static_cast<std::size_t>(std::min<long long>(bytes, chunk.size()));
    sendAll(fd, chunk.data(), n);
    bytes -= static_cast<long long>(n);
  }
}

// plain_receiver in a child process, killed at the end.
class PlainReceiver : public diduvuvir::bench::ServerChild {
 public:
  explicit PlainReceiver(const std::string& dir) : ServerChild(DIDUVUVIR_PLAIN_RECEIVER_BIN, dir) {}
};

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// `names.size()` plain copies at once: the connections are made first, then the clock
// runs from the first line sent until the last answer came. Removes the files after.
double plainCopies(const PlainReceiver& receiver, const std::string& dir,
                   const std::vector<std::string>& names, const std::vector<char>& chunk,
                   long long bytes) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < names.size(); ++i) fds.push_back(connectTo(receiver.port()));
  std::atomic<bool> ok{true};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::string line = names[i] + " " + std::to_string(bytes) + "\n";
      sendAll(fds[i], line.data(), line.size());
      sendAll(fds[i], chunk, bytes);
      char answer[8] = {};
      if (read(fds[i], answer, sizeof answer) != 3) ok = false;
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = seconds(Clock::now() - start);
  for (int fd : fds) close(fd);
  for (const std::string& name : names) std::filesystem::remove(dir + "/" + name);
  if (!ok) {
    std::fprintf(stderr, "plain copy failed\n");
    std::exit(1);
  }
  return elapsed;
}

// The same copies with the receiving threads in this process, beside the senders: the
// form the reference had before plain_receiver. Shown for comparison only: a receiver
// that shares the senders' process is spared the switches between two processes that
// the daemon (and plain_receiver) cannot avoid.
double inProcessCopies(const std::string& dir, const std::vector<std::string>& names,
                       const std::vector<char>& chunk, long long bytes) {
  int port = 0;
  const int listener = diduvuvir::bench::listenOnLoopback(SOMAXCONN, &port);
  if (listener < 0) {
    std::perror("listen");
    std::exit(1);
  }
  std::vector<int> fds, peers;
  for (std::size_t i = 0; i < names.size(); ++i) {
    fds.push_back(connectTo(port));
    peers.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&, i] {
      const int file =
          open((dir + "/" + names[i]).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::vector<char> buffer(kChunk);
      for (ssize_t n; (n = read(peers[i], buffer.data(), buffer.size())) > 0;) {
        if (write(file, buffer.data(), static_cast<std::size_t>(n)) != n) break;
      }
      close(file);
      close(peers[i]);
    });
    threads.emplace_back([&, i] {
      sendAll(fds[i], chunk, bytes);
      close(fds[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = seconds(Clock::now() - start);
  close(listener);
  for (const std::string& name : names) std::filesystem::remove(dir + "/" + name);
  return elapsed;
}

// `connections` clients, each greeted with a session of its own, then all send a
// "putFile" of `bytes` together; returns the time from the first command until the
// last reply.
double parallelUploads(const diduvuvir::testing::RunningDaemon& daemon, int connections,
                       const std::vector<char>& chunk, long long bytes) {
  std::vector<std::unique_ptr<LineClient>> clients;
  bool ok = true;
  for (int i = 0; i < connections; ++i) {
    clients.push_back(std::make_unique<LineClient>(daemon.port()));
    clients.back()->greet();
    if (clients.back()->command("newSession").back() != "OK ") ok = false;
  }
  std::atomic<bool> allOk{ok};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&, c = client.get()] {
      c->send("putFile big.bin " + std::to_string(bytes) + " 644 1700000000");
      sendAll(c->fd(), chunk, bytes);
      const std::vector<std::string> reply = c->readReply(600000);
      if (reply.back() != "OK file stored") {
        std::fprintf(stderr, "putFile: %s\n", reply.back().c_str());
        allOk = false;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = seconds(Clock::now() - start);
  for (auto& client : clients) {
    client->command("closeSession");
    client->command("quit");
  }
  if (!allOk) std::exit(1);
  return elapsed;
}

// Waits until the daemon has deleted the temporary sessions of the connections that
// ended: each run starts on an empty spool, not behind the deletion of the last one.
void waitForEmptySpool(const std::string& spoolDir) {
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::is_empty(spoolDir)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string loadAverage() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

struct Contender {
  const char* name;
  std::function<double()> run;
};

// `runs` rounds of every contender, the first one (the daemon) against each of the
// others; the order turns by one place each round. Prints the figures under `title`.
void compare(const std::string& title, int runs, double mib,
             const std::vector<Contender>& contenders) {
  const std::string loadBefore = loadAverage();
  const std::size_t n = contenders.size();
  std::vector<std::vector<double>> times(n);
  for (int run = 0; run < runs; ++run) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(run)) % n;
      times[i].push_back(contenders[i].run());
    }
  }
  std::printf("%s, %d rounds (load before %s, after %s, %u cores)\n", title.c_str(), runs,
              loadBefore.c_str(), loadAverage().c_str(), std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < n; ++i) {
    const double m = median(times[i]);
    std::printf("  %-34s median %.3f s (%5.0f MiB/s)", contenders[i].name, m, mib / m);
    if (i > 0) {
      std::vector<double> ratios;
      for (int r = 0; r < runs; ++r) ratios.push_back(times[0][r] / times[i][r]);
      std::printf("  daemon / this: %.2f (medians %.2f)", median(ratios), median(times[0]) / m);
    }
    std::printf("\n    runs:");
    for (double t : times[i]) std::printf(" %.3f", t);
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int runs = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
  const int parallel = argc > 3 ? std::atoi(argv[3]) : 4;
  const long long parallelMib = argc > 4 ? std::atoll(argv[4]) : 512;
  const long long bytes = mib << 20;

  diduvuvir::testing::PrivateRoot root(1);
  // Room for every run's sessions: the spool never purges during the benchmark.
  const long long largest = std::max(mib, parallelMib * std::max(parallel, 1));
  const std::string limit = std::to_string(largest * (runs + 2) + 100);
  const std::string places = std::to_string(std::max(parallel, 1) + 1);
  diduvuvir::testing::RunningDaemon daemon(
      root, {"maxMBytesPerSession = " + limit, "maxMBytesInSpoolDir = " + limit, "logLevel = 1",
             "maxOpenSessions = " + places, "maxOpenConnections = " + places});
  const std::string dir = root.spoolDir();
  const PlainReceiver receiver(dir);

  std::vector<char> chunk(kChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);

  const auto uploads = [&](int connections, long long each) {
    return [&, connections, each] {
      const double t = parallelUploads(daemon, connections, chunk, each);
      waitForEmptySpool(dir);
      return t;
    };
  };
  const std::vector<std::string> one = {"plain-copy.bin"};
  if (mib > 0) {
    compare("putFile of " + std::to_string(mib) + " MiB", runs, static_cast<double>(mib),
            {{"daemon", uploads(1, bytes)},
             {"plain_receiver", [&] { return plainCopies(receiver, dir, one, chunk, bytes); }},
             {"plain, receiver in sender process",
              [&] { return inProcessCopies(dir, one, chunk, bytes); }}});
  }
  if (parallel < 1) return 0;

  std::vector<std::string> names;
  for (int i = 0; i < parallel; ++i) names.push_back("plain-copy-" + std::to_string(i) + ".bin");
  const long long each = parallelMib << 20;
  compare(std::to_string(parallel) + " putFiles of " + std::to_string(parallelMib) + " MiB at once",
          runs, static_cast<double>(parallelMib * parallel),
          {{"daemon", uploads(parallel, each)},
           {"plain_receiver", [&] { return plainCopies(receiver, dir, names, chunk, each); }},
           {"plain, receiver in sender process",
            [&] { return inProcessCopies(dir, names, chunk, each); }}});
  return 0;
}
