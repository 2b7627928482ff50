// The reload and its checks of files, directories and owners.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/exception.h"
#include "config/config.h"
#include "config/config_file_fixture.h"
#include "config/config_value.h"
#include "config/file_access.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using namespace config_testing;

// reload() in a private root whose files and directories the test controls. The run
// user and group are the test's own, so the user check passes unless a test changes
// them.
class ReloadTest : public LoadTest {
 protected:
  // The file names all three directories inside the private root, so the existence checks do not
  // depend on default paths such as /var/spool/DIDuvuvir. A test that wants a failure takes one
  // directory away or rewrites the file.
  ReloadTest() {
    for (const char* sub : {"log", "projects", "spool"}) fs::create_directory(dir.file(sub));
    writeFile(dir.file("config"), "logDir = " + dir.file("log") +
                                      "\nprojectsDir = " + dir.file("projects") +
                                      "\nspoolDir = " + dir.file("spool") + "\n");
    c.load("");
  }
};

TEST_F(ReloadTest, ClearsErrorsAndPendingWarningsOnly) {
  struct Case {
    int level;
    const char* text;
    ProblemKind kind;
    bool cleared;
  };
  const Case cases[] = {
      {95, "Reload config pending", ProblemKind::kReloadPending, true},
      {50, "A minor warning", ProblemKind::kOrdinary, false},
      // What the warning is counts, not the words in its text.
      {50, "something pending here", ProblemKind::kOrdinary, false},
      {100, "An error", ProblemKind::kOrdinary, true},
      {120, "A worse error", ProblemKind::kOrdinary, true},
  };
  for (const Case& test : cases) {
    // Needed because a kept warning would block the next row: the second row leaves level 50 in
    // force, and the third row's raise to 50 would be refused, leaving the wrong text in the
    // record.
    c.problem().clear();
    c.problem().raise(test.level, test.text, "help", test.kind);
    c.prepareReload();
    const Problem problem = c.problem().snapshot();
    EXPECT_EQ(problem.level, test.cleared ? 0 : test.level) << test.text;
    EXPECT_EQ(problem.text.str(), test.cleared ? "" : test.text);
    EXPECT_EQ(problem.help.str(), test.cleared ? "" : "help");
  }
}

TEST_F(ReloadTest, LoadsTheMimeTableAndKeepsItWhenTheFileGoes) {
  writeFile(dir.file("mime.types"), "text/html html htm\n");
  c.prepareReload();
  EXPECT_EQ(c.mimeTypes.str(), "text/html html htm\n");
  fs::remove(dir.file("mime.types"));
  // The file is gone now, so this call can only log that it cannot open it; the table from the
  // first call must still be there.
  c.prepareReload();
  EXPECT_EQ(c.mimeTypes.str(), "text/html html htm\n");
}

TEST_F(ReloadTest, AWrongEffectiveUserEndsTheReload) {
  // An ordinary warning survives the clearing at the start of the reload. The error at 100 must
  // then replace it, text and help included.
  c.problem().raise(50, "A minor warning", "");
  // One more than the real effective id can never equal it, so the user check fails whoever runs
  // the test.
  c.uid = static_cast<int>(::geteuid()) + 1;
  fs::remove(dir.file("spool"));  // a later check that must not run
  c.reload();
  EXPECT_EQ(c.problem().snapshot().text.str(),
            "Cannot set user \"zlvserve\" and group \"zlvserve\"");
  EXPECT_EQ(c.problem().snapshot().help.str(),
            "Restart DIDuvuvir as root by [/etc/init.d/DIDuvuvir restart]");
  EXPECT_EQ(c.problem().level(), 100);
}

TEST_F(ReloadTest, MissingDirectoriesAreReportedInOrder) {
  for (const char* sub : {"log", "projects", "spool"}) {
    const std::string path = dir.file(sub);
    // Each directory is moved away and back again, so exactly one is missing per pass. The error
    // of the previous pass is still recorded at 100 and has to be cleared by the next reload, or
    // the new message would be refused.
    fs::rename(path, path + ".away");
    c.reload();
    // Comparing with a std::string compares characters; two plain char pointers would compare
    // addresses.
    const std::string key = sub == std::string("log")        ? "logDir"
                            : sub == std::string("projects") ? "projectsDir"
                                                             : "spoolDir";
    EXPECT_EQ(c.problem().snapshot().text.str(), key + " " + path + " does not exist");
    // This exception is thrown with a message alone, which leaves the help empty.
    EXPECT_EQ(c.problem().snapshot().help.str(), "");
    EXPECT_EQ(c.problem().level(), 100);
    fs::rename(path + ".away", path);
  }
}

TEST_F(ReloadTest, AnErrorInTheFileEndsTheReloadAtTheFirstBadLine) {
  // The second line separates name and value by a blank, which the syntax allows, so the message
  // shows the pair joined as "maxStoreMBs=5". The line is refused for its name, not for the
  // missing '='.
  writeFile(dir.file("config"), "logDir = " + dir.file("log") + "\nmaxStoreMBs 5\n");
  c.reload();
  EXPECT_EQ(c.problem().snapshot().text.str(),
            "Error in " + dir.file("config") +
                ": line 2: \"maxStoreMBs=5\": : use maxMBytesInSpoolDir "
                "(see DIDuvuvir/config.eg)");
  EXPECT_EQ(c.problem().level(), 100);
}

TEST(CheckTreeTest, JudgesThePermissionClassThatApplies) {
  TempDir dir;
  const std::string file = dir.file("f");
  writeFile(file, "x");
  const int me = static_cast<int>(::geteuid());
  const int myGroup = static_cast<int>(::getegid());
  struct Case {
    mode_t mode;
    int uid;
    int gid;
    bool ok;
  };
  // Only one class of bits counts: owner, else group, else others. Mode 0066 fails for the owner
  // although everyone else may read and write, and 0606 fails for a group member although others
  // may. Mode 0400 fails because reading alone is not enough.
  const Case cases[] = {
      {0600, me, myGroup, true},          {0400, me, myGroup, false},
      {0066, me, myGroup, false},         {0066, me + 1, myGroup, true},
      {0606, me + 1, myGroup, false},     {0006, me + 1, myGroup + 1, true},
      {0660, me + 1, myGroup + 1, false},
  };
  for (const Case& test : cases) {
    ::chmod(file.c_str(), test.mode);
    // The ids are arguments, so the table can play another user or group without the process
    // changing its own.
    EXPECT_EQ(checkTree(file, test.uid, test.gid, 1024), test.ok)
        << std::oct << test.mode << std::dec << " uid " << test.uid << " gid " << test.gid;
  }
  // A path that does not exist counts as a failure.
  EXPECT_FALSE(checkTree(dir.file("missing"), me, myGroup, 1024));
}

TEST(CheckTreeTest, DescendsToTheGivenDepth) {
  TempDir dir;
  const int me = static_cast<int>(::geteuid());
  const int myGroup = static_cast<int>(::getegid());
  fs::create_directories(dir.file("a/b"));
  writeFile(dir.file("a/b/deep"), "x");
  writeFile(dir.file("a/top"), "x");
  EXPECT_TRUE(checkTree(dir.file("a"), me, myGroup, 1024));
  ::chmod(dir.file("a/b/deep").c_str(), 0400);
  // The file two levels down has just lost its write permission, and a limit of 1024 reaches it.
  EXPECT_FALSE(checkTree(dir.file("a"), me, myGroup, 1024));
  EXPECT_TRUE(checkTree(dir.file("a"), me, myGroup, 1));  // "deep" is two levels down
  ::chmod(dir.file("a/top").c_str(), 0400);
  // A limit of 1 still covers the direct entries of the directory, so the read-only "top" is
  // found.
  EXPECT_FALSE(checkTree(dir.file("a"), me, myGroup, 1));
}

TEST(CheckOwnerTest, FollowsLinksOnlyNearTheTop) {
  TempDir dir;
  const int me = static_cast<int>(::geteuid());
  fs::create_directories(dir.file("spool/session"));
  writeFile(dir.file("spool/session/file"), "x");
  EXPECT_TRUE(checkOwner(dir.file("spool"), me, 0));
  // The tree belongs to the running user, so asking for the next id must fail.
  EXPECT_FALSE(checkOwner(dir.file("spool"), me + 1, 0));
  EXPECT_FALSE(checkOwner(dir.file("missing"), me, 0));

  // A dangling link two levels down is judged as the link itself ...
  fs::create_symlink(dir.file("nowhere"), dir.file("spool/session/link"));
  // The link itself was created by this user, so its owner matches even though its target does not
  // exist.
  EXPECT_TRUE(checkOwner(dir.file("spool"), me, 0));
  // ... one level down it is followed, and fails.
  fs::create_symlink(dir.file("nowhere"), dir.file("spool/link"));
  EXPECT_FALSE(checkOwner(dir.file("spool"), me, 0));
}

TEST_F(ConfigFileTest, CheckFileNamesTheFileAndTheFix) {
  c.uid = 0;
  // With uid 0 checkFile returns before it looks at the path, so no exception may come whatever
  // state the file is in.
  EXPECT_NO_THROW(c.checkFile("accounts", String(dir.file("accounts"))));
  c.uid = static_cast<int>(::geteuid()) + 1;
  c.userName = "runner";
  try {
    c.checkFile("accounts", String(dir.file("accounts")));
    // Reached only if checkFile returns normally; without it the test would pass when nothing is
    // thrown.
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "The user \"runner\" cannot read and/or write the accounts \"" +
                                   dir.file("accounts") + "\"");
    EXPECT_EQ(e.help.str(),
              "Try\n<ul>\n<li>run<br>[chown runner " + dir.file("accounts") + "]</li></ul>");
  }
}

}  // namespace
}  // namespace diduvuvir
