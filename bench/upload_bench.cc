// Upload throughput: a "putFile" of N MiB over loopback into the spool of the real
// daemon, side by side with a plain socket-to-file copy of the same bytes into the same
// directory, several runs each; prints the medians and their ratio. Then P connections
// at once, each uploading M MiB into a session of its own, against P plain copies at
// once: the total throughput of each and their ratio.
//
//   upload_bench [MiB] [runs] [P connections, 0: none] [M MiB each]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

constexpr std::size_t kChunk = 1 << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void sendAll(int fd, const std::vector<char>& chunk, long long bytes) {
  while (bytes > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<long long>(bytes, chunk.size()));
    std::size_t done = 0;
    while (done < n) {
      ssize_t sent = send(fd, chunk.data() + done, n - done, MSG_NOSIGNAL);
      if (sent <= 0) {
        std::perror("send");
        std::exit(1);
      }
      done += static_cast<std::size_t>(sent);
    }
    bytes -= static_cast<long long>(n);
  }
}

// The reference: the bytes from loopback sockets, one per path and all at once, into
// one file each with large reads (a receiving and a sending thread per socket);
// returns the time until all are done.
double plainCopies(const std::vector<std::string>& paths, const std::vector<char>& chunk,
                   long long bytes) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, SOMAXCONN);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (const std::string& path : paths) {
    threads.emplace_back([&, path] {
      int peer = accept(listener, nullptr, nullptr);
      int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::vector<char> buffer(kChunk);
      for (ssize_t n; (n = read(peer, buffer.data(), buffer.size())) > 0;) {
        if (write(file, buffer.data(), static_cast<std::size_t>(n)) != n) break;
      }
      close(file);
      close(peer);
    });
    threads.emplace_back([&] {
      int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      sendAll(client, chunk, bytes);
      close(client);
    });
  }
  for (std::thread& t : threads) t.join();
  close(listener);
  return seconds(Clock::now() - start);
}

double plainCopy(const std::string& path, const std::vector<char>& chunk, long long bytes) {
  return plainCopies({path}, chunk, bytes);
}

// `connections` clients, each greeted with a session of its own, then all send a
// "putFile" of `bytes` together; returns the time from the first command until the
// last reply. `ok` turns false when an upload was refused.
double parallelUploads(const diduvuvir::testing::RunningDaemon& daemon, int connections,
                       const std::vector<char>& chunk, long long bytes, bool& ok) {
  std::vector<std::unique_ptr<LineClient>> clients;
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
  ok = allOk;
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
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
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

  std::vector<char> chunk(kChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);

  std::vector<double> spool, plain;
  for (int run = 0; run < runs; ++run) {
    {
      LineClient client(daemon.port());
      client.greet();
      if (client.command("newSession").back() != "OK ") return 1;
      const Clock::time_point start = Clock::now();
      client.send("putFile big.bin " + std::to_string(bytes) + " 644 1700000000");
      sendAll(client.fd(), chunk, bytes);
      std::vector<std::string> reply = client.readReply(600000);
      spool.push_back(seconds(Clock::now() - start));
      if (reply.back() != "OK file stored") {
        std::fprintf(stderr, "putFile: %s\n", reply.back().c_str());
        return 1;
      }
      client.command("closeSession");
      client.command("quit");
    }
    waitForEmptySpool(root.spoolDir());
    const std::string copy = root.spoolDir() + "/plain-copy.bin";
    plain.push_back(plainCopy(copy, chunk, bytes));
    std::filesystem::remove(copy);
  }
  const double s = median(spool), p = median(plain);
  std::printf("putFile of %lld MiB: median %.2f s (%.0f MiB/s)\n", mib, s, mib / s);
  std::printf("plain socket-to-file copy: median %.2f s (%.0f MiB/s)\n", p, mib / p);
  std::printf("putFile throughput is %.0f%% of the plain copy\n", 100 * p / s);
  if (parallel < 1) return 0;

  // Several connections at once, alternating with as many plain copies at once so that
  // both meet the same state of the page cache and the disk.
  const long long parallelBytes = parallelMib << 20;
  std::vector<double> spoolTogether, plainTogether;
  for (int run = 0; run < runs; ++run) {
    bool ok = true;
    spoolTogether.push_back(parallelUploads(daemon, parallel, chunk, parallelBytes, ok));
    if (!ok) return 1;
    waitForEmptySpool(root.spoolDir());
    std::vector<std::string> copies;
    for (int i = 0; i < parallel; ++i) {
      copies.push_back(root.spoolDir() + "/plain-copy-" + std::to_string(i) + ".bin");
    }
    plainTogether.push_back(plainCopies(copies, chunk, parallelBytes));
    for (const std::string& copy : copies) std::filesystem::remove(copy);
  }
  const double total = static_cast<double>(parallelMib * parallel);
  const double st = median(spoolTogether), pt = median(plainTogether);
  std::printf("%d putFiles of %lld MiB at once: median %.2f s (%.0f MiB/s in all)\n", parallel,
              parallelMib, st, total / st);
  std::printf("%d plain copies at once: median %.2f s (%.0f MiB/s in all)\n", parallel, pt,
              total / pt);
  std::printf("parallel putFile throughput is %.2f of the plain copies\n", pt / st);
  return 0;
}
