// The user and group tables.

#include "config/host_users.h"

#include <gtest/gtest.h>

#include "config/config_file_fixture.h"

namespace diduvuvir {
namespace {

using namespace config_testing;

TEST(LookupTest, ReadsPasswdAndGroupTables) {
  TempDir dir;
  HostUsers users;
  users.passwdPath = dir.file("passwd");
  users.groupPath = dir.file("group");
  writeFile(dir.file("passwd"), kPasswd);
  writeFile(dir.file("group"), kGroup);

  EXPECT_EQ(users.lookupUser("nobody"), 65534);
  EXPECT_EQ(users.lookupUser("nob"), 99);  // a prefix of another name is its own entry
  EXPECT_EQ(users.lookupUser("dup"), 11);  // the last matching line counts
  EXPECT_EQ(thrownMessage([&] { users.lookupUser("ghost"); }), "Unknown user: ghost");
  EXPECT_EQ(thrownMessage([&] { users.lookupUser("Root"); }), "Unknown user: Root");
  EXPECT_EQ(users.lookupGroup("wheel"), 10);
  EXPECT_EQ(users.lookupGroup("last"), 7);  // last line without a line feed
  EXPECT_EQ(thrownMessage([&] { users.lookupGroup("nobody"); }), "Unknown group: nobody");

  EXPECT_EQ(users.userNameOf(0).str(), "root");
  EXPECT_EQ(users.userNameOf(10).str(), "dup");
  EXPECT_EQ(users.userNameOf(4242).str(), "4242");
  EXPECT_EQ(users.groupNameOf(7).str(), "last");

  users.passwdPath = dir.file("missing");
  EXPECT_EQ(thrownMessage([&] { users.lookupUser("root"); }), "Unknown user: root");
  EXPECT_EQ(users.userNameOf(0).str(), "0");
}

}  // namespace
}  // namespace diduvuvir
