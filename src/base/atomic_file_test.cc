/*
 * Each replacement test works in its own temporary directory, calls writeFileAtomically and then
 * looks at the content, the file type or the number of directory entries. The entry count is what
 * exposes a temporary file left behind, after success as well as after failure. The name test
 * needs no files.
 */
#include "base/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/test_support.h"

namespace diduvuvir {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Skips "." and ".." and other dot names, but counts leftover temporaries although they start with
// a dot, so one left behind raises the result.
int entriesIn(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' || isAtomicTemporaryName(e->d_name);
  ::closedir(d);
  return n;
}

TEST(AtomicFile, ReplacesContentAndSetsModeLeavingNoTemporary) {
  TempDir dir;
  writeFile(dir.file("accounts"), "old text that is longer than the new one\n");
  ASSERT_TRUE(writeFileAtomically(dir.file("accounts"), "new\n", 0600));
  EXPECT_EQ(readFile(dir.file("accounts")), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("accounts").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entriesIn(dir.path()), 1);
}

TEST(AtomicFile, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  writeFile(dir.file("victim"), "precious\n");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("config").c_str()), 0);
  ASSERT_TRUE(writeFileAtomically(dir.file("config"), "mine\n", 0644));
  EXPECT_EQ(readFile(dir.file("victim")), "precious\n");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("config").c_str(), &st), 0);
  // lstat does not follow links, so a regular file here shows that the link itself was replaced.
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(AtomicFile, FailureLeavesTheOldFile) {
  TempDir dir;
  // The target is a directory: the rename fails and nothing else changes.
  ASSERT_EQ(::mkdir(dir.file("busy").c_str(), 0700), 0);
  EXPECT_FALSE(writeFileAtomically(dir.file("busy"), "x", 0600));
  EXPECT_EQ(entriesIn(dir.path()), 1);
  // Here the failure comes earlier: the parent directory does not exist, so the temporary file
  // cannot be created.
  EXPECT_FALSE(writeFileAtomically(dir.file("missing/dir/file"), "x", 0600));
}

TEST(AtomicFile, AnOrderedWriteReplacesTheSameWayWithoutSyncing) {
  TempDir dir;
  writeFile(dir.file("info"), "old\n");
  ASSERT_TRUE(writeFileAtomically(dir.file("info"), "new\n", 0644, AtomicWrite::kOrdered));
  EXPECT_EQ(readFile(dir.file("info")), "new\n");
  EXPECT_EQ(entriesIn(dir.path()), 1);
  ASSERT_EQ(::mkdir(dir.file("busy").c_str(), 0700), 0);
  EXPECT_FALSE(writeFileAtomically(dir.file("busy"), "x", 0600, AtomicWrite::kOrdered));
  // The two entries are "info" and "busy"; a temporary left by the failed rename would make three.
  EXPECT_EQ(entriesIn(dir.path()), 2);
}

TEST(AtomicFile, RecognisesItsTemporaryNames) {
  EXPECT_TRUE(isAtomicTemporaryName(".accounts.tmpAb12Cd"));
  EXPECT_FALSE(isAtomicTemporaryName("accounts.tmpAb12Cd"));
  EXPECT_FALSE(isAtomicTemporaryName(".accounts"));
  // With 4 characters this is below the minimum of 1 + 4 + 6 = 11, so it is refused before the
  // infix is looked for.
  EXPECT_FALSE(isAtomicTemporaryName(".tmp"));
}

}  // namespace
}  // namespace diduvuvir
