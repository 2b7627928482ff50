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

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using namespace config_testing;

TEST_F(ConfigFileTest, PasswordFileIsPrivateAndEndsAtAControlCharacter) {
  EXPECT_EQ(c.readPassword(), Config::defaultPassword());
  writeFile(dir.file("password"), "old");
  ::chmod(dir.file("password").c_str(), 0644);
  c.uid = static_cast<int>(::geteuid());
  c.gid = static_cast<int>(::getegid());
  c.writePassword("s3cret");
  EXPECT_EQ(readFile(dir.file("password")), "s3cret");
  EXPECT_EQ(modeOf(dir.file("password")), 0600u);
  EXPECT_EQ(c.readPassword().str(), "s3cret");

  writeFile(dir.file("password"), "first\nsecond");
  EXPECT_EQ(c.readPassword().str(), "first");

  c.configDir = dir.file("missing");
  EXPECT_EQ(thrownMessage([&] { c.writePassword("x"); }),
            "Cannot write password to " + dir.file("missing/password"));
}

}  // namespace
}  // namespace diduvuvir
