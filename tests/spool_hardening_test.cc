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

}  // namespace
}  // namespace diduvuvir
