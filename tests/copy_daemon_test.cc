// Disc copies through the real daemon over a real socket, with cdrdao copying from a
// virtual reader to a virtual writer: the client's lines, the copied disc read back with
// the real ISO tools, the sessions log, and both drives free afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "daemon_clients.h"
#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using testing::PrivateRoot;
using testing::RunningDaemon;
using Lines = std::vector<std::string>;

constexpr int kJobMs = 120000;
const std::map<std::string, std::string> kFastDrives{{"VDRIVE_SPEED", "0"}};

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool anyStartsWith(const Lines& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::string joined(const Lines& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

std::string tail(const RunningDaemon& daemon) {
  const std::string out = daemon.output();
  return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
}

TEST(CopyDaemon, BurnCopyWithCdrdaoCopiesFromDriveToDrive) {
  PrivateRoot root(1);
  // A reader that writes nothing, with a master disc in it whose tray closes on the same
  // disc again.
  root.vdrive({"add", "--writes", "none", "--autoload", "same"});
  const std::string tree = root.dir() + "/master";
  fs::create_directories(tree);
  testing::writeFile(tree + "/master.txt", "the master's file");
  std::string big(2500000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 253);
  testing::writeFile(tree + "/big.bin", big);
  const std::string master = root.dir() + "/master.iso";
  testing::run({"genisoimage", "-quiet", "-R", "-V", "MASTER", "-o", master, tree});
  root.vdrive({"insert", "1", "CD-ROM", "--image", master, "--closed"});
  RunningDaemon daemon(root, {"logLevel = 5", "ejectOnDone = off", "cdrdao = on"}, kFastDrives);

  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("setShowCdrecord"), Lines{"OK "});
  Lines reply;
  try {
    reply = client->command("burnCopy", kJobMs);
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << tail(daemon);
  }
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << tail(daemon);
  EXPECT_TRUE(contains(reply, "HINT cdrecord started")) << joined(reply);
  // cdrdao's own lines, and the progress made of them, megabyte by megabyte.
  EXPECT_TRUE(contains(reply, "CDRECORD Starting on-the-fly CD copy at speed 8..."))
      << joined(reply);
  EXPECT_TRUE(anyStartsWith(reply, "CDRECORD  1      DATA    4      00:00:00(     0)"))
      << joined(reply);
  EXPECT_TRUE(contains(reply, "HINT Track 01: 1 of 2")) << joined(reply);
  EXPECT_TRUE(contains(reply, "HINT Track 01: 2 of 2")) << joined(reply);
  EXPECT_FALSE(anyStartsWith(reply, "CDRECORD Track 01:")) << "cdrecord copied";

  // The copy lies on the writer's open tray: a copy is always given out.
  const std::string status = root.vdrive({"status"});
  EXPECT_NE(status.find("0 open CD-R written"), std::string::npos) << status;
  const std::string disc = root.vdriveDir() + "/0/medium.img";
  EXPECT_EQ(testing::readFile(disc), testing::readFile(master));
  EXPECT_EQ(testing::run({"isoinfo", "-R", "-x", "/master.txt", "-i", disc}), "the master's file");
  const std::string log = testing::readFile(root.logDir() + "/sessions");
  EXPECT_NE(log.find(" C OK"), std::string::npos) << log;

  // Both drives are free again: the next copy reserves them at once.
  root.vdrive({"insert", "0", "CD-R"});
  const Lines again = client->command("burnCopy", kJobMs);
  EXPECT_EQ(again.back(), "OK cdrecord success") << joined(again) << tail(daemon);
}

}  // namespace
}  // namespace diduvuvir
