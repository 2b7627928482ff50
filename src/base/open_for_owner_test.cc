/*
 * Plants entries in a fresh temporary directory, calls openForOwner on them, and then reads owner,
 * mode and content back by path. Refusals are checked from both sides: the errno, and the
 * unchanged state of the planted name and of a separate victim file. What can be checked depends
 * on the user: without root, runUser() and runGroup() give -1, so no ownership changes, and the
 * third-user row and the hand-over test are skipped.
 */
#include "base/open_for_owner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "testing/test_support.h"

namespace diduvuvir {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Owners no account has: only root can hand files to them, and the tests that do run
// only as root.
constexpr uid_t kRunUser = 4242;
// Differs from kRunUser, so an owner and group passed in the wrong order would show.
constexpr gid_t kRunGroup = 4343;

bool isRoot() { return ::geteuid() == 0; }

// Uses lstat, so a planted symbolic link is described itself and not its target. A failure is
// recorded but does not stop the test; the caller then gets a zeroed struct.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The run user to hand files to: a foreign one as root, else the caller itself.
uid_t runUser() { return isRoot() ? kRunUser : static_cast<uid_t>(-1); }
gid_t runGroup() { return isRoot() ? kRunGroup : static_cast<gid_t>(-1); }

TEST(OpenForOwner, RefusesWhatALocalUserCanPlantUnderTheName) {
  struct Case {
    const char* what;
    int flags;
    // Returns void because ASSERT_ macros need that. A failed one leaves only the lambda, and the
    // loop body goes on.
    std::function<void(const TempDir&, const std::string& name, const std::string& victim)>
        plant;
    int error;
    bool rootOnly = false;
  };
  const Case cases[] = {
      {"symbolic link", O_WRONLY | O_CREAT | O_TRUNC,
       [](const TempDir&, const std::string& name, const std::string& victim) {
         // With O_CREAT the exclusive create finds the name taken (EEXIST), and the plain open
         // that follows meets O_NOFOLLOW, hence ELOOP. The next row has no O_CREAT and goes to the
         // plain open at once.
         ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
       },
       ELOOP},
      {"symbolic link, no create", O_WRONLY | O_APPEND,
       [](const TempDir&, const std::string& name, const std::string& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
       },
       ELOOP},
      {"dangling symbolic link", O_WRONLY | O_CREAT,
       [](const TempDir& dir, const std::string& name, const std::string&) {
         ASSERT_EQ(::symlink(dir.file("made-through-link").c_str(), name.c_str()), 0);
       },
       ELOOP},
      {"hard link", O_WRONLY | O_APPEND | O_CREAT,
       [](const TempDir&, const std::string& name, const std::string& victim) {
         // The link raises the victim's link count to 2. Its type and owner would pass, so the
         // count alone refuses it.
         ASSERT_EQ(::link(victim.c_str(), name.c_str()), 0);
       },
       EMLINK},
      {"FIFO, writing", O_WRONLY | O_APPEND | O_CREAT,
       [](const TempDir&, const std::string& name, const std::string&) {
         // A non-blocking open for writing fails with ENXIO while the FIFO has no reader. For
         // reading, as in the next row, the open succeeds and the regular-file check gives EINVAL.
         ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
       },
       ENXIO},
      {"FIFO, reading", O_RDONLY,
       [](const TempDir&, const std::string& name, const std::string&) {
         ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
       },
       EINVAL},
      {"directory", O_RDONLY | O_CREAT,
       [](const TempDir&, const std::string& name, const std::string&) {
         // O_RDONLY matters: a directory can be opened for reading, so the refusal comes from the
         // file type check. Opening it for writing would already fail in open with EISDIR.
         ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
       },
       EINVAL},
      {"existing name with O_EXCL", O_WRONLY | O_CREAT | O_EXCL,
       [](const TempDir&, const std::string& name, const std::string&) { writeFile(name, "x"); },
       EEXIST},
      {"file of a third user", O_WRONLY | O_CREAT | O_TRUNC,
       [](const TempDir&, const std::string& name, const std::string&) {
         writeFile(name, "theirs\n");
         // User 4243 is neither the expected owner 4242 nor root, the effective user, so both
         // accepted owners are ruled out.
         ASSERT_EQ(::chown(name.c_str(), kRunUser + 1, kRunGroup + 1), 0);
       },
       EPERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rootOnly && !isRoot()) continue;
    TempDir dir;
    const std::string victim = dir.file("victim");
    writeFile(victim, "precious\n");
    ::chmod(victim.c_str(), 0644);
    const struct stat before = lstatOf(victim);
    const std::string name = dir.file("log");
    c.plant(dir, name, victim);
    // Taken after planting, as the state the refused call must leave behind.
    const struct stat planted = lstatOf(name);

    errno = 0;
    UniqueFd fd = openForOwner(name, c.flags, 0600, runUser(), runGroup());
    // Saved at once, since the checks below may make calls that change errno.
    const int error = errno;
    EXPECT_FALSE(fd.isOpen());
    EXPECT_EQ(error, c.error) << std::strerror(error);

    const struct stat after = lstatOf(victim);
    EXPECT_EQ(readFile(victim), "precious\n");
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    const struct stat left = lstatOf(name);
    EXPECT_EQ(left.st_uid, planted.st_uid);
    EXPECT_EQ(left.st_ino, planted.st_ino);
    struct stat ignored {};
    // Only the dangling link points at this name; had the create followed it, the file would now
    // exist.
    EXPECT_NE(::lstat(dir.file("made-through-link").c_str(), &ignored), 0);
  }
}

TEST(OpenForOwner, CreatesWithExactModeAndOwner) {
  TempDir dir;
  // This mask would narrow 0644 to 0600 at creation, so the exact mode below shows that it is set
  // by fchmod. The mask belongs to the whole process and is put back before the first ASSERT can
  // leave the test.
  const mode_t oldMask = ::umask(077);
  UniqueFd fd = openForOwner(dir.file("pid"), O_WRONLY | O_CREAT | O_TRUNC, 0644, runUser(),
                             runGroup());
  ::umask(oldMask);
  ASSERT_TRUE(fd.isOpen()) << std::strerror(errno);
  ASSERT_EQ(::write(fd.get(), "42\n", 3), 3);
  const struct stat st = lstatOf(dir.file("pid"));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (isRoot()) {
    EXPECT_EQ(st.st_uid, kRunUser);
    EXPECT_EQ(st.st_gid, kRunGroup);
  }
  // Blocking and close-on-exec.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(readFile(dir.file("pid")), "42\n");
}

// Owner and group stay at their default of -1, so the effective user is the expected owner and no
// fchown is made. The 0600 passed in differs from the file's 0640, which shows that the mode
// counts for new files only.
TEST(OpenForOwner, TakesAnOwnRegularFileKeepingItsMode) {
  TempDir dir;
  const std::string path = dir.file("log");
  writeFile(path, "earlier line\n");
  ::chmod(path.c_str(), 0640);

  UniqueFd append = openForOwner(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_TRUE(append.isOpen()) << std::strerror(errno);
  ASSERT_EQ(::write(append.get(), "next\n", 5), 5);
  EXPECT_EQ(readFile(path), "earlier line\nnext\n");
  EXPECT_EQ(lstatOf(path).st_mode & 07777, 0640u);

  // Without O_CREAT the call skips the create step, and the file is emptied by ftruncate only
  // after the checks have passed.
  UniqueFd truncated = openForOwner(path, O_WRONLY | O_TRUNC, 0600);
  ASSERT_TRUE(truncated.isOpen()) << std::strerror(errno);
  EXPECT_EQ(readFile(path), "");
}

// Covers both accepted owners: the first file belongs to the effective user, root, and the second
// to the expected owner.
TEST(OpenForOwner, HandsOverAFileRootMadeAndTakesOneTheRunUserOwns) {
  if (!isRoot()) GTEST_SKIP() << "only root can hand files over";
  TempDir dir;
  const std::string rootMade = dir.file("log");
  writeFile(rootMade, "root's line\n");
  // A read-only descriptor is enough here, because fchown does not need write access.
  UniqueFd fd = openForOwner(rootMade, O_RDONLY, 0600, kRunUser, kRunGroup);
  ASSERT_TRUE(fd.isOpen()) << std::strerror(errno);
  EXPECT_EQ(lstatOf(rootMade).st_uid, kRunUser);
  EXPECT_EQ(lstatOf(rootMade).st_gid, kRunGroup);
  EXPECT_EQ(readFile(rootMade), "root's line\n");

  // Already the run user's, but of another group: only the group changes.
  const std::string runUsers = dir.file("connects");
  writeFile(runUsers, "");
  ASSERT_EQ(::chown(runUsers.c_str(), kRunUser, 0), 0);
  EXPECT_TRUE(openForOwner(runUsers, O_WRONLY | O_APPEND, 0600, kRunUser, kRunGroup).isOpen());
  EXPECT_EQ(lstatOf(runUsers).st_uid, kRunUser);
  EXPECT_EQ(lstatOf(runUsers).st_gid, kRunGroup);
}

}  // namespace
}  // namespace diduvuvir
