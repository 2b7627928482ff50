// The daemon with Debian's own tools: started outside simulation on a machine without
// drives it accepts wodim, genisoimage, growisofs and cdrdao and shows their versions;
// and names with characters beyond ASCII reach the disc right in both the Joliet and
// the Rock Ridge tree when the daemon was started without any locale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "daemon_clients.h"
#include "job_clients.h"
#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testing::LineClient;
using testing::Lines;
using ::testing::Not;
using testing::PrivateRoot;
using testing::RunningDaemon;

std::string get(const RunningDaemon& daemon, const std::string& uri) {
  LineClient client(daemon.port());
  client.sendRaw("GET " + uri + " HTTP/1.0\r\n\r\n");
  return client.readUntilClosed(10000);
}

bool installed(const char* tool) { return fs::exists(std::string("/usr/bin/") + tool); }

TEST(RealToolsDaemon, StartsWithTheDebianToolsAndShowsTheirVersions) {
  for (const char* tool : {"wodim", "genisoimage", "mkisofs", "growisofs", "cdrdao",
                           "dvd+rw-mediainfo", "dvd+rw-format"}) {
    if (!installed(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (fs::exists("/dev/sg0") || fs::exists("/dev/sr0")) GTEST_SKIP() << "a machine with drives";
  PrivateRoot root(0);
  testing::writeFile(root.httpDir() + "/about.html", "<html></html>");
  // The private root already runs cdrecord and cdrdao from links to wodim and cdrdao,
  // growisofs and dvd+rw-format from /usr/bin; the rest is pointed at the real tools too.
  RunningDaemon daemon(root, {"simulation = off", "cdrdao = on", "DVDSupport = on",
                              "mkisofsInternalPath = /usr/bin/mkisofs",
                              "dvd+rw-mediainfoPath = /usr/bin/dvd+rw-mediainfo", "logLevel = 5"});
  // Without a drive the one problem left is the drive scan: every tool check before it
  // passed.
  ASSERT_TRUE(daemon.waitForOutput("Error running \"cdrecord -scanbus\"")) << daemon.output();
  const std::string log = daemon.output();
  for (const char* refusal : {"no original cdrecord", "Cannot run", "does not exist", "Cannot read",
                              "is to old", "Unexpected output"}) {
    EXPECT_THAT(log, Not(HasSubstr(refusal))) << log;
  }

  const std::string about = get(daemon, "/about.html");
  EXPECT_THAT(about, ContainsRegex(">Wodim [0-9]+\\.[0-9]+\\.[0-9]+<")) << about;
  EXPECT_THAT(about, ContainsRegex(">genisoimage [0-9]+\\.[0-9]+\\.[0-9]+<")) << about;
  EXPECT_THAT(about, ContainsRegex(">dvd\\+rw-tools [0-9]+\\.[0-9]+<")) << about;
  EXPECT_THAT(about, ContainsRegex(">cdrdao [0-9]+\\.[0-9]+\\.[0-9]+<")) << about;
  EXPECT_THAT(about, Not(HasSubstr("mkisofs 2.01"))) << about;
}

// Runs `argv` and returns its output; a failing program fails the test.
std::string output(const std::vector<std::string>& argv) {
  int status = 0;
  std::string text = testing::run(argv, &status);
  EXPECT_EQ(status, 0) << argv[0] << ": " << text;
  return text;
}

// A protocol-4 client with a new session that asks for Joliet and Rock Ridge names.
std::unique_ptr<LineClient> namesSession(const RunningDaemon& daemon) {
  auto client = testing::connect(daemon);
  EXPECT_EQ(client->command("setProtocol 4"), Lines{"OK "});
  EXPECT_EQ(client->command("newSession"), Lines{"OK "});
  EXPECT_EQ(client->command("setJoliet"), Lines{"OK "});
  EXPECT_EQ(client->command("setRockRidge"), Lines{"OK "});
  return client;
}

TEST(RealToolsDaemon, NamesBeyondAsciiReadBackThroughJolietAndRockRidge) {
  if (!installed("7z")) GTEST_SKIP() << "7z is not installed";
  PrivateRoot root(1);
  RunningDaemon daemon(root, testing::withLog({"ejectOnDone = off"}), testing::kFastDrives, true,
                       {}, /*inherit=*/false);
  auto client = namesSession(daemon);
  ASSERT_FALSE(HasFailure());
  // "Grüße €.txt" in a directory "Ordner é", as a protocol-4 client escapes them.
  const std::string name = "Ordner%20%u00E9/Gr%u00FC%u00DFe%20%u20AC.txt";
  ASSERT_EQ(testing::putFile(*client, name, "hallo\n"), Lines{"OK file stored"});
  const Lines reply = testing::job(*client, daemon, "burnSession");
  ASSERT_EQ(reply.back(), "OK cdrecord success")
      << testing::joined(reply) << testing::logTail(daemon);

  const std::string img = testing::medium(root, 0);
  const std::string expected =
      "Ordner \xC3\xA9/Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC.txt";
  // isoinfo knows no UTF-8 output for the Joliet tree; ISO 8859-15 holds all of the
  // name, the euro sign as A4.
  const std::string joliet = output({"isoinfo", "-J", "-j", "iso8859-15", "-f", "-i", img});
  const std::string rockRidge = output({"isoinfo", "-R", "-f", "-i", img});
  EXPECT_THAT(joliet, HasSubstr("/Ordner \xE9/Gr\xFC\xDF"
                                "e \xA4.txt\n"))
      << joliet;
  EXPECT_THAT(rockRidge, HasSubstr("/" + expected + "\n")) << rockRidge;
  // 7z reads the Joliet tree of a disc that has one.
  const std::string listing = output({"7z", "l", "-sccUTF-8", img});
  EXPECT_THAT(listing, HasSubstr(expected)) << listing;
  const std::string extracted = output({"7z", "e", "-so", "-sccUTF-8", img, expected});
  EXPECT_EQ(extracted, "hallo\n");
}

// At protocol 4 a client may also send raw bytes that are no UTF-8. Told its names are
// UTF-8, the image tool would refuse the whole Joliet tree ("Incorrectly encoded
// string"); such a session is still written, its names read as Latin-1.
TEST(RealToolsDaemon, ANameThatIsNoUTF8StillGivesADisc) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, testing::withLog({"ejectOnDone = off"}), testing::kFastDrives, true,
                       {}, /*inherit=*/false);
  auto client = namesSession(daemon);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(testing::putFile(*client, "caf\xE9-\xFF.txt", "raw\n"), Lines{"OK file stored"});
  ASSERT_EQ(testing::putFile(*client, "caf%u00E9.txt", "utf\n"), Lines{"OK file stored"});
  const Lines reply = testing::job(*client, daemon, "burnSession");
  ASSERT_EQ(reply.back(), "OK cdrecord success")
      << testing::joined(reply) << testing::logTail(daemon);

  const std::string img = testing::medium(root, 0);
  const std::string rockRidge = output({"isoinfo", "-R", "-f", "-i", img});
  EXPECT_THAT(rockRidge, HasSubstr("/caf\xE9-\xFF.txt\n")) << rockRidge;
  EXPECT_THAT(rockRidge, HasSubstr("/caf\xC3\xA9.txt\n")) << rockRidge;
  const std::string joliet = output({"isoinfo", "-J", "-j", "iso8859-1", "-f", "-i", img});
  EXPECT_THAT(joliet, HasSubstr("/caf\xE9-\xFF.txt\n")) << joliet;
}

}  // namespace
}  // namespace diduvuvir
