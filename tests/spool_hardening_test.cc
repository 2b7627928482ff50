// The spool against hostile clients and crashes, over real sockets: byte counts at the
// edge of the number range, names that mean a track itself, set-user-id modes, uploads
// cut off by a killed daemon, temporary sessions that outlive a restart, and parallel
// uploads against the spool's limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
using testing::PrivateRoot;
using testing::putFile;
using testing::RunningDaemon;

using testing::addAccount;
using testing::connect;

// The names below `dir` and the KB its files take, each rounded up on its own (info
// files aside): what a store that agrees with the disk has accounted.
struct Tree {
  std::vector<std::string> names;
  long long kb = 0;
};
Tree treeOf(const std::string& dir) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    tree.names.push_back(name);
    if (entry.is_regular_file() && entry.path().filename() != "DIDuvuvir.info") {
      tree.kb += static_cast<long long>((entry.file_size() + 1023) / 1024);
    }
  }
  return tree;
}

// The spool total the last store built reported in the log.
long long loggedSpoolKB(const std::string& output) {
  const std::string key = "sizeInKBytes = ";
  const std::size_t at = output.rfind(key);
  return at == std::string::npos ? -1 : std::stoll(output.substr(at + key.size()));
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

// A daemon killed in the middle of an upload leaves its bytes on disk. They used to
// stay under the file's name, counted nowhere, so the spool held more than its limits
// allowed. Now they are under a temporary name that the next start removes, and the
// store's total is again exactly what is on disk.
TEST(SpoolHardening, AnUploadCutOffByAKillIsRemovedAtTheNextStart) {
  PrivateRoot root;
  addAccount(root, "alice", "secret");
  const std::string session = root.spoolDir() + "/alice-disc";
  {
    RunningDaemon daemon(root, {"logLevel = 3"});
    auto client = connect(daemon, "alice", "secret");
    ASSERT_EQ(client->command("newSession disc"), Lines{"OK "});
    ASSERT_EQ(putFile(*client, "done.txt", std::string(5000, 'd')), Lines{"OK file stored"});
    client->sendRaw("putFile cut.bin 67108864 644 1000000000\n" + std::string(8 << 20, 'c'));
    // Wait until a good part of it has reached the disk, then kill.
    for (int i = 0; i < 500 && treeOf(session).kb < 4096; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(treeOf(session).kb, 4096);
    EXPECT_EQ(daemon.stop(SIGKILL), 128 + SIGKILL);
  }
  RunningDaemon restarted(root, {"logLevel = 3"});
  // Served only once the daemon has built its store.
  auto client = connect(restarted, "alice", "secret");
  EXPECT_EQ(client->command("getSessionInfo disc"),
            (Lines{"HINT files 1", "HINT tracks 1", "OK "}));
  const Tree after = treeOf(session);
  std::vector<std::string> names = after.names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"DIDuvuvir.info", "track001", "track001/done.txt"}));
  EXPECT_EQ(loggedSpoolKB(restarted.output()), after.kb) << restarted.output();
}

// The entries of the spool directory, sorted.
std::vector<std::string> spoolNames(const PrivateRoot& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root.spoolDir())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A daemon that ends without closing its connections (SIGTERM ends it so too, not only
// a kill) leaves their temporary sessions behind. Connection numbers start at 1 again,
// so the first anonymous client of the next run used to get the directory of the first
// one of the last run, with everything in it.
TEST(SpoolHardening, TemporarySessionsDoNotOutliveTheDaemon) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    PrivateRoot root;
    plantClosedSession(root, "bob-disc", 10);
    // A logged-in client's temporary session of an earlier run.
    plantClosedSession(root, "alice-0002-a1b2c3d4", 10);
    std::string left;
    {
      RunningDaemon daemon(root);
      auto client = connect(daemon);
      ASSERT_EQ(client->command("newSession"), Lines{"OK "});
      ASSERT_EQ(putFile(*client, "secret.txt", "secret"), Lines{"OK file stored"});
      daemon.stop(signal);
      for (const std::string& name : spoolNames(root)) {
        if (name.rfind(":unknown-0001", 0) == 0) left = name;
      }
      ASSERT_FALSE(left.empty()) << "the session should outlive the daemon";
    }
    RunningDaemon restarted(root);
    auto client = connect(restarted);
    EXPECT_EQ(client->command("openSession"), (Lines{"HINT files 0", "HINT tracks 0", "OK "}))
        << signal;
    const std::vector<std::string> names = spoolNames(root);
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0].rfind(":unknown-0001", 0), 0u) << names[0];
    EXPECT_NE(names[0], left);
    EXPECT_EQ(names[1], "bob-disc");
  }
}

// A project is recorded over many commands. Writing it in place left the old project
// truncated whenever the daemon died during a new recording; now the old one stays
// whole until the new one ends, and a recording under way is no project in the list.
TEST(SpoolHardening, AProjectBeingRecordedReplacesTheOldOneOnlyWhenItEnds) {
  PrivateRoot root;
  addAccount(root, "carol", "pw");
  {
    RunningDaemon daemon(root);
    auto client = connect(daemon, "carol", "pw");
    ASSERT_EQ(client->command("saveProject p"), Lines{"OK "});
    ASSERT_EQ(client->command("add one"), Lines{"OK "});
    ASSERT_EQ(client->command("add two"), Lines{"OK "});
    ASSERT_EQ(client->command("noop"), Lines{"OK "});  // ends the recording

    ASSERT_EQ(client->command("saveProject p"), Lines{"OK "});
    ASSERT_EQ(client->command("add three"), Lines{"OK "});
    auto other = connect(daemon, "carol", "pw");
    const Lines listed = other->command("listProjects");
    ASSERT_EQ(listed.size(), 2u) << ::testing::PrintToString(listed);
    EXPECT_EQ(listed[0].rfind("HINT p 0 0 0 ", 0), 0u) << listed[0];
    EXPECT_EQ(other->command("loadProject p"), (Lines{"HINT add one", "HINT add two", "OK "}));
    daemon.stop(SIGKILL);
  }
  RunningDaemon restarted(root);
  auto client = connect(restarted, "carol", "pw");
  EXPECT_EQ(client->command("loadProject p"), (Lines{"HINT add one", "HINT add two", "OK "}));
  EXPECT_EQ(client->command("listProjects").size(), 2u);
  // A recording that ends normally replaces it.
  ASSERT_EQ(client->command("saveProject p"), Lines{"OK "});
  ASSERT_EQ(client->command("add four"), Lines{"OK "});
  EXPECT_EQ(client->command("loadProject p"), (Lines{"HINT add four", "OK "}));
}

// Connections uploading at once write at once; together they must still stay within
// the spool's limit, and a refused upload leaves its connection in step.
TEST(SpoolHardening, ParallelUploadsStayWithinTheSpoolLimit) {
  PrivateRoot root;
  RunningDaemon daemon(root, {"maxMBytesPerSession = 2", "maxMBytesInSpoolDir = 4",
                              "reservedMBytes = 0", "maxOpenSessions = 4"});
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(connect(daemon));
    ASSERT_EQ(clients.back()->command("newSession"), Lines{"OK "});
  }
  const std::string bytes(1536 * 1024, 'u');
  std::vector<Lines> replies(clients.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = putFile(*clients[i], "f", bytes); });
  }
  for (std::thread& t : threads) t.join();
  int stored = 0;
  for (const Lines& reply : replies) {
    if (reply == Lines{"OK file stored"}) {
      ++stored;
    } else {
      EXPECT_EQ(reply, Lines{"ERR out of disk space"});
    }
  }
  // At most two fit into 4 MB; which ones, and whether more are cut off where the room
  // ends, depends on how the uploads interleave.
  EXPECT_LE(stored, 2);
  long long kb = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root.spoolDir())) {
    if (entry.is_regular_file() && entry.path().filename() != "DIDuvuvir.info") {
      kb += static_cast<long long>((entry.file_size() + 1023) / 1024);
    }
  }
  EXPECT_LE(kb, 4096);
  // A refused write is at most one read's worth (1 MiB): the room is used up to that.
  EXPECT_GT(kb, 4096 - 1024);
  for (auto& client : clients) EXPECT_EQ(client->command("noop"), Lines{"OK "});
}

}  // namespace
}  // namespace diduvuvir
