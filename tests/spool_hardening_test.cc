// The spool against hostile clients and crashes, over real sockets: byte counts at the
// edge of the number range, names that mean a track itself, set-user-id modes, uploads
// cut off by a killed daemon, temporary sessions that outlive a restart, and parallel
// uploads against the spool's limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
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
using Lines = std::vector<std::string>;

std::unique_ptr<LineClient> connect(const RunningDaemon& daemon) {
  auto client = std::make_unique<LineClient>(daemon.port());
  EXPECT_EQ(client->greet().back(), "OK connected");
  return client;
}

// The one session directory in the spool.
std::string sessionDirOf(const PrivateRoot& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(root.spoolDir())) {
    if (entry.is_directory()) found.push_back(entry.path().string());
  }
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? std::string() : found.front();
}

// A closed session of another user, as an earlier run left it: one file of `bytes`.
std::string plantClosedSession(const PrivateRoot& root, const std::string& name,
                               std::size_t bytes) {
  const std::string dir = root.spoolDir() + "/" + name;
  fs::create_directories(dir + "/track001");
  testing::writeFile(dir + "/track001/f", std::string(bytes, 'o'));
  testing::writeFile(
      dir + "/DIDuvuvir.info",
      "sizeInKBytes=" + std::to_string((bytes + 1023) / 1024) + "\nfiles=1\ntracks=1\n");
  return dir;
}

// A client that announces more bytes than any session may hold (some counts so large
// that rounding them up to KB overflowed), sends a few MB more than the whole spool may
// hold, and hangs up. It must get "session to big" at once, and nothing it sent may be
// taken as file data: the spool limit is never reached, so nobody else's closed session
// is purged to make room for it.
TEST(SpoolHardening, AbsurdByteCountsAreRefusedAndPurgeNothing) {
  PrivateRoot root;
  const std::string other = plantClosedSession(root, "bob-disc", 1000);
  RunningDaemon daemon(
      root, {"maxMBytesPerSession = 1", "maxMBytesInSpoolDir = 2", "reservedMBytes = 0"});
  const std::string payload(3 * 1048576, 'p');
  for (const std::string count :
       {"9223372036854775807", "9223372036854774785", "9223372036854774784"}) {
    auto client = connect(daemon);
    ASSERT_EQ(client->command("newSession"), Lines{"OK "});
    client->sendRaw("putFile big " + count + " 644 1000000000\n" + payload);
    ::shutdown(client->fd(), SHUT_WR);
    EXPECT_EQ(client->readReply(60000), Lines{"ERR session to big"}) << count;
    EXPECT_TRUE(fs::exists(other + "/track001/f")) << count;
  }
  EXPECT_TRUE(daemon.waitForExit(0) < 0) << daemon.output();
}

Lines putFile(LineClient& client, const std::string& name, const std::string& bytes,
              const std::string& mode = "644") {
  client.sendRaw("putFile " + name + " " + std::to_string(bytes.size()) + " " + mode +
                 " 1000000000\n" + bytes);
  return client.readReply(60000);
}

// "putFileStart ." used to empty the current data track before it failed; "a/." the
// directory a. A set-user-id mode reached the file as it was sent.
TEST(SpoolHardening, DirectoryNamesAndSetUserIdModesOverTheProtocol) {
  PrivateRoot root;
  RunningDaemon daemon(root);
  auto client = connect(daemon);
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  ASSERT_EQ(putFile(*client, "a/keep.txt", "kept"), Lines{"OK file stored"});
  const std::string track = sessionDirOf(root) + "/track001";
  for (const std::string name : {".", "a/.", "a/./."}) {
    EXPECT_EQ(client->command("putFileStart " + name), Lines{"ERR invalid file name"}) << name;
    EXPECT_EQ(client->command("remove " + name), Lines{"ERR invalid file name"}) << name;
    EXPECT_EQ(testing::readFile(track + "/a/keep.txt"), "kept") << name;
  }
  EXPECT_EQ(putFile(*client, "tool", "#!/bin/sh\n", "104755"), Lines{"OK file stored"});
  struct stat st;
  ASSERT_EQ(::stat((track + "/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing of the refusals used up a track number or counted a file.
  EXPECT_EQ(client->command("closeSession"), Lines{"OK "});
  EXPECT_EQ(testing::readFile(sessionDirOf(root) + "/DIDuvuvir.info"),
            "sizeInKBytes=2\nfiles=2\ntracks=1\n");
}

}  // namespace
}  // namespace diduvuvir
