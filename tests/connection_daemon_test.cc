// The daemon's command connections under load and misuse, over real sockets: many
// command lines in one write, and a client that stops reading an image it asked for.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_clients.h"
#include "job_clients.h"
#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using testing::LineClient;
using testing::Lines;
using testing::logTail;
using testing::PrivateRoot;
using testing::RunningDaemon;
using testing::withLog;

std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The child processes of every thread of `pid`.
std::string childrenOf(pid_t pid) {
  std::string children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "children");
    std::string line;
    std::getline(in, line);
    children += line;
  }
  return children;
}

// Waits (a bounded time, for a slow machine) until `done` holds; returns whether it did.
template <typename Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

long residentKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (in >> word) {
    if (word == "VmRSS:") {
      long kb = -1;
      in >> kb;
      return kb;
    }
  }
  return -1;
}

// Every connection zeroed a 1 MiB stream buffer when it was made: a thousand clients
// that connect and wait cost a gigabyte. An idle connection now costs its thread's
// stack pages and a few small buffers (bench/protocol_bench measures it).
TEST(ConnectionDaemon, IdleConnectionsStaySmall) {
#ifdef DIDUVUVIR_DAEMON_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory per thread would be measured";
#endif
  constexpr int kClients = 300;
  constexpr long kMostKBEach = 128;
  PrivateRoot root(1);
  RunningDaemon daemon(root, {"maxOpenConnections = " + std::to_string(kClients + 10)});
  const long before = residentKB(daemon.pid());
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LineClient>(daemon.port()));
    ASSERT_EQ(clients.back()->greet().back(), "OK connected") << i;
  }
  const long with = residentKB(daemon.pid());
  EXPECT_LE(with - before, kClients * kMostKBEach) << before << " KiB before, " << with;
  EXPECT_EQ(clients.back()->command("noop"), Lines{"OK "});
}

TEST(ConnectionDaemon, ManyCommandLinesInOneWriteGetTheirRepliesInOrder) {
  PrivateRoot root(1);
  RunningDaemon daemon(root);
  auto client = testing::connect(daemon);
  std::string lines;
  for (int i = 0; i < 2000; ++i) {
    lines += i % 3 == 0   ? "noop\n"
             : i % 3 == 1 ? "setVolumeID v" + std::to_string(i) + "\n"
                          : "bogusCommand" + std::to_string(i) + "\n";
  }
  client->sendRaw(lines);
  for (int i = 0; i < 2000; ++i) {
    const std::string line = client->readLine();
    if (i % 3 == 2) {
      ASSERT_EQ(line.rfind("ERR ", 0), 0u) << i << ": " << line;
    } else {
      ASSERT_EQ(line, "OK ") << i;
    }
  }
  EXPECT_EQ(client->command("noop"), Lines{"OK "});
}

// A client that asks for an image and then reads nothing held its connection's thread,
// the image tool and its temporary session for as long as it stayed connected. The send
// time-out (shortened here) gives it up: the tool is collected, the session removed,
// and the connection's place goes to the next client.
TEST(ConnectionDaemon, AnImageClientThatStopsReadingIsGivenUp) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"maxOpenConnections = 1"}),
                       {{"VDRIVE_SPEED", "0"}, {"DIDuvuvirSendTimeout", "2"}});
  const std::set<std::string> spoolBefore = entriesOf(root.spoolDir());
  // Far more than the socket buffers of both ends hold.
  std::string data(24 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 >> 5);
  auto stopped = testing::sessionWith(daemon, {{"big.bin", data}});
  ASSERT_NE(entriesOf(root.spoolDir()), spoolBefore);
  int small = 4096;
  ::setsockopt(stopped->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stopped->send("createImage");

  ASSERT_TRUE(daemon.waitForOutput("client does not read", 60000)) << logTail(daemon);
  EXPECT_TRUE(eventually([&] { return childrenOf(daemon.pid()).empty(); }))
      << "children: " << childrenOf(daemon.pid());
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated", 60000)) << logTail(daemon);
  EXPECT_TRUE(eventually([&] { return entriesOf(root.spoolDir()) == spoolBefore; }));

  // The only place is free again while the stopped client is still connected.
  LineClient next(daemon.port());
  EXPECT_EQ(next.greet().back(), "OK connected");
  EXPECT_EQ(next.command("noop"), Lines{"OK "});
}

// A client that sends commands without end and never reads their replies: once the
// replies fill the socket buffers the send waited for ever, and the connection's thread
// and place with it.
TEST(ConnectionDaemon, ACommandClientThatNeverReadsItsRepliesIsGivenUp) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"maxOpenConnections = 1"}), {{"DIDuvuvirSendTimeout", "2"}});
  auto flooding = testing::connect(daemon);
  int small = 4096;
  ::setsockopt(flooding->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "noop\n";
  // Sends until the daemon stops taking lines: it is stuck on its replies by then.
  for (;;) {
    const ssize_t n =
        ::send(flooding->fd(), lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{flooding->fd(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
  }
  ASSERT_TRUE(daemon.waitForOutput("client does not read", 60000)) << logTail(daemon);
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated", 60000)) << logTail(daemon);
  LineClient next(daemon.port());
  EXPECT_EQ(next.greet().back(), "OK connected");
  EXPECT_EQ(next.command("noop"), Lines{"OK "});
}

// The threads of ended connections serve the next ones. Each connection still runs as a
// thread of its own: its log lines carry a number no other connection had, and one that
// arrives while every kept thread is busy (command clients, a client still silent in
// the decision) is served at once rather than after one of them ends.
TEST(ConnectionDaemon, EveryConnectionRunsAsAThreadOfItsOwn) {
  PrivateRoot root(1);
  std::ofstream(root.httpDir() + "/status.html") << "<html><body>@STATUSNO@</body></html>\n";
  RunningDaemon daemon(root);
  const auto page = [&daemon] {
    LineClient client(daemon.port());
    client.sendRaw("GET /status.html HTTP/1.0\r\n\r\n");
    return client.readUntilClosed();
  };
  constexpr int kPages = 5;
  for (int i = 0; i < kPages; ++i) {
    const std::string answer = page();
    ASSERT_EQ(answer.rfind("HTTP/1.0 200 ", 0), 0u) << answer;
  }
  ASSERT_TRUE(eventually([&] {
    const std::string out = daemon.output();
    const std::regex line(R"(T(\d+) L1 127\.0\.0\.1 - - \[[^\]]*\] "GET /status\.html)");
    std::set<std::string> numbers;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it) {
      numbers.insert((*it)[1]);
    }
    return numbers.size() == kPages;
  })) << logTail(daemon);

  std::vector<std::unique_ptr<LineClient>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<LineClient>(daemon.port()));
    ASSERT_EQ(holders.back()->greet().back(), "OK connected");
  }
  LineClient silent(daemon.port());
  EXPECT_EQ(page().rfind("HTTP/1.0 200 ", 0), 0u);
  // Had the page waited for the silent client's thread, the decision time would have
  // passed and the greeting would be there.
  pollfd undecided{silent.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&undecided, 1, 0), 0);
  for (auto& holder : holders) EXPECT_EQ(holder->command("noop"), Lines{"OK "});
  EXPECT_EQ(silent.greet().back(), "OK connected");
}

}  // namespace
}  // namespace diduvuvir
