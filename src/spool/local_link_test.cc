// The local link of uploads: comparing with the client's own copy, linking it when every
// byte matched, falling back to a normal upload at the first that does not, and what a
// hostile local user can name as his "own copy".
#include "spool/local_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string linkTarget(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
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
    EXPECT_EQ(upload(name, path, c.sent, c.piece), c.replies);
    EXPECT_EQ(isLink(inSession(name)), c.linked);
    if (c.linked) {
      EXPECT_EQ(linkTarget(inSession(name)), path);
      EXPECT_TRUE(link.made(inSession(name), path));
    } else {
      // The local head, then the client's bytes (compared whole: a diff of megabytes
      // helps nobody).
      const std::string stored = readFile(inSession(name));
      EXPECT_EQ(stored.size(), c.sent.size());
      EXPECT_TRUE(stored == c.sent);
      EXPECT_FALSE(link.made(inSession(name), path));
    }
  }
  // Only the stored copies count against the session.
  EXPECT_EQ(session->files(), 5);
}

TEST_F(LocalLinkTest, AnUploadReplacesWhatHadItsName) {
  const std::string path = localFile("a", "abc");
  StringSource old("old");
  session->putFile("x", old, 3, 0644, 0);
  upload("x", path, "abc", 3);
  EXPECT_EQ(linkTarget(inSession("x")), path);
}

TEST_F(LocalLinkTest, TheInputEndingWhileComparingIsReported) {
  const std::string path = localFile("a", pattern(100));
  ASSERT_TRUE(start("a", path));
  StringSource input(pattern(40));
  EXPECT_EQ(thrownMessage([&] { proceed(input, 100); }), "unexpected end of inStream");
  // Nothing of it reached the session; the next upload starts afresh.
  EXPECT_FALSE(testing::exists(inSession("a")));
  EXPECT_EQ(upload("b", path, pattern(100), 100), std::vector<std::string>{"file continued"});
  EXPECT_TRUE(isLink(inSession("b")));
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
    EXPECT_FALSE(isLink(inSession(name)));
    EXPECT_EQ(readFile(inSession(name)), "root only");
  }
  // The same bytes against the public copy are linked; a trailing '/' is dropped.
  EXPECT_TRUE(start("p", pub + "/"));
  StringSource input("root only");
  EXPECT_EQ(proceed(input, 9), "file continued");
  finish();
  EXPECT_EQ(linkTarget(inSession("p")), pub);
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
    EXPECT_FALSE(isLink(inSession(name)));
    link.reset();
  }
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
