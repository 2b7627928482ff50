#include "config/accounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/unique_handle.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The message of the Exception that `f` throws, or "no exception".
template <typename F>
std::string thrown(F f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "no exception";
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("accounts_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "accounts";
    writeFile(file_, "");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path file_;
};

TEST(PasswordHashTest, IsTraditionalDESWithoutTheSalt) {
  // Reference values of the classic DES crypt with the salt "Qv".
  EXPECT_EQ(passwordHash("secret"), "1pnALi4gL5o");
  EXPECT_EQ(passwordHash("x"), "6Bn/4AFD1QE");
  // Only the first eight characters count.
  EXPECT_EQ(passwordHash("abcdefgh"), passwordHash("abcdefghIJKL"));
  EXPECT_NE(passwordHash("abcdefgh"), passwordHash("abcdefgX"));
}

TEST_F(AccountsTest, AddWritesTheLineAndRefusesADuplicate) {
  Accounts accounts(file_.string());
  accounts.add("a", passwordHash("x"), "");
  accounts.add("b:c", passwordHash("y"), "b@example.org");
  const std::string written = "a:6Bn/4AFD1QE:\nb_c:" + passwordHash("y").str() + ":b@example.org\n";
  EXPECT_EQ(readFile(file_), written);
  EXPECT_EQ(thrown([&] { accounts.add("a", passwordHash("z"), "other"); }), "ID already in use.");
  // The ID with ':' is found under its stored form.
  EXPECT_EQ(thrown([&] { accounts.add("b_c", "h", ""); }), "ID already in use.");
  // A line feed cannot forge a second line.
  accounts.add("e\nroot", "h", "m\nroot:h:");
  EXPECT_EQ(readFile(file_), written + "e_root:h:m_root_h_\n");
}

TEST_F(AccountsTest, AddStartsANewLineAfterAHandEditedLastLine) {
  writeFile(file_, "a:" + passwordHash("x").str() + ":");
  Accounts accounts(file_.string());
  accounts.add("b", passwordHash("y"), "");
  EXPECT_EQ(readFile(file_),
            "a:" + passwordHash("x").str() + ":\nb:" + passwordHash("y").str() + ":\n");
  accounts.check("a", passwordHash("x"));
  accounts.check("b", passwordHash("y"));
}

TEST_F(AccountsTest, CheckFindsTheLineWhereverItStands) {
  writeFile(file_,
            "broken line\n"
            ":nohash:\n"
            "noid::x\n"
            "one:colon\n"
            "b:" +
                passwordHash("bb").str() +
                ":b@example.org\n"
                "a:" +
                passwordHash("x").str() +
                ":\n"
                "a:" +
                passwordHash("second").str() +
                ":\n"
                "last:" +
                passwordHash("end").str() + ":no line feed");
  Accounts accounts(file_.string());
  struct Case {
    const char* id;
    const char* password;
    const char* result;
  } cases[] = {
      {"a", "x", "no exception"},           {"a", "xy", "Invalid password."},
      {"a", "second", "Invalid password."},  // the first line of the ID counts
      {"b", "bb", "no exception"},          {"last", "end", "no exception"},
      {"A", "x", "Unknown user."},  // exact comparison
      {"noid", "", "Unknown user."},        {"one", "colon", "Unknown user."},
      {"nobody", "x", "Unknown user."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thrown([&] { accounts.check(c.id, passwordHash(c.password)); }), c.result)
        << c.id << " / " << c.password;
  }

  String hash;
  String third;
  accounts.getByID("last", hash, third);
  EXPECT_EQ(third, "no line feed");
  accounts.getByID("last", hash, third, 20);
  EXPECT_EQ(hash, passwordHash("end"));
  accounts.getByID("b", hash, third, 20);
  EXPECT_EQ(third, "b@example.org");
  EXPECT_EQ(thrown([&] { accounts.getByID("a", hash, third, 19); }),
            "Accounts::getByID: size = 19.");
}

TEST_F(AccountsTest, ChangePasswordAndRemoveTouchOnlyTheLinesOfTheID) {
  const std::string others =
      "ab:" + passwordHash("p").str() + ":\n" + "xa:" + passwordHash("q").str() + ":\n";
  writeFile(file_, "a:" + passwordHash("old").str() + ":a@example.org\n" + others +
                       "a:" + passwordHash("dup").str() + ":\n");
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
  Accounts accounts(file_.string());

  accounts.changePassword("a", passwordHash("new"));
  // Every line of the ID takes the third field of the first one.
  const std::string changed = "a:" + passwordHash("new").str() + ":a@example.org\n";
  EXPECT_EQ(readFile(file_), changed + others + changed);
  accounts.check("a", passwordHash("new"));
  // The rewrite keeps the file's mode.
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  accounts.changePassword("nobody", passwordHash("z"));  // not an error, no change
  EXPECT_EQ(readFile(file_), changed + others + changed);

  accounts.remove("a");
  EXPECT_EQ(readFile(file_), others);
  accounts.remove("xa");
  accounts.remove("nobody");
  EXPECT_EQ(readFile(file_), "ab:" + passwordHash("p").str() + ":\n");

  writeFile(file_, "k:h1:\nm:h2:third");
  accounts.replaceLine("m", "m:h3:\n");
  EXPECT_EQ(readFile(file_), "k:h1:\nm:h3:\n");
}

TEST_F(AccountsTest, MissingFileGivesTheOpenErrors) {
  fs::remove(file_);
  Accounts accounts(file_.string());
  const std::string lookup = "Cannot open " + file_.string() + ".";
  EXPECT_EQ(thrown([&] { accounts.check("a", "h"); }), lookup);
  EXPECT_EQ(thrown([&] { accounts.add("a", "h", ""); }), lookup);
  EXPECT_EQ(thrown([&] { accounts.changePassword("a", "h"); }), lookup);
  EXPECT_EQ(thrown([&] { accounts.remove("a"); }), "Cannot open " + file_.string());
  EXPECT_FALSE(fs::exists(file_));
}

// The names in the accounts file's directory.
std::set<std::string> entriesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A rewrite builds the new file beside the old one and renames it over: the old inode,
// still open here as it would be in a process that dies half-way, is never touched.
TEST_F(AccountsTest, RewriteReplacesTheFileAndNeverTruncatesIt) {
  const std::string old = "a:" + passwordHash("old").str() + ":a@example.org\nb:h:\n";
  writeFile(file_, old);
  UniqueFd original(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(original.isOpen());
  struct stat before {};
  ASSERT_EQ(::fstat(original.get(), &before), 0);

  Accounts accounts(file_.string());
  accounts.changePassword("a", passwordHash("new"));
  const std::string changed = "a:" + passwordHash("new").str() + ":a@example.org\nb:h:\n";
  EXPECT_EQ(readFile(file_), changed);
  std::string kept(old.size() + 16, '\0');
  kept.resize(static_cast<std::size_t>(::pread(original.get(), kept.data(), kept.size(), 0)));
  EXPECT_EQ(kept, old) << "the old file was written in place";
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(entriesIn(dir_), (std::set<std::string>{"accounts", "accounts.lock"}));
}

// A writer that cannot finish (here: the file size limit) leaves the old file whole.
TEST_F(AccountsTest, AFailedRewriteLeavesTheOldFile) {
  const std::string old = "a:" + passwordHash("old").str() + ":a@example.org\nb:h:\n";
  writeFile(file_, old);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes past 16 bytes now fail with EFBIG instead of raising SIGXFSZ.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Accounts tool(file_.string());
    const std::string error = thrown([&] { tool.changePassword("a", passwordHash("new")); });
    ::_exit(error == "Cannot write " + file_.string() ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no \"Cannot write\"";
  EXPECT_EQ(readFile(file_), old);
  EXPECT_EQ(entriesIn(dir_), (std::set<std::string>{"accounts", "accounts.lock"}))
      << "the temporary file is removed";
}

// A password tool runs as root on a file that the daemon's run user must go on reading.
TEST_F(AccountsTest, RewriteKeepsModeAndOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  writeFile(file_, "a:h:\n");
  ASSERT_EQ(::chown(file_.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  Accounts accounts(file_.string());
  accounts.changePassword("a", "h2");
  EXPECT_EQ(readFile(file_), "a:h2:\n");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The file lock lives on accounts.lock, which no rewrite replaces, and any process that
// locks it is kept out while a Guard is held.
TEST_F(AccountsTest, LockFileExcludesOtherProcesses) {
  Accounts accounts(file_.string());
  // What another process finds when it tries to lock the file right now.
  const auto probe = [this] {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open((dir_ / "accounts.lock").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) ::_exit(2);
      ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno == EWOULDBLOCK ? 1 : 3);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  {
    Accounts::Guard guard(accounts);
    EXPECT_EQ(probe(), 1) << "the guard holds accounts.lock";
  }
  EXPECT_EQ(probe(), 0) << "and lets it go";
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "accounts.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "every user of the file can open the lock";
}

// The run user can plant anything at the lock file's name for a root password tool to
// find: it is never followed, never blocks, and the writers then refuse.
TEST_F(AccountsTest, AnUnusableLockFileStopsTheWriters) {
  const std::string lock = (dir_ / "accounts.lock").string();
  const std::string target = (dir_ / "elsewhere").string();
  const std::string content = "a:" + passwordHash("x").str() + ":\n";
  struct Case {
    const char* what;
    std::function<int()> plant;
  } cases[] = {
      {"fifo", [&] { return ::mkfifo(lock.c_str(), 0600); }},
      {"dangling link", [&] { return ::symlink(target.c_str(), lock.c_str()); }},
      {"directory", [&] { return ::mkdir(lock.c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    writeFile(file_, content);
    ASSERT_EQ(c.plant(), 0) << c.what;
    Accounts accounts(file_.string());
    EXPECT_EQ(thrown([&] { accounts.add("b", "h", ""); }), "Cannot write to the accounts file.")
        << c.what;
    EXPECT_EQ(thrown([&] { accounts.changePassword("a", "h"); }), "Cannot write " + file_.string())
        << c.what;
    EXPECT_EQ(thrown([&] { accounts.remove("a"); }), "Cannot write " + file_.string()) << c.what;
    EXPECT_EQ(thrown([&] { accounts.check("a", passwordHash("x")); }), "no exception") << c.what;
    EXPECT_EQ(readFile(file_), content) << c.what;
    EXPECT_FALSE(fs::exists(target)) << c.what;
    fs::remove(lock);
  }
}

// Adds from many threads, and from another process that rewrites the file all the
// while, must never lose a line.
TEST_F(AccountsTest, ConcurrentChangesAreNeverLost) {
  Accounts accounts(file_.string());
  accounts.add("churn", passwordHash("0"), "");

  // Two tools, so that a lock taken on a file that a rename has already replaced would
  // let two writers in at once.
  std::vector<pid_t> children;
  for (const char* prefix : {"p", "q"}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Its own object, as a password tool has: only the file lock is shared.
      Accounts tool(file_.string());
      int status = 0;
      try {
        for (int i = 0; i < 150; ++i) {
          tool.changePassword("churn", passwordHash(std::to_string(i).c_str()));
          tool.add(String(prefix) + i, "h", "");
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(child);
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&accounts, t] {
      for (int i = 0; i < 30; ++i) accounts.add(String("t") + t + "-" + i, "h", "");
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::multiset<std::string> ids;
  std::istringstream lines(readFile(file_));
  for (std::string line; std::getline(lines, line);) ids.insert(line.substr(0, line.find(':')));
  EXPECT_EQ(ids.size(), 1u + 2 * 150 + 6 * 30);
  for (int i = 0; i < 150; ++i) {
    EXPECT_EQ(ids.count("p" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(ids.count("q" + std::to_string(i)), 1u) << i;
  }
  for (int t = 0; t < 6; ++t)
    for (int i = 0; i < 30; ++i)
      EXPECT_EQ(ids.count("t" + std::to_string(t) + "-" + std::to_string(i)), 1u);
  ASSERT_EQ(ids.count("churn"), 1u);
  EXPECT_EQ(thrown([&] { accounts.check("churn", passwordHash("149")); }), "no exception");
}

TEST(NewAccountTest, IDRules) {
  for (const char* id : {"CDinfos", "archive", "bin", "config", "connects", "lineStr", "log",
                         "projects", "root", "sessions", "vlog", "my.log", "x.vlog.old"}) {
    EXPECT_EQ(thrown([&] { checkNewAccountID(id); }), "reserved user name") << id;
  }
  for (const char* id :
       {"my-name", "a:b", "a/b", "a\\b", "a..b", "..", "-", ".", ".hidden", ".a.b"}) {
    EXPECT_EQ(thrown([&] { checkNewAccountID(id); }), "invalid user name") << id;
  }
  for (const char* id : {"alice", "Archive", "rooty", "a.b", "logs"}) {
    EXPECT_EQ(thrown([&] { checkNewAccountID(id); }), "no exception") << id;
  }
}

TEST(NewAccountTest, PasswordIsEightCapitals) {
  const String first = makeAccountPassword();
  ASSERT_EQ(first.length(), 8);
  for (char c : first.view()) EXPECT_TRUE(c >= 'A' && c <= 'Z') << first.c_str();
  EXPECT_NE(first, makeAccountPassword());
}

// createAccount with a fake `mail` program first on the search path.
class NewAccountMailTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    mailLog_ = dir_ / "mail.log";
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    AccountsTest::TearDown();
  }
  void installMail(const std::string& script) {
    const fs::path mail = bin_ / "mail";
    writeFile(mail, "#!/bin/sh\n" + script);
    fs::permissions(mail, fs::perms::owner_all);
  }

  std::string oldPath_;
  fs::path bin_;
  fs::path mailLog_;
};

TEST_F(NewAccountMailTest, MailsTheAccountAndKeepsIt) {
  installMail("for a in \"$@\"; do echo \"arg:$a\"; done > '" + mailLog_.string() + "'\ncat >> '" +
              mailLog_.string() + "'\n");
  Accounts accounts(file_.string());
  // Characters a shell would act on, allowed in an address, reach the program as one
  // plain argument.
  const String address = "b$o&b'{x}*@example.org";
  createAccount(accounts, "bob", address, false);

  const std::string log = readFile(mailLog_);
  const std::string head = "arg:-s\narg:Zelvar Account\narg:--\narg:" + address.str() + "\n";
  ASSERT_EQ(log.substr(0, head.size()), head);
  const std::string body = log.substr(head.size());
  const std::string prefix = "User: bob, Password: ";
  ASSERT_EQ(body.substr(0, prefix.size()), prefix);
  ASSERT_EQ(body.size(), prefix.size() + 9);
  EXPECT_EQ(body.back(), '\n');
  const std::string password = body.substr(prefix.size(), 8);
  // The mailed password is the one that logs in; the address is the third field.
  accounts.check("bob", passwordHash(password.c_str()));
  String hash;
  String third;
  accounts.getByID("bob", hash, third);
  EXPECT_EQ(third, address);

  EXPECT_EQ(thrown([&] { createAccount(accounts, "bob", "x@example.org", false); }),
            "ID already in use.");
}

TEST_F(NewAccountMailTest, FailedMailRemovesTheAccountAgain) {
  writeFile(file_, "keep:h:\n");
  Accounts accounts(file_.string());
  struct Case {
    const char* what;
    const char* script;  // null: no mail program on the path at all
  } cases[] = {
      {"exits 1 without reading", "exit 1\n"},
      {"reads, then fails", "cat >/dev/null\nexit 3\n"},
      {"killed", "kill -9 $$\n"},
  };
  for (const Case& c : cases) {
    installMail(c.script);
    EXPECT_EQ(thrown([&] { createAccount(accounts, "carol", "c@example.org", false); }),
              "Sending an eMail to c@example.org failed.")
        << c.what;
    EXPECT_EQ(readFile(file_), "keep:h:\n") << c.what;
  }
  fs::remove(bin_ / "mail");
  ::setenv("PATH", bin_.c_str(), 1);
  EXPECT_EQ(thrown([&] { createAccount(accounts, "carol", "c@example.org", false); }),
            "Sending an eMail to c@example.org failed.");
  EXPECT_EQ(readFile(file_), "keep:h:\n");
}

TEST_F(NewAccountMailTest, RefusalsRunNoMail) {
  installMail("touch '" + mailLog_.string() + "'\n");
  Accounts accounts(file_.string());
  EXPECT_EQ(thrown([&] { createAccount(accounts, "dave", "d@example.org", true); }),
            "Ask the admin for an account!");
  EXPECT_EQ(thrown([&] { createAccount(accounts, "archive", "d@example.org", false); }),
            "reserved user name");
  EXPECT_EQ(thrown([&] { createAccount(accounts, "my-name", "d@example.org", false); }),
            "invalid user name");
  for (const char* address : {"|touch /nonexistent/pwned", "/var/mail/dave", "-t", "dave"}) {
    EXPECT_EQ(thrown([&] { createAccount(accounts, "dave", address, false); }),
              "invalid e-mail address")
        << address;
  }
  EXPECT_FALSE(fs::exists(mailLog_));
  EXPECT_EQ(readFile(file_), "");
}

}  // namespace
}  // namespace diduvuvir
