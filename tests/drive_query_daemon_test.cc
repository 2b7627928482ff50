// The drive queries of the real daemon against a wedged virtual drive: each query that
// does not answer in time stops its tool and ends the job with an error that names it,
// and the writer serves the next job. And a drive that stays "becoming ready" does not
// keep the client's cancel waiting.
//
// cdrecord runs through a small wrapper that notes each command line and, once the test
// arms it with a query argument, sets the virtual drive's hang fault just before the run
// of that query: the drive wedges in exactly that query and in everything after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "daemon_clients.h"
#include "job_clients.h"
#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using testing::contains;
using testing::job;
using testing::joined;
using testing::kJobMs;
using testing::Lines;
using testing::logTail;
using testing::PrivateRoot;
using testing::RunningDaemon;
using testing::sessionWith;
using testing::withLog;

// The queries give up after this many seconds in these tests.
constexpr const char* kQuerySeconds = "1";

class WedgingRoot {
 public:
  WedgingRoot() {
    const std::string wrapper = root_.dir() + "/cdrecord-wrapper";
    testing::writeFile(wrapper,
                       "#!/bin/sh\n"
                       "arm=$(cat '" +
                           armFile() +
                           "' 2>/dev/null)\n"
                           "for a in \"$@\"; do\n"
                           "  if [ -n \"$arm\" ] && [ \"$a\" = \"$arm\" ]; then\n"
                           "    rm -f '" +
                           armFile() +
                           "'\n"
                           "    '" +
                           root_.binDir() +
                           "/vdrive' fault 0 hang\n"
                           "  fi\n"
                           "done\n"
                           "printf '%s\\n' \"$*\" >> '" +
                           runsFile() +
                           "'\n"
                           "exec '" +
                           root_.binDir() + "/cdrecord-dummy' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
  }

  const PrivateRoot& root() const { return root_; }
  std::string configLine() const {
    return "cdrecordSimulationPath = " + root_.dir() + "/cdrecord-wrapper";
  }
  // The next cdrecord run with the argument `query` hangs, and so does every run after it
  // until the fault is cleared.
  void arm(const std::string& query) const { testing::writeFile(armFile(), query); }
  void unwedge() const {
    fs::remove(armFile());
    root_.vdrive({"clear", "0"});
  }
  void forgetRuns() const { fs::remove(runsFile()); }
  // The cdrecord runs since forgetRuns that had `argument`.
  int runsWith(const std::string& argument) const {
    const std::string text = fs::exists(runsFile()) ? testing::readFile(runsFile()) : "";
    int count = 0;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
      const std::string line = " " + text.substr(from, end - from) + " ";
      if (line.find(" " + argument + " ") != std::string::npos) ++count;
    }
    return count;
  }

 private:
  std::string armFile() const { return root_.dir() + "/arm"; }
  std::string runsFile() const { return root_.dir() + "/runs"; }

  PrivateRoot root_{1};
};

std::map<std::string, std::string> fastDrivesWithQueryTimeout() {
  return {{"VDRIVE_SPEED", "0"}, {"DIDuvuvirQueryTimeout", kQuerySeconds}};
}

// After a job that ended on a wedged drive: no tool left running or uncollected, the
// writer free with an empty queue, and, once the drive answers again, the next job
// gets the writer and writes.
void expectCleanAfterWedge(const WedgingRoot& wedging, const RunningDaemon& daemon) {
  EXPECT_EQ(testing::childrenOf(daemon.pid()), Lines{}) << logTail(daemon);
  EXPECT_EQ(testing::processesMentioning(wedging.root().dir(), daemon.pid()), Lines{});
  EXPECT_TRUE(testing::writersIdle(daemon)) << testing::writersStatus(daemon);
  wedging.unwedge();
  auto probe = sessionWith(daemon, {{"probe.txt", "probe"}});
  const Lines reply = job(*probe, daemon, "burnSession");
  EXPECT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_FALSE(testing::anyStartsWith(reply, "HINT rank")) << joined(reply);
}

struct WedgedQuery {
  const char* name;
  std::vector<std::string> config;
  const char* query;  // the argument whose run wedges the drive
  const char* command;
  bool secondSession;  // a first session is written before the drive wedges
};

void PrintTo(const WedgedQuery& query, std::ostream* out) { *out << query.name; }

class WedgedQueryDaemon : public ::testing::TestWithParam<WedgedQuery> {};

// Each query a job makes, wedged in turn; each row runs a daemon of its own.
TEST_P(WedgedQueryDaemon, AQueryTheDriveDoesNotAnswerEndsTheJobNamingIt) {
  const WedgedQuery& c = GetParam();
  SCOPED_TRACE(c.name);
  WedgingRoot wedging;
  std::vector<std::string> config = c.config;
  config.push_back(wedging.configLine());
  config.push_back("ejectOnDone = off");
  RunningDaemon daemon(wedging.root(), withLog(config), fastDrivesWithQueryTimeout());
  if (c.secondSession) {
    // The person at the drive puts the written disc back when the tray opens.
    wedging.root().vdrive({"autoload", "0", "same"});
    auto first = sessionWith(daemon, {{"first.txt", "one"}});
    const Lines reply = job(*first, daemon, "burnSession multi");
    ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  }
  auto client = sessionWith(daemon, {{"a.txt", "a"}});
  wedging.arm(c.query);
  const Lines reply = job(*client, daemon, c.command);
  EXPECT_EQ(reply.back(), std::string("ERR cdrecord ") + c.query + " did not answer in " +
                              kQuerySeconds + " seconds")
      << joined(reply) << logTail(daemon);
  // The connection goes on serving its client.
  EXPECT_EQ(client->command("noop"), Lines{"OK "});
  expectCleanAfterWedge(wedging, daemon);
}

INSTANTIATE_TEST_SUITE_P(
    EachQuery, WedgedQueryDaemon,
    ::testing::Values(
        WedgedQuery{"inquiry", {"ejectOnReservation = off"}, "-inq", "burnSession", false},
        WedgedQuery{"eject", {}, "-eject", "burnSession", false},
        WedgedQuery{"toc", {}, "-toc", "burnSession", false},
        WedgedQuery{"atip", {}, "-atip", "blank fast", false},
        WedgedQuery{"msinfo", {}, "-msinfo", "burnSession multi", true}),
    [](const ::testing::TestParamInfo<WedgedQuery>& info) { return std::string(info.param.name); });

// The tray is closed again when a disc wait is cancelled; a drive that wedges there
// delays the reply by the time-out, and the cancel is still what the client is told.
TEST(DriveQueryDaemon, ATrayThatDoesNotCloseAfterACancelKeepsTheCancel) {
  WedgingRoot wedging;
  RunningDaemon daemon(wedging.root(), withLog({wedging.configLine()}),
                       fastDrivesWithQueryTimeout());
  wedging.root().vdrive({"fault", "0", "no-medium"});
  auto client = sessionWith(daemon, {{"a.txt", "a"}});
  wedging.arm("-load");
  client->send("burnSession");
  Lines seen;
  ASSERT_TRUE(testing::readUntil(*client, daemon, "HINT writer reserved", seen));
  client->send("cancel");
  const Lines reply = client->readReply(kJobMs);
  EXPECT_EQ(reply.back(), "ERR reservation cancelled") << joined(reply) << logTail(daemon);
  EXPECT_EQ(wedging.runsWith("-load"), 1);
  expectCleanAfterWedge(wedging, daemon);
}

// A drive that never gets ready is asked twenty times, two seconds apart; the client's
// cancel is heard between two of those inquiries, not after all of them.
TEST(DriveQueryDaemon, ACancelEndsTheInquiriesOfADriveBecomingReady) {
  WedgingRoot wedging;
  RunningDaemon daemon(wedging.root(), withLog({wedging.configLine(), "ejectOnReservation = off"}),
                       fastDrivesWithQueryTimeout());
  wedging.root().vdrive({"fault", "0", "never-ready"});
  auto client = sessionWith(daemon, {{"a.txt", "a"}});
  wedging.forgetRuns();
  client->send("burnSession");
  Lines seen;
  ASSERT_TRUE(testing::readUntil(*client, daemon, "HINT writer reserved", seen));
  client->send("cancel");
  const Lines reply = client->readReply(kJobMs);
  EXPECT_EQ(reply.back(), "ERR reservation cancelled") << joined(reply) << logTail(daemon);
  // The drive said "becoming ready" every time: all twenty inquiries would have run
  // before the cancel was read.
  EXPECT_GE(wedging.runsWith("-inq"), 1);
  EXPECT_LT(wedging.runsWith("-inq"), 20);
  EXPECT_EQ(client->command("noop"), Lines{"OK "});
  wedging.unwedge();
  auto probe = sessionWith(daemon, {{"probe.txt", "probe"}});
  const Lines next = job(*probe, daemon, "burnSession");
  EXPECT_EQ(next.back(), "OK cdrecord success") << joined(next) << logTail(daemon);
}

}  // namespace
}  // namespace diduvuvir
