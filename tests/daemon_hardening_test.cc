// The daemon under attack, over real sockets and in a private root: links planted where
// root writes or hands files over, clients that send nothing or one byte at a time,
// floods of connections and a process that runs out of descriptors.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using testing::LineClient;
using testing::PrivateRoot;
using testing::RunningDaemon;

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user;
  std::string group;
};

// The unprivileged account a root-started daemon drops to in these tests.
bool findRunUser(Owner& owner) {
  const passwd* user = getpwnam("nobody");
  if (user == nullptr) return false;
  const group* grp = getgrgid(user->pw_gid);
  if (grp == nullptr) return false;
  owner = {user->pw_uid, user->pw_gid, user->pw_name, grp->gr_name};
  return true;
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// ---- Files root hands over or writes ----

class PlantedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the daemon must drop to another user";
    if (!findRunUser(runUser)) GTEST_SKIP() << "no user nobody";
    // The run user owns the directories it writes, as in an installation; so it can
    // plant anything there.
    for (const std::string& dir : {root.logDir(), root.spoolDir()}) {
      ASSERT_EQ(::chown(dir.c_str(), runUser.uid, runUser.gid), 0);
    }
  }

  // A root-owned file outside the run user's reach, which it must never get.
  std::string victim(const std::string& name) {
    const std::string path = root.dir() + "/" + name;
    testing::writeFile(path, "precious\n");
    ::chmod(path.c_str(), 0644);
    return path;
  }

  std::unique_ptr<RunningDaemon> start(bool toStdout) {
    return std::make_unique<RunningDaemon>(
        root, std::vector<std::string>{}, std::map<std::string, std::string>{}, toStdout,
        std::vector<std::string>{"user = " + runUser.user, "group = " + runUser.group});
  }

  std::string pidFile() const { return root.dir() + "/DIDuvuvir.pid"; }

  PrivateRoot root;
  Owner runUser;
};

TEST_F(PlantedLinks, SymbolicLinksAreNotFollowedAndTheRealLogIsHandedOver) {
  const std::string connectsVictim = victim("connects-victim");
  const std::string pidVictim = victim("pid-victim");
  ASSERT_EQ(::symlink(connectsVictim.c_str(), (root.logDir() + "/connects").c_str()), 0);
  ASSERT_EQ(::symlink(pidVictim.c_str(), pidFile().c_str()), 0);
  // A log that root made earlier is the run user's from now on.
  testing::writeFile(root.logDir() + "/log", "old line\n");

  auto daemon = start(false);

  EXPECT_EQ(lstatOf(connectsVictim).st_uid, 0u);
  EXPECT_EQ(testing::readFile(connectsVictim), "precious\n");
  EXPECT_EQ(testing::readFile(pidVictim), "precious\n");
  const struct stat log = lstatOf(root.logDir() + "/log");
  EXPECT_EQ(log.st_uid, runUser.uid);
  EXPECT_EQ(log.st_gid, runUser.gid);
  // The daemon, now the run user's, goes on writing it (it logs its ids once it has
  // dropped to them, just after it started to listen).
  const std::string idLine = "uid = " + std::to_string(runUser.uid) + ", euid = ";
  std::string text;
  for (int i = 0; i < 1000 && text.find(idLine) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = testing::readFile(root.logDir() + "/log");
  }
  EXPECT_NE(text.find(idLine), std::string::npos) << text;
  EXPECT_EQ(text.rfind("old line\n", 0), 0u);
}

TEST_F(PlantedLinks, HardLinksAreNotHandedOver) {
  const std::string connectsVictim = victim("connects-victim");
  const std::string logVictim = victim("log-victim");
  ASSERT_EQ(::link(connectsVictim.c_str(), (root.logDir() + "/connects").c_str()), 0);
  ASSERT_EQ(::link(logVictim.c_str(), (root.logDir() + "/log").c_str()), 0);

  auto daemon = start(true);

  for (const std::string& path : {connectsVictim, logVictim}) {
    EXPECT_EQ(lstatOf(path).st_uid, 0u) << path;
    EXPECT_EQ(lstatOf(path).st_gid, 0u) << path;
    EXPECT_EQ(testing::readFile(path), "precious\n") << path;
  }
  // The pid file itself is written as before.
  EXPECT_EQ(testing::readFile(pidFile()), std::to_string(daemon->pid()) + "\n");
}

TEST(PlantedFifos, FifosUnderThePidFileAndLogNamesDoNotStopTheDaemon) {
  // Opening a FIFO for writing waits for a reader: the daemon would never start, or
  // never get past opening its log.
  PrivateRoot root;
  const std::string pidFile = root.dir() + "/DIDuvuvir.pid";
  ASSERT_EQ(::mkfifo(pidFile.c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo((root.logDir() + "/log").c_str(), 0666), 0);
  RunningDaemon daemon(root, {}, {}, /*toStdout=*/false);
  LineClient client(daemon.port());
  EXPECT_EQ(client.greet().back(), "OK connected");
  EXPECT_TRUE(S_ISFIFO(lstatOf(pidFile).st_mode));
}

// ---- Clients that cost the daemon a thread ----

// Sends `bytes` on `client` over and over until the server closes the connection or
// `most` bytes have gone; true when the server closed it.
bool sendUntilClosed(LineClient& client, const std::string& bytes, std::size_t most) {
  for (std::size_t sent = 0; sent < most; sent += bytes.size()) {
    client.sendRaw(bytes);
    if (client.closedByServer(5)) return true;
  }
  return false;
}

TEST(RequestBudget, HeaderBeyondTheLimitEndsTheConnection) {
  PrivateRoot root;
  RunningDaemon daemon(root);
  LineClient client(daemon.port());
  client.sendRaw("GET /index.html HTTP/1.0\r\n");
  const std::string line = "X-Filler: " + std::string(4000, 'a') + "\r\n";
  // The header never ends; the server must stop reading it long before 8 MiB.
  EXPECT_TRUE(sendUntilClosed(client, line, 8 << 20));
  // No answer for such a request.
  EXPECT_EQ(client.readUntilClosed(), "");
  EXPECT_TRUE(daemon.waitForOutput("Exception: request header too long")) << daemon.output();
}

// A web client whose request is still coming: it holds a connection thread until the
// request budget (30 seconds) ends it.
std::unique_ptr<LineClient> pendingWebClient(int port, const char* from = nullptr) {
  auto client = std::make_unique<LineClient>(port, from);
  client->sendRaw("GET /index.html HTTP/1.0\r\n");
  return client;
}

TEST(ConnectionCap, ConnectionsBeyondTheCapAreClosedAtOnceAndFreedSlotsServeAgain) {
  PrivateRoot root;
  constexpr int kMaxOpenConnections = 2;
  RunningDaemon daemon(root, {"maxOpenConnections = " + std::to_string(kMaxOpenConnections)});
  // Every thread the cap allows: the admitted command clients and the web reserve.
  std::vector<std::unique_ptr<LineClient>> holders;
  for (int i = 0; i < kMaxOpenConnections; ++i) {
    holders.push_back(std::make_unique<LineClient>(daemon.port()));
    ASSERT_EQ(holders.back()->greet().back(), "OK connected");
  }
  constexpr int kReserve = 64;
  // From four addresses, so that none holds more than one address may.
  const char* const kFrom[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::unique_ptr<LineClient>> web;
  for (int i = 0; i < kReserve; ++i) web.push_back(pendingWebClient(daemon.port(), kFrom[i % 4]));

  // One more, web or command client: closed without a byte, not greeted after the
  // decision time nor answered.
  LineClient silent(daemon.port());
  EXPECT_EQ(silent.readUntilClosed(), "");
  LineClient asking(daemon.port());
  asking.sendRaw("GET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(asking.readUntilClosed(), "");

  // A web client that gives up frees its thread; a newcomer is served again.
  web.front().reset();
  std::string answer;
  for (int attempt = 0; attempt < 500 && answer.empty(); ++attempt) {
    LineClient next(daemon.port());
    next.sendRaw("GET /index.html HTTP/1.0\r\n\r\n");
    answer = next.readUntilClosed();
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer.rfind("HTTP/1.0 ", 0), 0u) << answer;
  // The admitted command clients were never disturbed.
  for (auto& holder : holders) EXPECT_EQ(holder->command("noop").back(), "OK ");
}

TEST(ConnectionCap, OneAddressCannotTakeTheThreadsOfAllOthers) {
  PrivateRoot root;
  constexpr int kMaxOpenConnections = 2;
  RunningDaemon daemon(root, {"maxOpenConnections = " + std::to_string(kMaxOpenConnections)});
  // One address asks for every one of the 2 + 64 threads, sending nothing after the
  // request line. It gets all but 32: the first still waits for the rest of its
  // request, the last was closed at once.
  constexpr int kAll = kMaxOpenConnections + 64;
  std::vector<std::unique_ptr<LineClient>> slow;
  for (int i = 0; i < kAll; ++i) slow.push_back(pendingWebClient(daemon.port(), "127.0.0.2"));
  EXPECT_TRUE(slow.back()->closedByServer(5000));
  EXPECT_FALSE(slow.front()->closedByServer(100));

  // Everyone else is served as before: a page, and a command client that is greeted.
  LineClient asking(daemon.port());
  asking.sendRaw("GET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(asking.readUntilClosed(5000).rfind("HTTP/1.0 ", 0), 0u);
  LineClient command(daemon.port(), "127.0.0.3");
  EXPECT_EQ(command.greet().back(), "OK connected");

  // Once its connections end, the address is served again.
  slow.clear();
  std::string answer;
  for (int attempt = 0; attempt < 500 && answer.empty(); ++attempt) {
    LineClient next(daemon.port(), "127.0.0.2");
    next.sendRaw("GET /index.html HTTP/1.0\r\n\r\n");
    answer = next.readUntilClosed(5000);
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer.rfind("HTTP/1.0 ", 0), 0u) << answer;
}

TEST(ConnectionCap, ManyClientsArrivingTogetherAreAllGreeted) {
  PrivateRoot root;
  constexpr int kClients = 200;
  RunningDaemon daemon(root, {"maxOpenConnections = " + std::to_string(kClients)});
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<LineClient>(daemon.port()));
  for (auto& client : clients) client->send("ZODI");
  int greeted = 0;
  for (auto& client : clients) greeted += client->readReply().back() == "OK connected";
  EXPECT_EQ(greeted, kClients);
}

// ---- Running out of descriptors ----

TEST(DescriptorExhaustion, DaemonGoesOnAcceptingOnceDescriptorsAreFreeAgain) {
#ifdef DIDUVUVIR_DAEMON_SANITIZED
  // The undefined-behaviour sanitizer cannot check a virtual call in a process without
  // free descriptors: on a miss in its type cache it probes the object's memory through
  // a pipe, and when pipe() fails it reports a live object as having an invalid vptr
  // ("<memory cannot be printed>") and ends the daemon, at whichever virtual call comes
  // first. Its suppressions file does not help: it is read at the first report, when no
  // descriptor is left to read it with. The plain build runs this test.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors for its vptr check";
#endif
  PrivateRoot root;
  RunningDaemon daemon(root);
  // A few descriptors beyond what the daemon holds at rest, so that silent clients use
  // up the rest.
  const rlimit low{32, 32};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<std::unique_ptr<LineClient>> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(std::make_unique<LineClient>(daemon.port()));
  ASSERT_TRUE(daemon.waitForOutput("accept() failed on port")) << daemon.output();
  silent.clear();

  // The daemon frees the silent clients' descriptors as their threads notice the close,
  // so the first newcomers may still find none.
  std::string greeting;
  for (int attempt = 0; attempt < 500 && greeting != "OK connected"; ++attempt) {
    try {
      LineClient client(daemon.port());
      greeting = client.greet().back();
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(greeting, "OK connected") << daemon.output();
  // One line for the whole burst of failures, however often accept was retried.
  const std::string out = daemon.output();
  const std::size_t first = out.find("accept() failed on port");
  EXPECT_EQ(out.find("accept() failed on port", first + 1), std::string::npos) << out;
}

TEST(DescriptorExhaustion, FloodOfConnectionsLeavesTheDaemonServing) {
  constexpr int kFlood = 2000;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < kFlood + 200) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kFlood + 200);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < kFlood + 200) GTEST_SKIP() << "cannot open enough descriptors";

  PrivateRoot root;
  RunningDaemon daemon(root);
  std::vector<std::unique_ptr<LineClient>> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(std::make_unique<LineClient>(daemon.port()));
  // Those beyond the cap (the default 10 command clients and the web reserve of 64)
  // are closed at once, the others wait in the decision.
  // The refusals arrive as the accept loop gets to them; look again until all of them
  // came or nothing more arrives for a while.
  std::vector<bool> closed(flood.size(), false);
  int refused = 0;
  for (int quiet = 0; quiet < 20 && refused < kFlood - 10 - 64;) {
    const int before = refused;
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (!closed[i] && flood[i]->closedByServer(5)) {
        closed[i] = true;
        ++refused;
      }
    }
    quiet = refused == before ? quiet + 1 : 0;
  }
  EXPECT_GE(refused, kFlood - 10 - 64);
  flood.clear();

  std::string last;
  for (int attempt = 0; attempt < 500 && last != "OK connected"; ++attempt) {
    LineClient client(daemon.port());
    try {
      last = client.greet().back();
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(last, "OK connected") << daemon.output();
  EXPECT_LT(daemon.waitForExit(0), 0);
}

}  // namespace
}  // namespace diduvuvir
