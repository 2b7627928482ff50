// The installed daemon in a private root, over real sockets: the greeting and the
// decision between web and command clients, admission, the line protocol, logins, the
// password tools and the signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <latch>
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
using Lines = std::vector<std::string>;

// Each test builds a PrivateRoot, starts a RunningDaemon on it and talks to its port through one
// or more LineClients, comparing whole replies as lists of lines. The declaration order matters,
// because locals are destroyed in reverse: the client goes first, then the daemon, then the
// directory both depend on. A client takes the greeting before its first command, so that later
// replies line up with their commands. The password tools and the daemon meet in the root's
// configuration directory, where the accounts file is kept, and what the daemon logged is checked
// through its output or its log file.
Lines defaultGreeting(const PrivateRoot& root) {
  return {"INFO DIDuvuvir Pro 2.6.7",
          "HINT anonymousUse",
          "HINT audioCDSupport",
          "HINT copySupport",
          "HINT defaultSpeed 8 4 4",
          "HINT maxCopies 10",
          "HINT maxSpeed 8",
          "HINT maxMBTransferPerProject 800",
          "HINT saveImageAs",
          "HINT writeProtection",
          "INFO Welcome to DIDuvuvir.",
          "INFO ",
          "INFO This is the contents of " + root.configDir() + "/greeting.",
          "OK connected"};
}

// Runs a password tool (the daemon binary under another name) in `root` with `input` on
// its standard input; returns its output and sets `status`.
std::string passwordTool(const PrivateRoot& root, const std::string& name,
                         const std::vector<std::string>& args, const std::string& input,
                         int* status) {
  const std::string tool = root.dir() + "/sbin/" + name;
  fs::create_directories(root.dir() + "/sbin");
  // The link is made once per root, so a test may call the same tool again, as the password tool
  // test does with ZLVuseradd.
  if (!fs::exists(tool)) fs::create_symlink(testing::daemonBinary(), tool);
  const std::string inputFile = root.dir() + "/tool-input";
  testing::writeFile(inputFile, input);
  // The word after the script becomes $0 and the rest become $@, so each argument reaches the tool
  // unsplit; for alice the shell runs ZLVuseradd with the single argument alice. Only the input
  // file's path is pasted into the script text, so the root's path must hold no blanks or shell
  // characters. With exec the tool replaces the shell, and the status is the tool's own.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + inputFile, tool};
  argv.insert(argv.end(), args.begin(), args.end());
  root.exportEnvironment();
  return testing::run(argv, status);
}

TEST(Daemon, GreetsAtOnceAfterTheMethodWord) {
  PrivateRoot root;
  RunningDaemon daemon(root);
  LineClient client(daemon.port());
  EXPECT_EQ(client.greet(), defaultGreeting(root)) << daemon.output();
  EXPECT_EQ(client.command("noop"), Lines{"OK "});
  // The method word is matched ignoring its case.
  LineClient lower(daemon.port());
  lower.send("zodi");
  EXPECT_EQ(lower.readReply(), defaultGreeting(root)) << daemon.output();
  EXPECT_EQ(client.command("quit"), Lines{"OK "});
  EXPECT_TRUE(client.closedByServer());
}

TEST(Daemon, SilentClientIsGreetedAfterTheDecisionTime) {
  PrivateRoot root;
  RunningDaemon daemon(root);
  LineClient client(daemon.port());
  // Nothing comes while the server waits to see whether a web client speaks first.
  EXPECT_THROW(client.readLine(5000), std::runtime_error);
  // With the five silent seconds before it, this limit puts the greeting roughly between 5 and 20
  // seconds after connecting.
  EXPECT_EQ(client.readReply(15000), defaultGreeting(root));
}

TEST(Daemon, WebClientGetsAnAnswerAtOnce) {
  PrivateRoot root;
  RunningDaemon daemon(root);
  LineClient client(daemon.port());
  client.sendRaw("GET /index.html HTTP/1.0\r\n\r\n");
  // rfind with position 0 is a prefix test, so whichever status code follows is accepted. The
  // silent client above hears nothing for 5 seconds, so an answer within that time shows that the
  // request itself ended the wait.
  EXPECT_EQ(client.readUntilClosed(5000).rfind("HTTP/1.0 ", 0), 0u);
}

TEST(Daemon, ConnectionLimit) {
  PrivateRoot root;
  RunningDaemon daemon(root, {"maxOpenConnections = 2"});
  // Held by pointer so that this connection can be dropped in mid-test while the second one keeps
  // its place.
  auto first = std::make_unique<LineClient>(daemon.port());
  LineClient second(daemon.port());
  EXPECT_EQ(first->greet().back(), "OK connected");
  EXPECT_EQ(second.greet().back(), "OK connected");
  LineClient third(daemon.port());
  // The refusal takes the place of the closing OK line of the greeting, which is why only the last
  // line is compared.
  EXPECT_EQ(third.greet().back(), "ERR 2 users (the maximum) are already connected");
  EXPECT_TRUE(third.closedByServer());

  first->command("quit");
  EXPECT_TRUE(first->closedByServer());
  first.reset();
  // The first handler has gone once its connection is closed; a newcomer fits again.
  std::string admitted;
  // Up to 50 tries with pauses of 100 ms allow about 5 seconds for the place to become free. A
  // refused client is destroyed at the end of its round, and the last refusal stays in the
  // variable to be shown if no try succeeds.
  for (int attempt = 0; attempt < 50 && admitted != "OK connected"; ++attempt) {
    LineClient next(daemon.port());
    admitted = next.greet().back();
    if (admitted != "OK connected") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(admitted, "OK connected");
}

// Clients that arrive together: the ones refused must not hold a place while their
// refusal is under way, or a burst at the limit locks out clients that fit.
TEST(Daemon, BurstAtTheLimitAdmitsExactlyTheLimit) {
  PrivateRoot root;
  constexpr int kLimit = 10;
  RunningDaemon daemon(root, {"maxOpenConnections = " + std::to_string(kLimit)});
  for (int round = 0; round < 4; ++round) {
    constexpr int kClients = 2 * kLimit;
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < kClients; ++i)
      clients.push_back(std::make_unique<LineClient>(daemon.port()));
    std::vector<std::string> last(kClients);
    std::latch start(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        try {
          last[i] = clients[i]->greet().back();
        } catch (const std::exception& e) {
          last[i] = e.what();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    int admitted = 0;
    for (const std::string& reply : last) {
      if (reply == "OK connected") {
        ++admitted;
      } else {
        EXPECT_EQ(reply, "ERR 10 users (the maximum) are already connected");
      }
    }
    EXPECT_EQ(admitted, kLimit) << "round " << round;
    // Everybody leaves; a handler is gone by the time its connection is closed, so the
    // next round finds every place free.
    for (int i = 0; i < kClients; ++i) {
      if (last[i] == "OK connected") {
        EXPECT_EQ(clients[i]->command("quit").back(), "OK ");
      }
      EXPECT_TRUE(clients[i]->closedByServer());
    }
  }
}

TEST(Daemon, LineProtocol) {
  PrivateRoot root;
  RunningDaemon daemon(root);
  LineClient client(daemon.port());
  client.greet();
  // Sent raw to end the line with carriage return and newline; the carriage return must not become
  // part of the command word.
  client.sendRaw("noop\r\n");
  EXPECT_EQ(client.readReply(), Lines{"OK "});
  EXPECT_EQ(client.command("NOOP"), Lines{"OK "});
  EXPECT_EQ(client.command("nosuchcommand"), Lines{"ERR unknown command"});
  // Outside a wait "cancel" is answered by nothing; the next command's reply follows.
  client.send("cancel");
  EXPECT_EQ(client.command("noop"), Lines{"OK "});
  EXPECT_EQ(client.command("setCopies 0"), Lines{"ERR missing or invalid argument"});
  EXPECT_EQ(client.command("setVolumeID"), Lines{"ERR setVolumeID <ID>"});
  EXPECT_EQ(client.command("setProtocol 4"), Lines{"OK "});
  EXPECT_EQ(client.command("setVolumeID My%20Disc"), Lines{"OK "});
  EXPECT_EQ(client.command("system Linux 6.1"), Lines{"OK "});
  EXPECT_EQ(client.command("user noID alice"), Lines{"OK "});
  // The user command just before only names a user and does not count as a login.
  EXPECT_EQ(client.command("changePassword secret"), Lines{"ERR Not logged in."});
  // The tab is the control character here. This has to be the last command, since the server
  // closes the connection after it.
  EXPECT_EQ(client.command("no\top"), Lines{"ERR command contains control-characters"});
  EXPECT_TRUE(client.closedByServer());
}

TEST(Daemon, LoginWithAnAccountMadeByTheTool) {
  PrivateRoot root;
  int status = -1;
  std::string out = passwordTool(root, "ZLVuseradd", {"alice"}, "secret\n", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "Enter password for alice: ");
  const std::string accounts = testing::readFile(root.configDir() + "/accounts");
  // One line of 6 + 11 + 2 = 19 bytes is expected. The check is fatal because the next one
  // subtracts 2 from the size, which would wrap around on an empty file.
  ASSERT_EQ(accounts.size(), std::string("alice:").size() + 11 + 2) << accounts;
  EXPECT_EQ(accounts.substr(accounts.size() - 2), ":\n");

  RunningDaemon daemon(root, {"anonymousUse = off", "logLevel = 2"});
  LineClient client(daemon.port());
  client.greet();
  EXPECT_EQ(client.command("noop"), Lines{"ERR Anonymous use is not permitted."});
  // The protocol can be set before logging in even though anonymous use is off, while noop is
  // refused.
  EXPECT_EQ(client.command("setProtocol 3"), Lines{"OK "});
  // A failed login leaves the connection open, so the same client can try again.
  EXPECT_EQ(client.command("login alice wrong"), Lines{"ERR Invalid password."});
  EXPECT_EQ(client.command("login bob secret"), Lines{"ERR Unknown user."});
  EXPECT_EQ(client.command("login alice secret"), Lines{"OK LOGIN completed"});
  EXPECT_EQ(client.command("noop"), Lines{"OK "});
  EXPECT_EQ(client.command("changePassword other"), Lines{"OK "});
  // A second connection shows that the changed password holds beyond the session that changed it,
  // without restarting the daemon.
  LineClient again(daemon.port());
  again.greet();
  again.command("setProtocol 3");
  EXPECT_EQ(again.command("login alice secret"), Lines{"ERR Invalid password."});
  EXPECT_EQ(again.command("login alice other"), Lines{"OK LOGIN completed"});
  // The password never reaches the log.
  EXPECT_EQ(daemon.output().find("secret"), std::string::npos);
  // This shows that the login was logged with its password masked, so the search above did not
  // pass merely because logins are not logged.
  EXPECT_NE(daemon.output().find("login alice xxxx"), std::string::npos) << daemon.output();
}

#ifdef DIDUVUVIR_PAM_WRAPPER
TEST(Daemon, LoginThroughPAM) {
  PrivateRoot root;
  const std::string services = root.dir() + "/pam.d";
  fs::create_directories(services);
  // The fields are user, password and service. The service must match the name of the file written
  // next, and the password holds a blank to exercise the escaping below.
  testing::writeFile(root.dir() + "/passdb", "frank:pam secret:diduvuvir\n");
  testing::writeFile(services + "/diduvuvir", std::string("auth required ") + DIDUVUVIR_PAM_MATRIX +
                                                  " passdb=" + root.dir() + "/passdb\n");
  RunningDaemon daemon(root, {"PAM = on", "anonymousUse = off"},
                       {{"PAM_WRAPPER", "1"},
                        {"PAM_WRAPPER_SERVICE_DIR", services},
                        {"LD_PRELOAD", DIDUVUVIR_PAM_WRAPPER},
                        // The sanitizer runtime refuses a preload before it and deep binding.
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                        {"PAM_WRAPPER_DISABLE_DEEPBIND", "1"},
                        {"UID_WRAPPER_DISABLE_DEEPBIND", "1"}});
  LineClient client(daemon.port());
  client.greet();
  client.command("setProtocol 3");
  EXPECT_EQ(client.command("login frank wrong"), Lines{"ERR Could not authenticate with PAM"});
  // After the failed login the client still counts as anonymous.
  EXPECT_EQ(client.command("noop"), Lines{"ERR Anonymous use is not permitted."});
  // A blank inside an argument travels as a backslash and an underscore.
  EXPECT_EQ(client.command("login frank pam\\_secret"), Lines{"OK LOGIN completed"});
  EXPECT_EQ(client.command("noop"), Lines{"OK "});
}
#endif

TEST(Daemon, PasswordTools) {
  PrivateRoot root;
  int status = -1;
  std::string out = passwordTool(root, "ZLVuseradd", {}, "", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "Usage: " + root.dir() + "/sbin/ZLVuseradd <userid>\n");

  passwordTool(root, "ZLVuseradd", {"carol"}, "1234567890123456789XYZ\n", &status);
  EXPECT_EQ(status, 0);
  // The existing account is refused instead of being overwritten; changing its password is left to
  // ZLVpasswd below.
  out = passwordTool(root, "ZLVuseradd", {"carol"}, "x\n", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "Enter password for carol: ID already in use.\n");
  out = passwordTool(root, "ZLVpasswd", {"carol"}, "newpass\n", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "Enter new password for carol: ");

  RunningDaemon daemon(root);
  LineClient client(daemon.port());
  client.greet();
  client.command("setProtocol 3");
  EXPECT_EQ(client.command("login carol newpass"), Lines{"OK LOGIN completed"});
}

TEST(Daemon, NewAccountMailsThePassword) {
  PrivateRoot root;
  const std::string mailDir = root.dir() + "/mailbin";
  fs::create_directories(mailDir);
  testing::writeFile(mailDir + "/mail",
                     "#!/bin/sh\n"
                     "case \"$*\" in *fail@*) exit 1;; esac\n"
                     "echo \"$@\" > " +
                         root.dir() +
                         "/mail.args\n"
                         "cat > " +
                         root.dir() + "/mail.body\n");
  fs::permissions(mailDir + "/mail", fs::perms::owner_all);
  // The script's directory comes first in the path so that it is found before a system mail
  // program; the other directories supply cat.
  RunningDaemon daemon(root, {}, {{"PATH", mailDir + ":/usr/bin:/bin"}});
  LineClient client(daemon.port());
  client.greet();
  EXPECT_EQ(client.command("newAccount archive a@example.org"), Lines{"ERR reserved user name"});
  EXPECT_EQ(client.command("newAccount my-name a@example.org"), Lines{"ERR invalid user name"});
  EXPECT_EQ(client.command("newAccount dave dave@example.org"), Lines{"OK added"});
  const std::string body = testing::readFile(root.dir() + "/mail.body");
  EXPECT_EQ(body.rfind("User: dave, Password: ", 0), 0u) << body;
  EXPECT_NE(testing::readFile(root.dir() + "/mail.args").find("dave@example.org"),
            std::string::npos);
  // The prefix is 22 characters long, so the password is taken from the 8 characters at offsets 22
  // to 29.
  const std::string password = body.substr(std::string("User: dave, Password: ").size(), 8);
  client.command("setProtocol 3");
  EXPECT_EQ(client.command("login dave " + password), Lines{"OK LOGIN completed"});

  EXPECT_EQ(client.command("newAccount erin fail@example.org"),
            Lines{"ERR Sending an eMail to fail@example.org failed."});
  // When the mail cannot be sent, no account may remain.
  EXPECT_EQ(testing::readFile(root.configDir() + "/accounts").find("erin"), std::string::npos);
}

TEST(Daemon, HangupReopensTheLog) {
  PrivateRoot root;
  RunningDaemon daemon(root, {"logLevel = 2"}, {}, /*toStdout=*/false);
  const std::string log = root.logDir() + "/log";
  // Waits up to 10 seconds for the start-up line. SIGHUP ends a process that has no handler for
  // it, so the signal must not be sent too early.
  for (int i = 0;
       i < 500 && testing::readFile(log).find("Config::reload() started") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(log));
  // Renaming does not disturb a file that is already open: the daemon goes on writing to the old
  // one until it reopens the log by name.
  fs::rename(log, log + ".old");
  kill(daemon.pid(), SIGHUP);
  // The signal is handled asynchronously, so the new file is given up to 4 seconds to appear.
  for (int i = 0; i < 200 && !fs::exists(log); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The hang-up line itself goes to the old file; the next line to the new one.
  LineClient client(daemon.port());
  client.greet();
  client.command("quit");
  EXPECT_TRUE(client.closedByServer());
  for (int i = 0; i < 200 && testing::readFile(log).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(testing::readFile(log + ".old").find("sigHupHandler: reopening the log file"),
            std::string::npos);
  // The connection made above gives the daemon something to log after the reopening.
  EXPECT_NE(testing::readFile(log).find("Server::Server started"), std::string::npos);
}

TEST(Daemon, TerminateEndsTheProcessWithStatusZero) {
  PrivateRoot root;
  RunningDaemon daemon(root);
  LineClient client(daemon.port());
  client.greet();
  // The client is still connected here, so an open connection must not hold up the termination.
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_NE(daemon.output().find("sigTermHandler: preparing for termination"), std::string::npos);
  EXPECT_TRUE(client.closedByServer());
}

}  // namespace
}  // namespace diduvuvir
