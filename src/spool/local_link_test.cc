// The local link of uploads: comparing with the client's own copy, linking it when every
// byte matched, falling back to a normal upload at the first that does not, and what a
// hostile local user can name as his "own copy".
#include "spool/local_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "spool/spool_test_util.h"

namespace diduvuvir {
namespace {

using testing::readFile;
using testing::StringSource;
using testing::thrownMessage;
using testing::writeFile;

constexpr long long kMiB = 1048576;

// `size` bytes that differ from one position to the next.
std::string pattern(long long size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (long long i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// True when the session's entry `entry` is the file `local` itself (a hard link to it).
bool isSameFile(const std::string& entry, const std::string& local) {
  struct stat a;
  struct stat b;
  return ::lstat(entry.c_str(), &a) == 0 && ::stat(local.c_str(), &b) == 0 && S_ISREG(a.st_mode) &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A session, a directory every user may walk through for the local copies, and the
// steps of the connection: start (a normal upload when the local file is refused),
// continue (the session's own reply when the upload is not the link's), end.
class LocalLinkTest : public testing::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    settings.maxMBytesPerSession = 100;
    settings.maxMBytesInSpoolDir = 200;
    makeStore();
    session = openSession("s", true);
    ::chmod(local.path().c_str(), 0755);
  }

  std::string localFile(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    const std::string path = local.file(name);
    writeFile(path, bytes);
    ::chmod(path.c_str(), mode);
    return path;
  }

  bool start(const std::string& name, const std::string& localPath) {
    if (link.start(*session, String(name), String(localPath))) return true;
    session->putFileStart(String(name));
    return false;
  }
  std::string proceed(ByteSource& input, long long count) {
    if (!link.owns(*session)) {
      session->putFileContinue(input, count);
      return "file continued";
    }
    return link.proceed(*session, input, count) == LocalLink::Reply::kLinked ? "file linked"
                                                                             : "file continued";
  }
  void finish() {
    if (link.owns(*session)) {
      link.finish(*session, 0644, 1000000000);
    } else {
      session->putFileEnd(0644, 1000000000);
    }
  }
  // The whole upload of `sent` in pieces of `pieces` bytes (the last takes the rest);
  // the replies of the continue steps.
  std::vector<std::string> upload(const std::string& name, const std::string& localPath,
                                  const std::string& sent, long long piece) {
    start(name, localPath);
    StringSource input(sent + "next");
    std::vector<std::string> replies;
    for (long long done = 0; done < static_cast<long long>(sent.size());) {
      const long long n = std::min<long long>(piece, static_cast<long long>(sent.size()) - done);
      replies.push_back(proceed(input, n));
      done += n;
    }
    finish();
    EXPECT_EQ(input.rest(), "next");
    return replies;
  }
  std::string inSession(const std::string& name) const {
    return const_cast<LocalLinkTest*>(this)->sessionDir("s") + "/track001/" + name;
  }

  testing::TempDir local;
  std::unique_ptr<Session> session;
  LocalLink link;
};

TEST_F(LocalLinkTest, LinksOnlyWhenEveryByteMatched) {
  using Lines = std::vector<std::string>;
  const std::string big = pattern(5 * kMiB);
  std::string changedLate = big;
  changedLate[3 * kMiB + 17] ^= 1;  // past the head: the tail of someone else's file
  std::string tenChanged = "0123456789";
  tenChanged[5] = 'X';
  const Lines continued(1, "file continued");
  const Lines bigReplies = {"file continued", "file linked", "file linked", "file linked",
                            "file linked",    "file linked", "file linked", "file linked"};
  struct Case {
    const char* what;
    std::string local;
    std::string sent;
    long long piece;
    Lines replies;
    bool linked;
  };
  const Case cases[] = {
      {"ten matching bytes", "0123456789", "0123456789", 10, continued, true},
      {"one differing byte", "0123456789", tenChanged, 10, continued, false},
      {"empty file", "", "", 1, {}, true},
      {"client copy shorter", "0123456789", "01234", 5, continued, false},
      {"client copy longer", "01234", "0123456789", 10, continued, false},
      {"5 MB matching", big, big, 700000, bigReplies, true},
      {"5 MB changed after its first MiB", big, changedLate, 700000, bigReplies, false},
      {"differing in the first MiB", big, std::string(1, big[0] ^ 1) + big.substr(1), 700000,
       Lines{"file continued", "file continued", "file continued", "file continued",
             "file continued", "file continued", "file continued", "file continued"},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(++n);
    const std::string path = localFile(name, c.local);
    const long long before = session->sizeInKBytes();
    EXPECT_EQ(upload(name, path, c.sent, c.piece), c.replies);
    EXPECT_EQ(isSameFile(inSession(name), path), c.linked);
    // Only a stored copy takes space of the session.
    if (c.linked) {
      EXPECT_EQ(session->sizeInKBytes(), before);
    } else {
      EXPECT_GE(session->sizeInKBytes() - before, static_cast<long long>(c.sent.size() / 1024));
      // The local head, then the client's bytes (compared whole: a diff of megabytes
      // helps nobody).
      const std::string stored = readFile(inSession(name));
      EXPECT_EQ(stored.size(), c.sent.size());
      EXPECT_TRUE(stored == c.sent);
    }
  }
  // A linked file counts as a file, as an upload does.
  EXPECT_EQ(session->files(), 8);
}

TEST_F(LocalLinkTest, AnUploadReplacesWhatHadItsName) {
  const std::string path = localFile("a", "abc");
  StringSource old("old");
  session->putFile("x", old, 3, 0644, 0);
  upload("x", path, "abc", 3);
  EXPECT_TRUE(isSameFile(inSession("x"), path));
}

TEST_F(LocalLinkTest, TheInputEndingWhileComparingIsReported) {
  const std::string path = localFile("a", pattern(100));
  ASSERT_TRUE(start("a", path));
  StringSource input(pattern(40));
  EXPECT_EQ(thrownMessage([&] { proceed(input, 100); }), "unexpected end of inStream");
  // Nothing of it reached the session; the next upload starts afresh.
  EXPECT_FALSE(testing::exists(inSession("a")));
  EXPECT_EQ(upload("b", path, pattern(100), 100), std::vector<std::string>{"file continued"});
  EXPECT_TRUE(isSameFile(inSession("b"), path));
}

TEST_F(LocalLinkTest, AnUploadLeftUnfinishedLeavesNothing) {
  const std::string path = localFile("a", "abc");
  ASSERT_TRUE(start("a", path));
  StringSource input("abc");
  EXPECT_EQ(proceed(input, 3), "file continued");
  link.reset();  // the next putFileStart, or the end of the connection
  EXPECT_FALSE(link.owns(*session));
  EXPECT_FALSE(testing::exists(inSession("a")));
}

// What a local user who is not the server's user may name as his copy: each falls back
// to a normal upload (the bytes are stored as sent), none blocks, none is linked.
TEST_F(LocalLinkTest, HostileLocalPathsFallBackToANormalUpload) {
  const std::string secret = localFile("secret", "root only", 0600);
  const std::string pub = localFile("public", "root only");
  ::symlink(secret.c_str(), local.file("toSecret").c_str());
  ::mkfifo(local.file("fifo").c_str(), 0666);
  ::mkdir(local.file("d").c_str(), 0755);
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"a file only its owner may read", secret},
      {"a symbolic link to it", local.file("toSecret")},
      {"a FIFO", local.file("fifo")},
      {"a path with ..", local.file("d/../public")},
      {"a relative path", "public"},
      {"a directory", local.file("d")},
      {"a missing file", local.file("missing")},
      {"a device", "/dev/zero"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "h" + std::to_string(++n);
    EXPECT_FALSE(start(name, c.path));
    StringSource input("root only");
    EXPECT_EQ(proceed(input, 9), "file continued");
    finish();
    EXPECT_FALSE(isSameFile(inSession(name), c.path));
    EXPECT_EQ(readFile(inSession(name)), "root only");
  }
  // The same bytes against the public copy are linked; a trailing '/' is dropped.
  EXPECT_TRUE(start("p", pub + "/"));
  StringSource input("root only");
  EXPECT_EQ(proceed(input, 9), "file continued");
  finish();
  EXPECT_TRUE(isSameFile(inSession("p"), pub));
  // Names are bytes: '@', '%', UTF-8 and a byte that is no UTF-8 at all, on both sides.
  const std::string odd = localFile("a@b%41\xc3\xa9\xff", "root only");
  EXPECT_TRUE(start("d@%\xc3\xa9/\xff", odd));
  StringSource again("root only");
  EXPECT_EQ(proceed(again, 9), "file continued");
  finish();
  EXPECT_TRUE(isSameFile(inSession("d@%\xc3\xa9/\xff"), odd));
}

// The local file changes under the upload: bytes already dropped cannot be taken from
// it any more, and a file that is no longer what was compared is not linked. The
// upload fails, the input stays in step.
TEST_F(LocalLinkTest, ALocalFileThatChangesDuringTheUploadIsNeitherLinkedNorTrusted) {
  const std::string big = pattern(3 * kMiB);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    std::string sent;      // what the client sends after the change
    bool failsAtContinue;  // else at the end
  };
  std::string tail = big.substr(2 * kMiB);
  tail[0] ^= 1;
  const Case cases[] = {
      {"grows", [](const std::string& p) { writeFile(p, pattern(4 * kMiB)); }, big.substr(2 * kMiB),
       false},
      {"shrinks", [](const std::string& p) { ::truncate(p.c_str(), kMiB); }, big.substr(2 * kMiB),
       true},
      {"changed in place, then differs",
       [](const std::string& p) {
         std::string bytes = pattern(3 * kMiB);
         bytes[10] ^= 1;
         writeFile(p, bytes);
       },
       tail, true},
      {"replaced by another file",
       [this](const std::string& p) {
         const std::string other = localFile("other", pattern(3 * kMiB));
         ::rename(other.c_str(), p.c_str());
       },
       big.substr(2 * kMiB), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "c" + std::to_string(++n);
    const std::string path = localFile(name, big);
    ASSERT_TRUE(start(name, path));
    StringSource input(big.substr(0, 2 * kMiB) + c.sent + "next");
    EXPECT_EQ(proceed(input, 2 * kMiB), "file linked");
    // ctime has a coarse clock: make sure the change shows.
    ::usleep(20000);
    c.change(path);
    if (c.failsAtContinue) {
      EXPECT_EQ(thrownMessage([&] { proceed(input, kMiB); }),
                "local file changed during the upload");
    } else {
      EXPECT_EQ(proceed(input, kMiB), "file linked");
      EXPECT_EQ(thrownMessage([&] { finish(); }), "local file changed during the upload");
    }
    EXPECT_EQ(input.rest(), "next");
    EXPECT_FALSE(isSameFile(inSession(name), path));
    link.reset();
  }
}

// The local file as the session gets it when no hard link can be made: a copy taken from
// the descriptor that was compared, stored and charged as an upload, with the client's
// mode and time. A set-user-ID file is always copied (on the spool's own file system,
// where the kernel copies), a file on another file system must be (a buffer copies).
TEST_F(LocalLinkTest, WithoutAHardLinkTheComparedFileIsCopiedAndCharged) {
  char shmPattern[] = "/dev/shm/locallinkXXXXXX";
  if (::mkdtemp(shmPattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::string shm = shmPattern;
  ::chmod(shm.c_str(), 0755);
  struct Removed {
    std::string dir;
    ~Removed() { std::filesystem::remove_all(dir); }
  } removed{shm};

  const std::string bytes = pattern(3 * kMiB + 5);
  const std::string other = shm + "/other";
  writeFile(other, bytes);
  ::chmod(other.c_str(), 0644);
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"a set-user-ID program", localFile("setuid", bytes, 04755)},
      {"a file on another file system", other},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "copy" + std::to_string(++n);
    const long long before = session->sizeInKBytes();
    const long long storeBefore = store->sizeInKBytes();
    EXPECT_EQ(
        upload(name, c.path, bytes, kMiB),
        (std::vector<std::string>{"file linked", "file linked", "file linked", "file linked"}));
    struct stat st;
    ASSERT_EQ(::lstat(inSession(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_FALSE(isSameFile(inSession(name), c.path));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_TRUE(readFile(inSession(name)) == bytes);
    EXPECT_EQ(session->sizeInKBytes() - before, 3 * 1024 + 1);
    EXPECT_EQ(store->sizeInKBytes() - storeBefore, 3 * 1024 + 1);
    // Linked for the rest of the upload's life: the next bytes are dropped as they were.
    EXPECT_TRUE(link.owns(*session));
  }
  EXPECT_EQ(session->files(), 2);

  // A copy beyond the session's limit is refused as an upload is; the session keeps an
  // empty file under the name, counted as such, and goes on taking uploads.
  session.reset();
  link.reset();
  settings.maxMBytesPerSession = 2;
  makeStore();
  session = openSession("small", true);
  const long long storeBefore = store->sizeInKBytes();
  ASSERT_TRUE(start("big", other));
  StringSource input(bytes);
  EXPECT_EQ(proceed(input, static_cast<long long>(bytes.size())), "file linked");
  EXPECT_EQ(thrownMessage([&] { link.finish(*session, 0644, 0); }), "session to big");
  const std::string entry = sessionDir("small") + "/track001/big";
  EXPECT_EQ(readFile(entry), "");
  EXPECT_EQ(session->files(), 1);
  EXPECT_EQ(session->sizeInKBytes(), 0);
  EXPECT_EQ(store->sizeInKBytes(), storeBefore);
  StringSource next("abc");
  session->putFile("after", next, 3, 0644, 0);
  EXPECT_EQ(readFile(sessionDir("small") + "/track001/after"), "abc");
}

// A linked file is the client's own, not the server's to change: making a directory of
// its name leaves its times as they were.
TEST_F(LocalLinkTest, ALinkedFileIsNeverChangedThroughTheSession) {
  const std::string path = localFile("a", "abc");
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  upload("a", path, "abc", 3);
  ASSERT_TRUE(isSameFile(inSession("a"), path));
  session->mkdir("a", 12345);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(readFile(path), "abc");
}

// A client elsewhere never gets here (the connection checks its address); within the
// session the link is made only in the session the upload began in.
TEST_F(LocalLinkTest, BelongsToTheSessionItBeganIn) {
  const std::string path = localFile("a", "abc");
  ASSERT_TRUE(start("a", path));
  session.reset();
  session = openSession("t", true);
  EXPECT_FALSE(link.owns(*session));
}

}  // namespace
}  // namespace diduvuvir
