// Tests of the account commands: login against the accounts file, changing a password,
// the gate for anonymous clients, and new accounts whose password goes out by mail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/accounts.h"
#include "protocol/server_test_fixture.h"

namespace diduvuvir::servertest {
namespace {

// ---- Accounts ----

TEST_F(ServerTest, LoginAgainstTheAccountsFile) {
  // A record is name, password hash and mail address, split by colons. anna comes second, so the
  // lookup has to go past the first line.
  writeFile(dir_ / "accounts", "other:" + passwordHash("x").str() +
                                   ":\nanna:" + passwordHash("secret1").str() + ":\n");
  Client client;
  client.greetingReply();
  EXPECT_EQ(client.command("user 1 anna"), "OK ");
  // At protocol 1 the reply reports success but the session stays anonymous, as the refused
  // changePassword shows.
  EXPECT_EQ(client.command("login anna secret1"), "OK LOGIN completed");  // protocol 1
  EXPECT_EQ(client.command("changePassword new"), "ERR Not logged in.");
  EXPECT_EQ(client.command("setProtocol 3"), "OK ");
  // At protocol 3 the password counts. A refused login does not end the session, so the correct
  // one still works afterwards.
  EXPECT_EQ(client.command("login anna wrong"), "ERR Invalid password.");
  EXPECT_EQ(client.command("login nobody secret1"), "ERR Unknown user.");
  EXPECT_EQ(client.command("login anna"), "ERR error in command");
  EXPECT_EQ(client.command("login anna secret1"), "OK LOGIN completed");
  client.closeSending();
  const Outcome& o = client.finish();
  EXPECT_TRUE(o.loggedIn);
  EXPECT_EQ(o.user, "anna");
  const std::string log = logText();
  // Finding the masked line proves that logins are logged at all; the search for "secret1" alone
  // would also pass on an empty log.
  EXPECT_NE(log.find("login anna xxxx"), std::string::npos);
  EXPECT_EQ(log.find("secret1"), std::string::npos) << "a password reached the log";
}

TEST_F(ServerTest, ChangePassword) {
  writeFile(dir_ / "accounts", "anna:" + passwordHash("old").str() + ":anna@example.org\n");
  {
    Client client;
    client.greetingReply();
    EXPECT_EQ(client.command("setProtocol 3"), "OK ");
    EXPECT_EQ(client.command("login anna old"), "OK LOGIN completed");
    EXPECT_EQ(client.command("changePassword"), "ERR error in command");
    EXPECT_EQ(client.command("changePassword brandnew"), "OK ");
  }
  // Comparing the whole file shows that only the hash changed. This relies on passwordHash giving
  // the same text for the same password on each call.
  EXPECT_EQ(readFile(dir_ / "accounts"),
            "anna:" + passwordHash("brandnew").str() + ":anna@example.org\n");
  EXPECT_EQ(logText().find("brandnew"), std::string::npos);
  EXPECT_NE(logText().find("changePassword xxxx"), std::string::npos);
}

TEST_F(ServerTest, AnonymousGate) {
  set("anonymousUse", "off");
  writeFile(dir_ / "accounts", "anna:" + passwordHash("pw").str() + ":\n");
  Client client;
  client.greetingReply();
  // The gate answers before the command is looked up: an unknown word and an empty line get the
  // same refusal as noop. Even quit is refused, so the session goes on.
  for (const char* refused : {"noop", "setCopies 1", "quit", "frobnicate", ""}) {
    EXPECT_EQ(client.command(refused), "ERR Anonymous use is not permitted.") << refused;
  }
  // These work without a login, and CLIENT shows that upper case is accepted. setProtocol 3 has to
  // precede the login below, which would not take effect at protocol 1.
  for (const char* served : {"CLIENT", "system s", "user u n", "vm", "setProtocol 3"}) {
    EXPECT_EQ(client.command(served), "OK ") << served;
  }
  EXPECT_EQ(client.command("login anna pw"), "OK LOGIN completed");
  EXPECT_EQ(client.command("noop"), "OK ");
}

// Puts its own directory at the front of PATH, so that a `mail` looked up there is the script from
// fakeMail. Call fakeMail before sending newAccount.
class NewAccountTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
  }
  // PATH belongs to the whole process; unless it is put back, later tests would search a deleted
  // directory.
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(bin_);
    ServerTest::TearDown();
  }
  // A `mail` program that keeps its arguments and input and exits with `status`.
  void fakeMail(int status) {
    writeFile(bin_ / "mail", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" +
                                 (dir_ / "mail.args").string() + "\"\ncat > \"" +
                                 (dir_ / "mail.body").string() + "\"\nexit " +
                                 std::to_string(status) + "\n");
    // The script needs the execute bit to be started as a program.
    fs::permissions(bin_ / "mail", fs::perms::owner_all);
  }
  fs::path bin_;
  std::string oldPath_;
};

TEST_F(NewAccountTest, MailedAccountIsAdded) {
  fakeMail(0);
  Client client;
  client.greetingReply();
  EXPECT_EQ(client.command("newAccount bob bob@example.org"), "OK added");
  const std::string accounts = readFile(dir_ / "accounts");
  ASSERT_TRUE(accounts.starts_with("bob:")) << accounts;
  EXPECT_TRUE(accounts.ends_with(":bob@example.org\n")) << accounts;
  const std::string body = readFile(dir_ / "mail.body");
  EXPECT_TRUE(body.starts_with("User: bob, Password: ")) << body;
  EXPECT_NE(readFile(dir_ / "mail.args").find("bob@example.org"), std::string::npos);
  // "User: bob, Password: " has 6 + 3 + 12 = 21 characters, so the password is the 8 characters
  // from index 21. Its hash must match the stored one.
  const std::string password = body.substr(21, 8);
  EXPECT_EQ(accounts, "bob:" + passwordHash(password).str() + ":bob@example.org\n");
}

TEST_F(NewAccountTest, FailedMailRemovesTheAccountAndRefusals) {
  fakeMail(1);
  Client client;
  client.greetingReply();
  EXPECT_EQ(client.command("newAccount carol carol@example.org"),
            "ERR Sending an eMail to carol@example.org failed.");
  EXPECT_EQ(readFile(dir_ / "accounts"), "");
  // The fake mail still exits with 1, so these different messages show that the refusal comes
  // before any mail is tried.
  EXPECT_EQ(client.command("newAccount archive a@b"), "ERR reserved user name");
  EXPECT_EQ(client.command("newAccount my-name a@b"), "ERR invalid user name");
  EXPECT_EQ(client.command("newAccount carol"), "ERR error in command");
  set("managedAccounts", "on");
  // The setting changes while the session is open, so the command must consult it when it runs.
  EXPECT_EQ(client.command("newAccount dave d@e"), "ERR Ask the admin for an account!");
}

}  // namespace
}  // namespace diduvuvir::servertest
