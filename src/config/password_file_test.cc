// The editor password file.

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

TEST_F(ConfigFileTest, PasswordFileIsPrivateAndEndsAtAControlCharacter) {
  EXPECT_EQ(readEditorPassword(c), defaultEditorPassword());
  writeFile(dir.file("password"), "old");
  ::chmod(dir.file("password").c_str(), 0644);
  c.uid = static_cast<int>(::geteuid());
  c.gid = static_cast<int>(::getegid());
  writeEditorPassword(c, "s3cret");
  EXPECT_EQ(readFile(dir.file("password")), "s3cret");
  EXPECT_EQ(modeOf(dir.file("password")), 0600u);
  EXPECT_EQ(readEditorPassword(c).str(), "s3cret");

  writeFile(dir.file("password"), "first\nsecond");
  EXPECT_EQ(readEditorPassword(c).str(), "first");

  c.configDir = dir.file("missing");
  EXPECT_EQ(thrownMessage([&] { writeEditorPassword(c, "x"); }),
            "Cannot write password to " + dir.file("missing/password"));
}

// The password is written while the daemon is still root, into a directory the run user
// may be able to write. A link planted at the name must not make root create or change
// the file it names and hand that to the run user: the link is replaced by a private
// regular file.
TEST_F(ConfigFileTest, ALinkAtThePasswordFileIsReplacedNotFollowed) {
  const std::string victim = dir.file("victim");
  for (const bool victimExists : {false, true}) {
    SCOPED_TRACE(victimExists ? "link to an existing file" : "dangling link");
    fs::remove(victim);
    fs::remove(dir.file("password"));
    if (victimExists) {
      writeFile(victim, "precious\n");
      ::chmod(victim.c_str(), 0644);
    }
    fs::create_symlink(victim, dir.file("password"));
    c.uid = static_cast<int>(::geteuid());
    c.gid = static_cast<int>(::getegid());

    writeEditorPassword(c, "s3cret");

    EXPECT_TRUE(isPlainFile(dir.file("password")));
    EXPECT_EQ(modeOf(dir.file("password")), 0600u);
    EXPECT_EQ(readFile(dir.file("password")), "s3cret");
    if (victimExists) {
      EXPECT_EQ(readFile(victim), "precious\n");
      EXPECT_EQ(modeOf(victim), 0644u);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    }
  }
}

// The editor writes the password as the run user, who may own the file but not the
// configuration directory: the file is then rewritten in place, still private; a link
// there is still not followed.
TEST_F(ConfigFileTest, APasswordFileInADirectoryItCannotWriteIsRewrittenInPlace) {
  fs::create_directory(dir.file("etc"));
  c.configDir = dir.file("etc");
  const std::string path = dir.file("etc/password");
  const std::string victim = dir.file("victim");
  writeFile(path, "QWERTYUI");
  writeFile(victim, "precious");
  ::chmod(path.c_str(), 0644);
  ::chmod(victim.c_str(), 0666);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    ASSERT_EQ(::chown(victim.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
  fs::create_symlink(victim, dir.file("etc/link"));
  ASSERT_EQ(::chmod(dir.file("etc").c_str(), 0555), 0);
  c.uid = -1;
  c.gid = -1;

  EXPECT_TRUE(runWithoutRoot([&] { writeEditorPassword(c, "$6$salt$hash"); }));
  EXPECT_EQ(readFile(path), "$6$salt$hash");
  EXPECT_EQ(modeOf(path), 0600u);

  fs::remove(path);
  ::chmod(dir.file("etc").c_str(), 0755);
  fs::rename(dir.file("etc/link"), path);
  ::chmod(dir.file("etc").c_str(), 0555);
  EXPECT_FALSE(runWithoutRoot([&] { writeEditorPassword(c, "$6$salt$hash"); }));
  EXPECT_EQ(readFile(victim), "precious");
  ::chmod(dir.file("etc").c_str(), 0700);
}

// Run as root, the file goes to the run user and group, which read it after the daemon
// gave up root.
TEST_F(ConfigFileTest, PasswordFileIsHandedToTheRunUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  c.uid = 54321;
  c.gid = 54322;
  writeEditorPassword(c, "s3cret");
  EXPECT_EQ(ownersOf(dir.file("password")), std::make_pair(54321, 54322));
  EXPECT_EQ(modeOf(dir.file("password")), 0600u);
}

}  // namespace
}  // namespace diduvuvir
