// /metrics of the real daemon over real sockets, read with the strict scrape reader: the
// figures while a burn waits for its disc and after it is written, a failed burn, the
// content type, HEAD, and a writer whose name holds a quote and a backslash.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_clients.h"
#include "job_clients.h"
#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"
#include "testing/metrics_parser.h"

namespace diduvuvir {
namespace {

using testing::joined;
using testing::kFastDrives;
using testing::kJobMs;
using testing::LineClient;
using testing::Lines;
using testing::logTail;
using testing::PrivateRoot;
using testing::RunningDaemon;
using testing::Scrape;
using testing::scrapeMetrics;
using testing::sessionWith;

// The drive's name as the virtual drive is told it, and as the writer's name ends.
constexpr const char* kOddModel = "Q\"uo\\te";

std::string ask(const RunningDaemon& daemon, const std::string& request) {
  LineClient client(daemon.port());
  client.sendRaw(request);
  return client.readUntilClosed(20000);
}

std::string bodyOf(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The figures of the one writer, by its number.
std::map<std::string, std::string> writer1() { return {{"writer", "1"}}; }
std::map<std::string, std::string> doing(const char* activity) {
  return {{"writer", "1"}, {"activity", activity}};
}

// The size in bytes the sessions log gives its `n`-th entry (field 6).
double loggedBytes(const PrivateRoot& root, std::size_t n) {
  const Lines log = testing::sessionsLog(root);
  if (n >= log.size()) return -1;
  std::istringstream fields(log[n]);
  std::string field;
  for (int i = 0; i < 6; ++i) fields >> field;
  return std::stod(field);
}

TEST(MetricsDaemon, ABurnShowsDuringAndAfterItAndAFailedOneCountsAsFailed) {
  PrivateRoot root(0);
  root.vdrive({"add", "--name", kOddModel});
  // The disc wait polls the drive once a second, so the test need not wait long once it
  // lets the disc in.
  std::map<std::string, std::string> environment = kFastDrives;
  environment["DIDuvuvirDiscPoll"] = "1";
  RunningDaemon daemon(root, testing::withLog({}), environment);

  const Scrape idle = scrapeMetrics(daemon);
  EXPECT_EQ(idle.value("diduvuvir_connections_open"), 0);
  EXPECT_EQ(idle.value("diduvuvir_spool_available"), 1);
  EXPECT_EQ(idle.value("diduvuvir_writer_activity", doing("free")), 1);
  EXPECT_EQ(idle.value("diduvuvir_writer_queue_length", writer1()), 0);
  EXPECT_EQ(idle.value("diduvuvir_sessions_written_total"), 0);
  EXPECT_EQ(idle.value("diduvuvir_sessions_failed_total"), 0);
  EXPECT_EQ(idle.value("diduvuvir_written_bytes_total"), 0);
  EXPECT_EQ(idle.value("diduvuvir_config_problem_level"), 0);
  // The writer's labels carry its name as detected, quote and backslash unescaped again.
  const auto& samples = idle.family("diduvuvir_writer_fifo_percent")->samples;
  ASSERT_EQ(samples.size(), 1u);
  const std::string name = samples[0].labels.at("name");
  EXPECT_NE(name.find(kOddModel), std::string::npos) << name;
  EXPECT_FALSE(samples[0].labels.at("device").empty());

  // A burn that holds the writer while the drive has no disc.
  root.vdrive({"fault", "0", "no-medium"});
  const std::string data(1 << 20, 'd');
  auto client = sessionWith(daemon, {{"data.bin", data}});
  client->send("burnSession");
  Lines seen;
  ASSERT_TRUE(testing::readUntil(*client, daemon, "HINT writer reserved", seen));
  const Scrape during = scrapeMetrics(daemon);
  EXPECT_EQ(during.value("diduvuvir_writer_activity", doing("reserved")), 1);
  EXPECT_EQ(during.value("diduvuvir_writer_activity", doing("free")), 0);
  EXPECT_EQ(during.value("diduvuvir_writer_queue_length", writer1()), 1);
  EXPECT_EQ(during.value("diduvuvir_connections_open"), 1);
  EXPECT_EQ(during.value("diduvuvir_spool_sessions_open"), 1);
  EXPECT_GE(during.value("diduvuvir_spool_used_bytes"), data.size());
  EXPECT_EQ(during.value("diduvuvir_sessions_written_total"), 0);

  // The disc comes; the burn ends written.
  root.vdrive({"clear", "0", "no-medium"});
  const Lines reply = client->readReply(kJobMs);
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  const Scrape after = scrapeMetrics(daemon);
  EXPECT_EQ(after.value("diduvuvir_sessions_written_total"), 1);
  EXPECT_EQ(after.value("diduvuvir_sessions_failed_total"), 0);
  const double written = after.value("diduvuvir_written_bytes_total");
  EXPECT_GE(written, data.size());
  // The same figure as the session's entry in the sessions log.
  EXPECT_EQ(written, loggedBytes(root, 0));
  EXPECT_EQ(after.value("diduvuvir_writer_activity", doing("free")), 1);
  EXPECT_EQ(after.value("diduvuvir_writer_queue_length", writer1()), 0);

  // A burn that breaks halfway counts as failed and adds no bytes.
  root.vdrive({"fault", "0", "media-error", "50"});
  auto failing = sessionWith(daemon, {{"x.bin", std::string(400000, 'x')}});
  const Lines failed = testing::job(*failing, daemon, "burnSession");
  ASSERT_EQ(failed.back(), "ERR write error") << joined(failed) << logTail(daemon);
  const Scrape afterFailure = scrapeMetrics(daemon);
  EXPECT_EQ(afterFailure.value("diduvuvir_sessions_failed_total"), 1);
  EXPECT_EQ(afterFailure.value("diduvuvir_sessions_written_total"), 1);
  EXPECT_EQ(afterFailure.value("diduvuvir_written_bytes_total"), written);
  EXPECT_EQ(afterFailure.value("diduvuvir_writer_activity", doing("free")), 1);
}

TEST(MetricsDaemon, HeadGivesTheHeaderAloneAndOtherPathsAreNoMetrics) {
  PrivateRoot root(1);
  RunningDaemon daemon(root);
  const std::string head = ask(daemon, "HEAD /metrics HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(bodyOf(head), "");
  // A query string changes nothing; a longer name is a page like any other (none here).
  EXPECT_EQ(testing::parseMetrics(bodyOf(ask(daemon, "GET /metrics?x=1 HTTP/1.0\r\n\r\n")))
                .value("diduvuvir_connections_open"),
            0);
  EXPECT_EQ(ask(daemon, "GET /metricsx HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404", 0), 0u);
}

}  // namespace
}  // namespace diduvuvir
