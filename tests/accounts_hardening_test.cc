// Hostile clients against the real daemon over real sockets: account creation with
// addresses the real mail program would turn into a command or a file and with hidden
// IDs, password tails in the line store, and forged lines in the activity logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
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

// The environment that makes the real mail program hand every message it sends to a
// recorder (root/mta, which appends its arguments and the message to root/mta.out)
// instead of a mail transfer agent, and keep no dead letter in the run user's home.
std::map<std::string, std::string> realMailEnvironment(const PrivateRoot& root) {
  int status = -1;
  const std::string version = testing::run({"mail", "--version"}, &status);
  EXPECT_EQ(status, 0) << "no mail program: scripts/setup installs mailutils";
  EXPECT_NE(version.find("GNU Mailutils"), std::string::npos) << version;
  const std::string recorder = root.dir() + "/mta";
  testing::writeFile(recorder, "#!/bin/sh\necho \"args: $*\" >> '" + root.dir() +
                                   "/mta.out'\ncat >> '" + root.dir() + "/mta.out'\n");
  fs::permissions(recorder, fs::perms::owner_all);
  testing::writeFile(root.dir() + "/mailrc",
                     "set nosave\nset sendmail=sendmail://" + recorder + "\n");
  return {{"MAILRC", root.dir() + "/mailrc"}};
}

std::string accountsFile(const PrivateRoot& root) {
  return testing::readFile(root.configDir() + "/accounts");
}

TEST(AccountsHardening, NewAccountRefusesAddressesTheMailProgramWouldRunOrWrite) {
  PrivateRoot root;
  RunningDaemon daemon(root, {}, realMailEnvironment(root));
  LineClient client(daemon.port());
  client.greet();
  ASSERT_EQ(client.command("setProtocol 4"), Lines{"OK "});

  // The real mail program pipes the message into the command after a '|' and appends
  // it to the file named by a '/'.
  const std::string ran = root.dir() + "/ran";
  const std::string written = root.dir() + "/written";
  const Lines refused = {"|touch%20" + ran,
                         written,
                         "|touch%20" + ran + "@example.org",
                         "-t@example.org",
                         ".eve@example.org",
                         "eve",
                         "eve@",
                         "@example.org",
                         "eve@a@example.org"};
  for (const std::string& address : refused) {
    EXPECT_EQ(client.command("newAccount eve " + address), Lines{"ERR invalid e-mail address"})
        << address;
  }
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(fs::exists(written));
  EXPECT_EQ(accountsFile(root), "");
  EXPECT_FALSE(fs::exists(root.dir() + "/mta.out")) << "no mail was sent";

  // A plain address goes through the same real program.
  EXPECT_EQ(client.command("newAccount eve eve.b+cd@example.org"), Lines{"OK added"});
  const std::string mail = testing::readFile(root.dir() + "/mta.out");
  EXPECT_NE(mail.find("To: <eve.b+cd@example.org>"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: Zelvar Account"), std::string::npos) << mail;
  EXPECT_NE(mail.find("User: eve, Password: "), std::string::npos) << mail;
  EXPECT_EQ(accountsFile(root).rfind("eve:", 0), 0u);
}

// The user "." would own the directory of every user's projects.
TEST(AccountsHardening, NewAccountRefusesIDsStartingWithADot) {
  PrivateRoot root;
  RunningDaemon daemon(root, {}, realMailEnvironment(root));
  LineClient client(daemon.port());
  client.greet();
  for (const char* id : {".", ".hidden", ".a.b"}) {
    EXPECT_EQ(client.command(std::string("newAccount ") + id + " dot@example.org"),
              Lines{"ERR invalid user name"})
        << id;
  }
  EXPECT_EQ(accountsFile(root), "");
  EXPECT_FALSE(fs::exists(root.dir() + "/mta.out")) << "no mail was sent";
  EXPECT_EQ(client.command("newAccount a.b dot@example.org"), Lines{"OK added"});
}

// The files of the line store in `root`, by name.
std::vector<fs::path> lineStoreFiles(const PrivateRoot& root) {
  std::vector<fs::path> files;
  const fs::path dir = root.logDir() + "/lineStr";
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// An unknown command is kept as it was sent, and nothing of the longer line before it.
TEST(AccountsHardening, LineStoreKeepsNoTailOfAnEarlierLine) {
  PrivateRoot root;
  RunningDaemon daemon(root);
  LineClient client(daemon.port());
  client.greet();
  EXPECT_EQ(client.command("login alice secretpassword-of-some-length"),
            Lines{"OK LOGIN completed"});
  EXPECT_EQ(client.command("xy"), Lines{"ERR unknown command"});
  const std::vector<fs::path> files = lineStoreFiles(root);
  ASSERT_EQ(files.size(), 1u) << daemon.output();
  const std::string saved = testing::readFile(files[0].string());
  EXPECT_EQ(saved.find("secret"), std::string::npos);
  EXPECT_EQ(saved.size(), 1024u);
  EXPECT_EQ(saved.substr(0, 2), "xy");
  EXPECT_EQ(saved.find_first_not_of('\0', 2), std::string::npos) << "zeros after the line";
}

// Each unknown command is kept in a file of its own, but one connection cannot fill the
// disk with them: after its first 100 only the log line remains.
TEST(AccountsHardening, LineStoreKeepsAtMostAHundredFilesPerConnection) {
  PrivateRoot root;
  RunningDaemon daemon(root);
  LineClient client(daemon.port());
  client.greet();
  for (int i = 0; i < 103; ++i) {
    ASSERT_EQ(client.command("frobnicate" + std::to_string(i)), Lines{"ERR unknown command"});
  }
  std::vector<fs::path> files = lineStoreFiles(root);
  ASSERT_EQ(files.size(), 100u);
  EXPECT_STREQ(testing::readFile(files.back().string()).c_str(), "frobnicate99");

  LineClient other(daemon.port());
  other.greet();
  EXPECT_EQ(other.command("frobnicate"), Lines{"ERR unknown command"});
  EXPECT_EQ(lineStoreFiles(root).size(), 101u) << "the limit is per connection";
}

// At protocol 4 a client can send any byte in an argument. The connects log (like the
// sessions log, which the status history reads back) holds one line per connection.
TEST(AccountsHardening, ClientTextsForgeNoLinesInTheConnectsLog) {
  PrivateRoot root;
  RunningDaemon daemon(root);
  {
    LineClient client(daemon.port());
    client.greet();
    EXPECT_EQ(client.command("setProtocol 4"), Lines{"OK "});
    EXPECT_EQ(client.command("system Linux%0A20991231%2000:00:00%20forged"), Lines{"OK "});
    EXPECT_EQ(client.command("user a%0Afake%0D line%09x%1B"), Lines{"OK "});
    EXPECT_EQ(client.command("quit"), Lines{"OK "});
    EXPECT_TRUE(client.closedByServer());
  }
  // The line is written when the connection's handler has gone.
  const std::string path = root.logDir() + "/connects";
  std::string log;
  for (int i = 0; i < 500 && log.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = testing::readFile(path);
  }
  ASSERT_FALSE(log.empty()) << daemon.output();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(log.back(), '\n');
  EXPECT_EQ(log.find_first_of("\r\t\x1b"), std::string::npos) << log;
  EXPECT_NE(log.find("Linux_20991231 00:00:00 forged-a_fake_-line_x_"), std::string::npos) << log;
}

}  // namespace
}  // namespace diduvuvir
