// The status port and the machine-readable status of the real daemon over real sockets:
// the redirect to the main port (with and without a usable Host), the port under silent,
// slow and flooding clients, and /status.json with a reserved writer, a waiting job and
// a finished session of a client with a hostile name.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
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

using nlohmann::json;
using testing::kFastDrives;
using testing::kJobMs;
using testing::LineClient;
using testing::Lines;
using testing::PrivateRoot;
using testing::putFile;
using testing::RunningDaemon;

// A daemon with a status port, its debug lines in the log.
struct StatusDaemon {
  explicit StatusDaemon(std::vector<std::string> config = {}, int writers = 1)
      : root(writers), statusPort(testing::freePort()) {
    config.push_back("statusPortNo = " + std::to_string(statusPort));
    config.push_back("debug = StatusServer");
    daemon = std::make_unique<RunningDaemon>(root, config, kFastDrives);
    EXPECT_TRUE(daemon->waitForOutput("StatusServer started")) << daemon->output();
  }
  PrivateRoot root;
  int statusPort;
  std::unique_ptr<RunningDaemon> daemon;
};

// The whole answer to `request` on `port`.
std::string httpAsk(int port, const std::string& request, int ms = 10000) {
  LineClient client(port);
  client.sendRaw(request);
  return client.readUntilClosed(ms);
}

std::string headerLine(const std::string& response, const std::string& name) {
  const std::size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + 2;
  return response.substr(start, response.find("\r\n", start) - start);
}

std::string body(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST(StatusDaemon, StatusPortRedirectsToTheMainPort) {
  StatusDaemon s;
  const std::string main = std::to_string(s.daemon->port());
  struct Case {
    std::string request;
    std::string location;
  } cases[] = {
      {"GET / HTTP/1.0\r\nHost: burner:8080\r\n\r\n", "Location: http://burner:" + main},
      {"GET /status.html HTTP/1.1\r\nHost: burner\r\n\r\n", "Location: http://burner:" + main},
      // Without a Host the client is sent to the address it reached us at.
      {"GET / HTTP/1.0\r\n\r\n", "Location: http://127.0.0.1:" + main},
      // A Host that is no host name cannot shape the redirect.
      {"GET / HTTP/1.0\r\nHost: <script>\"x'\r\n\r\n", "Location: http://127.0.0.1:" + main},
      {"HEAD / HTTP/1.0\nHost: burner\n\n", "Location: http://burner:" + main},
  };
  for (const Case& c : cases) {
    const std::string response = httpAsk(s.statusPort, c.request);
    EXPECT_EQ(response.rfind("HTTP/1.0 301 Moved Permanently\r\n", 0), 0u) << c.request << response;
    EXPECT_EQ(headerLine(response, "Location"), c.location) << c.request << response;
  }
  EXPECT_TRUE(s.daemon->waitForOutput("Status-Request 5 terminated")) << s.daemon->output();
}

TEST(StatusDaemon, BadRequestsAreClosedWithoutAnAnswer) {
  StatusDaemon s;
  // A header beyond the size limit, and one that does not parse.
  EXPECT_EQ(httpAsk(s.statusPort, "GET / HTTP/1.0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"),
            "");
  EXPECT_EQ(httpAsk(s.statusPort, "\r\n\r\n"), "");
  EXPECT_TRUE(s.daemon->waitForOutput("Exception: request header too long")) << s.daemon->output();
  // The port still answers.
  EXPECT_EQ(httpAsk(s.statusPort, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 301", 0), 0u);
}

TEST(StatusDaemon, SilentSlowAndFloodingClientsDoNotHoldThePort) {
  StatusDaemon s;
  // More silent connections than the port keeps pending, and a client that sends its
  // header a byte at a time.
  std::vector<std::unique_ptr<LineClient>> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(std::make_unique<LineClient>(s.statusPort));
  LineClient slow(s.statusPort);
  slow.sendRaw("G");
  // Each of these is answered at once, long before any silent client's time is up.
  for (int i = 0; i < 5; ++i) {
    const std::string response =
        httpAsk(s.statusPort, "GET / HTTP/1.0\r\nHost: burner\r\n\r\n", 5000);
    EXPECT_EQ(response.rfind("HTTP/1.0 301", 0), 0u) << i;
  }
  const std::string rest = "ET / HTTP/1.0\r\nHost: burner\r\n\r\n";
  for (char c : rest) slow.sendRaw(std::string(1, c));
  EXPECT_EQ(slow.readUntilClosed(5000).rfind("HTTP/1.0 301", 0), 0u);
  // The oldest silent connections made room for the newer ones and were closed.
  EXPECT_TRUE(silent.front()->closedByServer(5000));
}

TEST(StatusDaemon, ThousandsOfConnectionsLeaveBothPortsServing) {
  constexpr int kFlood = 2000;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < kFlood + 200) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kFlood + 200);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < kFlood + 200) GTEST_SKIP() << "cannot open enough descriptors";

  StatusDaemon s;
  std::vector<std::unique_ptr<LineClient>> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(std::make_unique<LineClient>(s.statusPort));
  // The status port holds at most its pending limit of them; the main port does not
  // feel the rest.
  EXPECT_EQ(httpAsk(s.daemon->port(), "GET /status.json HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0),
            0u);
  EXPECT_EQ(
      httpAsk(s.statusPort, "GET / HTTP/1.0\r\nHost: burner\r\n\r\n").rfind("HTTP/1.0 301", 0), 0u);
}

TEST(StatusDaemon, StatusPortOutOfDescriptorsMakesRoomAndAnswersAgain) {
#ifdef DIDUVUVIR_DAEMON_SANITIZED
  // As in the daemon's own descriptor test: the sanitizer runtime cannot check a virtual
  // call in a process without free descriptors.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors for its vptr check";
#endif
  StatusDaemon s;
  const rlimit low{48, 48};
  ASSERT_EQ(::prlimit(s.daemon->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<LineClient>> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<LineClient>(s.statusPort));
  // The oldest silent connections give their descriptors to the newer ones, so a client
  // with a request gets its answer while the silent ones still hold on.
  std::string answer;
  for (int attempt = 0; attempt < 100 && answer.rfind("HTTP/1.0 301", 0) != 0; ++attempt) {
    answer = httpAsk(s.statusPort, "GET / HTTP/1.0\r\nHost: burner\r\n\r\n", 5000);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.0 301", 0), 0u) << s.daemon->output();
}

TEST(StatusDaemon, NoStatusPortWhenItIsZero) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, {"statusPortNo = 0", "debug = StatusServer"});
  // The main port answers; the status server never started.
  EXPECT_EQ(httpAsk(daemon.port(), "GET /status.json HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0),
            0u);
  EXPECT_EQ(daemon.output().find("StatusServer"), std::string::npos) << daemon.output();
}

json statusJson(const RunningDaemon& daemon) {
  const std::string response = httpAsk(daemon.port(), "GET /status.json HTTP/1.0\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << response;
  EXPECT_EQ(headerLine(response, "Content-Type"), "Content-Type: application/json") << response;
  return json::parse(body(response));
}

TEST(StatusDaemon, StatusJsonShowsWritersQueuesAndSessions) {
  StatusDaemon s;
  const json idle = statusJson(*s.daemon);
  ASSERT_EQ(idle["writers"].size(), 1u) << idle.dump(2);
  EXPECT_EQ(idle["writers"][0]["activity"], "free");
  EXPECT_EQ(idle["writers"][0]["number"], 1);
  EXPECT_TRUE(idle["store"].is_object()) << idle.dump(2);
  EXPECT_EQ(idle["store"]["projects"], 0);
  EXPECT_EQ(idle["connections"]["open"], 0);
  EXPECT_TRUE(idle["problem"].is_null()) << idle.dump(2);

  // HEAD: the header alone.
  const std::string head = httpAsk(s.daemon->port(), "HEAD /status.json HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(body(head), "");

  // A client with a hostile name holds the writer while the drive has no disc; a second
  // job waits behind it.
  s.root.vdrive({"fault", "0", "no-medium"});
  auto holder = testing::connect(*s.daemon);
  ASSERT_EQ(holder->command("system <b>os"), Lines{"OK "});
  ASSERT_EQ(holder->command("user noID <script>x</script>"), Lines{"OK "});
  ASSERT_EQ(holder->command("newSession"), Lines{"OK "});
  ASSERT_EQ(putFile(*holder, "a.txt", "a"), Lines{"OK file stored"});
  holder->send("burnSession");
  for (std::string line; line != "HINT writer reserved";) line = holder->readLine(kJobMs);

  auto waiter = testing::connect(*s.daemon);
  ASSERT_EQ(waiter->command("newSession"), Lines{"OK "});
  ASSERT_EQ(putFile(*waiter, "b.txt", "b"), Lines{"OK file stored"});
  waiter->send("burnSession");
  for (std::string line; line != "HINT rank 1";) line = waiter->readLine(kJobMs);

  const json busy = statusJson(*s.daemon);
  const json& writer = busy["writers"][0];
  EXPECT_EQ(writer["activity"], "reserved") << busy.dump(2);
  // The name the client gave, as the sessions history shows it, not the user ID formed
  // from the system and the name.
  EXPECT_EQ(writer["reservedBy"], "<script>x</script>@127.0.0.1") << busy.dump(2);
  EXPECT_GT(writer["secondsLeft"].get<int>(), 0);
  ASSERT_EQ(writer["queue"].size(), 2u) << busy.dump(2);
  EXPECT_EQ(writer["queue"][0]["rank"], 0);
  EXPECT_EQ(writer["queue"][1]["rank"], 1);
  EXPECT_EQ(busy["connections"]["open"], 2);
  EXPECT_EQ(busy["projects"]["open"], 2);
  // Both hold their sessions: nobody waits for a place.
  EXPECT_EQ(busy["projects"]["waiting"], 0) << busy.dump(2);

  waiter->send("cancel");
  EXPECT_EQ(waiter->readReply(kJobMs).back(), "ERR waiting for writer cancelled");
  holder->send("cancel");
  EXPECT_EQ(holder->readReply(kJobMs).back(), "ERR reservation cancelled");

  const json after = statusJson(*s.daemon);
  EXPECT_EQ(after["writers"][0]["activity"], "free") << after.dump(2);
  EXPECT_TRUE(after["writers"][0]["queue"].empty()) << after.dump(2);
  const json& recent = after["sessions"]["recent"];
  ASSERT_FALSE(recent.empty()) << after.dump(2);
  const auto cancelled = std::find_if(recent.begin(), recent.end(), [](const json& r) {
    return r["result"] == "reservation cancelled";
  });
  ASSERT_NE(cancelled, recent.end()) << after.dump(2);
  EXPECT_EQ((*cancelled)["ok"], false);
  EXPECT_NE((*cancelled)["user"].get<std::string>().find("<script>x</script>"), std::string::npos)
      << after.dump(2);
}

// Reads `client`'s lines until a writer report line (code 199) of writer 1 that
// contains `state`, and returns it ("" when the job's reply came first).
std::string reportLine(LineClient& client, const std::string& state) {
  for (;;) {
    const std::string line = client.readLine(kJobMs);
    if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) return "";
    if (line.rfind("199 1 ", 0) == 0 && line.find(state) != std::string::npos) return line;
  }
}

// A client from another loopback address, greeted, that gave the user name `name`.
std::unique_ptr<LineClient> clientFrom(const RunningDaemon& daemon, const char* address,
                                       const std::string& name) {
  auto client = std::make_unique<LineClient>(daemon.port(), address);
  EXPECT_EQ(client->greet().back(), "OK connected");
  EXPECT_EQ(client->command("system os"), Lines{"OK "});
  EXPECT_EQ(client->command("user id-" + name + " " + name), Lines{"OK "});
  EXPECT_EQ(client->command("newSession"), Lines{"OK "});
  EXPECT_EQ(putFile(*client, "a.txt", "a"), Lines{"OK file stored"});
  return client;
}

// The writer report a waiting client gets names whoever holds the writer now, by the name
// its client gave and its host, on the report as on the status pages; a holder that has
// gone leaves nothing behind for the next one's report.
TEST(StatusDaemon, TheWriterReportNamesTheHolderOfNowByTheNameItsClientGave) {
  StatusDaemon s;
  s.root.vdrive({"fault", "0", "no-medium"});
  auto alice = clientFrom(*s.daemon, "127.0.0.1", "alice");
  alice->send("burnSession");
  for (std::string line; line != "HINT writer reserved";) line = alice->readLine(kJobMs);

  auto bob = clientFrom(*s.daemon, "127.0.0.2", "bob");
  bob->send("burnSession");
  const std::string byAlice = reportLine(*bob, " reserved");
  EXPECT_NE(byAlice.find(" reserved by alice@127.0.0.1 00:"), std::string::npos) << byAlice;
  EXPECT_EQ(statusJson(*s.daemon)["writers"][0]["reservedBy"], "alice@127.0.0.1");

  // Alice leaves while she holds the writer: her wait ends and bob's job takes it.
  alice.reset();
  for (std::string line; line != "HINT writer reserved";) line = bob->readLine(kJobMs);
  auto carol = clientFrom(*s.daemon, "127.0.0.3", "carol");
  carol->send("burnSession");
  const std::string byBob = reportLine(*carol, " reserved");
  EXPECT_NE(byBob.find(" reserved by bob@127.0.0.2 00:"), std::string::npos) << byBob;
  EXPECT_EQ(byBob.find("alice"), std::string::npos) << byBob;
  EXPECT_EQ(statusJson(*s.daemon)["writers"][0]["reservedBy"], "bob@127.0.0.2");

  carol->send("cancel");
  EXPECT_EQ(carol->readReply(kJobMs).back(), "ERR waiting for writer cancelled");
  bob->send("cancel");
  EXPECT_EQ(bob->readReply(kJobMs).back(), "ERR reservation cancelled");
  // A free writer names nobody.
  const json after = statusJson(*s.daemon);
  EXPECT_EQ(after["writers"][0]["activity"], "free") << after.dump(2);
  EXPECT_FALSE(after["writers"][0].contains("reservedBy")) << after.dump(2);
}

// The holder's name is another client's text: decoded control bytes in it (a carriage
// return, an escape) do not reach the report lines of the clients waiting behind it.
TEST(StatusDaemon, AHoldersNameCannotPutControlBytesIntoAnotherClientsReport) {
  StatusDaemon s;
  s.root.vdrive({"fault", "0", "no-medium"});
  auto holder = testing::connect(*s.daemon);
  ASSERT_EQ(holder->command("setProtocol 4"), Lines{"OK "});
  ASSERT_EQ(holder->command("user noID a%0Db%1B[2J%09c"), Lines{"OK "});
  ASSERT_EQ(holder->command("newSession"), Lines{"OK "});
  ASSERT_EQ(putFile(*holder, "a.txt", "a"), Lines{"OK file stored"});
  holder->send("burnSession");
  for (std::string line; line != "HINT writer reserved";) line = holder->readLine(kJobMs);

  auto waiter = testing::sessionWith(*s.daemon, {{"b.txt", "b"}});
  waiter->send("burnSession");
  // The client's framing check fails on any control byte in a line.
  const std::string report = reportLine(*waiter, " reserved");
  EXPECT_NE(report.find(" reserved by a_b_[2J_c@127.0.0.1 00:"), std::string::npos) << report;
  waiter->send("cancel");
  EXPECT_EQ(waiter->readReply(kJobMs).back(), "ERR waiting for writer cancelled");
  holder->send("cancel");
  EXPECT_EQ(holder->readReply(kJobMs).back(), "ERR reservation cancelled");
}

// After a job the writer shows none of its progress: not while it is free, nor once the
// next job has reserved it.
TEST(StatusDaemon, AWriterShowsNoProgressOfTheLastJob) {
  StatusDaemon s;
  auto first = testing::sessionWith(*s.daemon, {{"a.txt", std::string(200000, 'a')}});
  EXPECT_EQ(testing::job(*first, *s.daemon, "burnSession").back(), "OK cdrecord success");
  const json free = statusJson(*s.daemon);
  EXPECT_EQ(free["writers"][0]["activity"], "free") << free.dump(2);
  EXPECT_EQ(free["writers"][0]["percent"], 0) << free.dump(2);

  s.root.vdrive({"fault", "0", "no-medium"});
  auto next = testing::sessionWith(*s.daemon, {{"b.txt", "b"}});
  next->send("burnSession");
  for (std::string line; line != "HINT writer reserved";) line = next->readLine(kJobMs);
  const json reserved = statusJson(*s.daemon);
  EXPECT_EQ(reserved["writers"][0]["activity"], "reserved") << reserved.dump(2);
  EXPECT_EQ(reserved["writers"][0]["percent"], 0) << reserved.dump(2);
  next->send("cancel");
  EXPECT_EQ(next->readReply(kJobMs).back(), "ERR reservation cancelled");
}

// Clients that hold an open session are not waiting for one; those queued behind the
// limit are.
TEST(StatusDaemon, ProjectsWaitingCountsOnlyTheClientsWithoutAPlace) {
  StatusDaemon s({"maxOpenSessions = 1"});
  auto holder = testing::connect(*s.daemon);
  ASSERT_EQ(holder->command("newSession"), Lines{"OK "});
  const json one = statusJson(*s.daemon);
  EXPECT_EQ(one["projects"]["open"], 1) << one.dump(2);
  EXPECT_EQ(one["projects"]["waiting"], 0) << one.dump(2);

  auto waiter = testing::connect(*s.daemon);
  waiter->send("newSession");
  for (std::string line; line != "HINT rank 1";) line = waiter->readLine(kJobMs);
  const json queued = statusJson(*s.daemon);
  EXPECT_EQ(queued["projects"]["open"], 1) << queued.dump(2);
  EXPECT_EQ(queued["projects"]["waiting"], 1) << queued.dump(2);

  waiter->send("cancel");
  EXPECT_EQ(waiter->readReply(kJobMs).back(), "ERR Waiting for session cancelled.");
  EXPECT_EQ(statusJson(*s.daemon)["projects"]["waiting"], 0);
}

TEST(StatusDaemon, StatusJsonHidesUsersWhenShowUsersIsOff) {
  StatusDaemon s({"showUsers = off"});
  s.root.vdrive({"fault", "0", "no-medium"});
  auto holder = testing::connect(*s.daemon);
  ASSERT_EQ(holder->command("user noID anna"), Lines{"OK "});
  ASSERT_EQ(holder->command("newSession"), Lines{"OK "});
  ASSERT_EQ(putFile(*holder, "a.txt", "a"), Lines{"OK file stored"});
  holder->send("burnSession");
  for (std::string line; line != "HINT writer reserved";) line = holder->readLine(kJobMs);
  const json busy = statusJson(*s.daemon);
  EXPECT_EQ(busy["writers"][0]["activity"], "reserved");
  EXPECT_FALSE(busy["writers"][0].contains("reservedBy")) << busy.dump(2);
  holder->send("cancel");
  EXPECT_EQ(holder->readReply(kJobMs).back(), "ERR reservation cancelled");
  const json after = statusJson(*s.daemon);
  ASSERT_FALSE(after["sessions"]["recent"].empty()) << after.dump(2);
  EXPECT_FALSE(after["sessions"]["recent"][0].contains("user")) << after.dump(2);
  EXPECT_EQ(after.dump().find("anna"), std::string::npos) << after.dump(2);
}

TEST(StatusDaemon, StatusClientSummarizesTheServer) {
  StatusDaemon s({}, 2);
  int status = -1;
  const std::string target = "127.0.0.1:" + std::to_string(s.daemon->port());
  const std::string out = testing::run({DIDUVUVIR_STATUS_CLIENT_BIN, target}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.rfind("DIDuvuvir 2.6.7\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nWriter 1: "), std::string::npos) << out;
  EXPECT_NE(out.find("\nWriter 2: "), std::string::npos) << out;
  EXPECT_NE(out.find("]: free\n"), std::string::npos) << out;

  const std::string raw = testing::run({DIDUVUVIR_STATUS_CLIENT_BIN, "--json", target}, &status);
  EXPECT_EQ(status, 0) << raw;
  EXPECT_EQ(json::parse(raw)["writers"].size(), 2u);

  // The status port is no status server: the client says so and fails.
  const std::string redirected = testing::run(
      {DIDUVUVIR_STATUS_CLIENT_BIN, "127.0.0.1:" + std::to_string(s.statusPort)}, &status);
  EXPECT_NE(status, 0) << redirected;
  EXPECT_NE(redirected.find("the server gave no status: HTTP/1.0 301"), std::string::npos)
      << redirected;
  testing::run({DIDUVUVIR_STATUS_CLIENT_BIN, "127.0.0.1:" + std::to_string(testing::freePort())},
               &status);
  EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace diduvuvir
