// A job's own working directory: fresh, private, and gone with everything in it.
#include "spool/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "spool/spool_test_util.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDirTest, IsFreshPrivateAndGoesWithItsContents) {
  testing::TempDir parent;
  std::string first;
  {
    // Same parent and prefix for both, so only the random ending keeps them apart.
    const ScratchDir a(String(parent.path()), ".work-");
    const ScratchDir b(String(parent.path()), ".work-");
    // Copied out, since the path is still checked after a is destroyed.
    first = a.path().str();
    EXPECT_NE(a.path().str(), b.path().str());
    EXPECT_EQ(fs::path(first).parent_path(), fs::path(parent.path()));
    // rfind from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(fs::path(first).filename().string().rfind(".work-", 0), 0u) << first;
    struct stat st;
    ASSERT_EQ(::lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(first));
    // What a job leaves in it goes too.
    fs::create_directories(first + "/sub");
    testing::writeFile(first + "/sub/file", "x");
  }
  EXPECT_FALSE(fs::exists(first));
  // Holds only if b was removed as well.
  EXPECT_TRUE(fs::is_empty(parent.path()));
}

TEST(ScratchDirTest, AParentThatIsNoDirectoryIsReported) {
  testing::TempDir parent;
  // A plain file as parent makes mkdtemp fail even for root, whom missing permissions would not
  // stop.
  testing::writeFile(parent.file("plain"), "");
  std::optional<ScratchDir> dir;
  // The constructor throws inside emplace, so dir stays empty and no destructor runs.
  EXPECT_EQ(testing::thrownMessage([&] { dir.emplace(String(parent.file("plain")), "x-"); }),
            "cannot create a working directory in " + parent.file("plain"));
}

}  // namespace
}  // namespace diduvuvir
