// The start-up load of the whole configuration.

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
#include "config/editor_password.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using namespace config_testing;

TEST_F(LoadTest, FirstLoadWritesTheFilesAndReplacesTheDefaultPassword) {
  c.load("");
  EXPECT_EQ(c.configFile.str(), dir.file("config"));
  EXPECT_EQ(c.configDir.str(), dir.path());
  EXPECT_EQ(c.accountsFile.str(), dir.file("accounts"));
  EXPECT_EQ(c.getActiveValue("defaultFilesDir").str(), dir.file("default_files"));
  EXPECT_EQ(c.itemCount(), Config::kBuiltInItemCount);
  EXPECT_EQ(c.problem().level(), 0) << c.problem().snapshot().text.str();
  EXPECT_EQ(c.uid, static_cast<int>(::geteuid()));
  EXPECT_EQ(c.gid, static_cast<int>(::getegid()));
  // rfind with position 0 can match only at the start, so a result of 0 means the file begins with
  // this text.
  EXPECT_EQ(readFile(dir.file("config")).rfind("# Configuration of DIDuvuvir\n", 0), 0u);
  EXPECT_TRUE(fs::exists(dir.file("greeting")));
  EXPECT_TRUE(fs::exists(dir.file("waitForCD")));

  const std::string password = readFile(dir.file("password"));
  // Exactly eight characters also means that no newline follows the password.
  ASSERT_EQ(password.size(), 8u);
  for (char letter : password) EXPECT_TRUE(letter >= 'A' && letter <= 'Z') << password;
  EXPECT_NE(String(password), defaultEditorPassword());
  EXPECT_EQ(modeOf(dir.file("password")), 0600u);

  // A password that is not the default stays; a second load is a fresh start.
  c.load("");
  EXPECT_EQ(readFile(dir.file("password")), password);
  // A repeated load ends with the same number of items, although createItems throws when called
  // directly on a Config that already has them.
  EXPECT_EQ(c.itemCount(), Config::kBuiltInItemCount);

  // The default again, in a file of wider mode: replaced and tightened.
  writeFile(dir.file("password"), defaultEditorPassword().str());
  ::chmod(dir.file("password").c_str(), 0644);
  c.load("");
  EXPECT_NE(readFile(dir.file("password")), defaultEditorPassword().str());
  // Writing new text into the existing file would keep mode 0644, so this shows that the mode is
  // set as well.
  EXPECT_EQ(modeOf(dir.file("password")), 0600u);
}

TEST_F(LoadTest, FileNameOverridesTheVariableButNotItsDirectory) {
  // The built-in logLevel is 1, so reading back 4 proves that this file was the one loaded.
  writeFile(dir.file("other"), "logLevel = 4\n");
  c.load(String(dir.file("other")));
  EXPECT_EQ(c.configFile.str(), dir.file("other"));
  EXPECT_EQ(c.configDir.str(), dir.path());
  EXPECT_EQ(c.getActiveInt("logLevel"), 4);
}

TEST_F(LoadTest, UnknownRunUserAndGroupFallBackToIdZero) {
  writeFile(dir.file("passwd"), kPasswd);
  // Without a group file, id 0 has no name to look up and groupName becomes the text "0", while
  // the passwd file still yields "root".
  c.hostUsers().groupPath = dir.file("missing");
  c.load("");
  EXPECT_EQ(c.uid, 0);
  EXPECT_EQ(c.userName.str(), "root");
  EXPECT_EQ(c.gid, 0);
  EXPECT_EQ(c.groupName.str(), "0");
}

TEST_F(LoadTest, FailuresBecomeTheProblemOrAreReportedOnStandardOutput) {
  // The directory "missing" does not exist, so neither the configuration file nor the password can
  // be written. The first failure becomes the problem at level 100, the second goes to standard
  // output, and load returns without throwing.
  ScopedEnv elsewhere("DIDuvuvirConfig", dir.file("missing/config"));
  ::testing::internal::CaptureStdout();
  c.load("");
  // Ends the capture before the checks, so that their own failure messages are not swallowed.
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.problem().snapshot().text.str(),
            "Cannot create configFile " + dir.file("missing/config"));
  EXPECT_EQ(c.problem().level(), 100);
  EXPECT_EQ(output,
            "Config::load(): Cannot write password to " + dir.file("missing/password") + "\n");
}

}  // namespace
}  // namespace diduvuvir
