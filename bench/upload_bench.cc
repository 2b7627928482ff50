// Upload throughput: a "putFile" of N MiB over loopback into the spool of the real
// daemon, side by side with a plain socket-to-file copy of the same bytes into the same
// directory, several runs each; prints the medians and their ratio.
//
//   upload_bench [MiB] [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The reference: the bytes from a loopback socket into a file, with large reads.
double plainCopy(const std::string& path, const std::vector<char>& chunk, long long bytes) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 5);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const Clock::time_point start = Clock::now();
  std::thread receiver([&] {
    int peer = accept(listener, nullptr, nullptr);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> buffer(kChunk);
    for (ssize_t n; (n = read(peer, buffer.data(), buffer.size())) > 0;) {
      if (write(file, buffer.data(), static_cast<std::size_t>(n)) != n) break;
    }
    close(file);
    close(peer);
  });
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  sendAll(client, chunk, bytes);
  close(client);
  receiver.join();
  close(listener);
  return seconds(Clock::now() - start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const long long bytes = mib << 20;

  diduvuvir::testing::PrivateRoot root(1);
  const std::string limit = std::to_string(mib * (runs + 2) + 100);
  diduvuvir::testing::RunningDaemon daemon(
      root, {"maxMBytesPerSession = " + limit, "maxMBytesInSpoolDir = " + limit, "logLevel = 1"});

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
    const std::string copy = root.spoolDir() + "/plain-copy.bin";
    plain.push_back(plainCopy(copy, chunk, bytes));
    std::filesystem::remove(copy);
  }
  const double s = median(spool), p = median(plain);
  std::printf("putFile of %lld MiB: median %.2f s (%.0f MiB/s)\n", mib, s, mib / s);
  std::printf("plain socket-to-file copy: median %.2f s (%.0f MiB/s)\n", p, mib / p);
  std::printf("putFile throughput is %.0f%% of the plain copy\n", 100 * p / s);
  return 0;
}
