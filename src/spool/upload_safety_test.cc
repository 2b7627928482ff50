// What a hostile or unlucky client can do to the spool: byte counts at the edges of the
// number range, names that mean the track itself, mode bits beyond the permissions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/exception.h"
#include "spool/session.h"
#include "spool/spool_files.h"
#include "spool/spool_test_util.h"
#include "spool/store.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

using testing::exists;
using testing::readFile;
using testing::StringSource;

class UploadSafetyTest : public testing::SpoolTest {};

// Counts past the session limit (some so large that rounding them up to KB overflows a
// signed 64-bit number) and negative ones must be refused before any byte is taken as
// file data: nothing is written, nothing is charged, and the input stays in step.
TEST_F(UploadSafetyTest, CountsAtTheEdgesOfTheRangeAreRefused) {
  makeStore();
  struct Case {
    long long count;
    const char* error;
  };
  const Case cases[] = {
      {LLONG_MAX, "session to big"},
      {LLONG_MAX - 1022, "session to big"},  // 2^63 - 1023: the first that overflowed
      {LLONG_MAX - 1023, "session to big"},
      {11 * 1048576LL, "session to big"},  // just a little past the 10 MB limit
      {-1, "error in command"},
  };
  const struct {
    const char* what;
    std::function<void(Session&, ByteSource&, long long)> upload;
  } paths[] = {
      {"putFile", [](Session& s, ByteSource& in, long long n) { s.putFile("f", in, n, -1, 0); }},
      {"putFileContinue",
       [](Session& s, ByteSource& in, long long n) {
         s.putFileStart("g");
         s.putFileContinue(in, n);
       }},
      {"storeTrack",
       [](Session& s, ByteSource& in, long long n) {
         s.newTrack("iso", false);
         s.storeTrack(in, n);
       }},
  };
  int id = 0;
  for (const auto& path : paths) {
    for (const Case& c : cases) {
      const std::string what = std::string(path.what) + " " + std::to_string(c.count);
      auto s = openSession(std::to_string(++id).c_str(), true);
      // What a client sends after a count it cannot honour: some bytes, then it hangs up.
      StringSource in(std::string(4096, 'd'));
      EXPECT_THROW_MESSAGE(path.upload(*s, in, c.count), c.error) << what;
      EXPECT_EQ(s->sizeInKBytes(), 0) << what;
      EXPECT_EQ(store->sizeInKBytes(), 0) << what;
      // A negative count announces no bytes: the next "command" is still there.
      if (c.count < 0) {
        EXPECT_EQ(in.rest().size(), 4096u) << what;
      }
    }
  }
}

// Info files are read back at every start; one that a crash, an older version or a
// local user left with absurd sizes must not wrap the store's total around (which would
// switch the limits off) nor make it negative.
TEST_F(UploadSafetyTest, AbsurdSizesInInfoFilesDoNotWrapTheStoreTotal) {
  const std::pair<const char*, std::string> planted[] = {
      {"huge", "sizeInKBytes=9223372036854775807\nfiles=1\ntracks=1\n"},
      {"huge2", "sizeInKBytes=9223372036854774785\nfiles=2147483648\ntracks=-5\n"},
      {"negative", "sizeInKBytes=-1\nfiles=1\ntracks=1\n"},
  };
  std::time_t mtime = 1000;
  for (const auto& [id, text] : planted) {
    ASSERT_TRUE(makeDirs(String(sessionDir(id))));
    ::diduvuvir::testing::writeFile(sessionDir(id) + "/DIDuvuvir.info", text);
    // The absurd ones are the oldest, so the purge takes them first.
    const struct timespec old[2] = {{mtime, 0}, {mtime, 0}};
    ++mtime;
    ASSERT_EQ(::utimensat(AT_FDCWD, sessionDir(id).c_str(), old, 0), 0);
  }
  makeStore();
  EXPECT_GT(store->sizeInKBytes(), store->maxSizeInKBytes());
  const SessionCounts counts = readInfo(String(sessionDir("huge2")));
  EXPECT_GE(counts.files, 0);
  EXPECT_GE(counts.tracks, 0);

  // The next write finds the spool over its limit and purges the absurd sessions; what
  // is left is exactly what was written since.
  auto s = openSession("new", true);
  StringSource one("x");
  s->putFile("f", one, 1, -1, 0);
  EXPECT_FALSE(exists(sessionDir("huge")));
  EXPECT_FALSE(exists(sessionDir("huge2")));
  EXPECT_EQ(store->sizeInKBytes(), 1);
  EXPECT_EQ(store->sessionsTotal(), 2);  // "negative" (read as empty) and "new"
}

// A name whose last component is "." names its directory, and one made of "." alone
// the track itself: an upload there would first delete what the directory holds. Such
// names are refused before anything is touched, and use up no track number.
TEST_F(UploadSafetyTest, NamesOfADirectoryItselfAreRefusedAndChangeNothing) {
  makeStore();
  auto s = openSession("s", true);
  StringSource keep("kept");
  s->putFile("a/keep.txt", keep, 4, -1, 0);
  const std::string track = sessionDir("s") + "/track001";
  const struct {
    const char* what;
    std::function<void(const String&)> run;
  } operations[] = {
      {"putFileStart", [&](const String& name) { s->putFileStart(name); }},
      {"putFile",
       [&](const String& name) {
         StringSource in("xy");
         s->putFile(name, in, 2, -1, 0);
       }},
      {"putDummy", [&](const String& name) { s->putDummy(name, "t", 30, -1, 0); }},
      {"mkdir", [&](const String& name) { s->mkdir(name, 0); }},
      {"remove", [&](const String& name) { s->remove(name); }},
      {"linkFile", [&](const String& name) { s->linkFile(name, "/etc"); }},
  };
  for (const auto& op : operations) {
    for (const char* name : {".", "a/.", "./.", "a/./.", "/", "", "a//."}) {
      const std::string what = std::string(op.what) + " <" + name + ">";
      EXPECT_THROW_MESSAGE(op.run(name), "invalid file name") << what;
      EXPECT_EQ(readFile(track + "/a/keep.txt"), "kept") << what;
      EXPECT_EQ(s->files(), 1) << what;
      EXPECT_EQ(s->tracks(), 1) << what;
    }
  }
  // "." inside a name is harmless: a/./b is a/b.
  StringSource in("b");
  s->putFile("a/./b", in, 1, -1, 0);
  EXPECT_EQ(readFile(track + "/a/b"), "b");
}

// A client's mode keeps only its permission bits: a set-user-id or set-group-id file
// owned by the server's user would hand that user's rights to whoever runs it.
TEST_F(UploadSafetyTest, ModesKeepOnlyThePermissionBits) {
  makeStore();
  auto s = openSession("s", true);
  const struct {
    int mode;
    mode_t expected;
  } cases[] = {{04755, 0755}, {02755, 0755},   {06777, 0777},
               {01777, 0777}, {0104755, 0755}, {0640, 0640}};
  for (const auto& c : cases) {
    StringSource in("#!");
    s->putFile("f", in, 2, c.mode, 1000000);
    struct stat st;
    ASSERT_EQ(::stat((sessionDir("s") + "/track001/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.mode;
    s->putDummy("d", "t", 30, c.mode, 1000000);
    ASSERT_EQ(::stat((sessionDir("s") + "/track001/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.mode;
  }
}

// Every name below `dir` (relative), and the KB its regular files take, each rounded up
// on its own (the info file aside).
struct Tree {
  std::vector<std::string> names;
  long long kb = 0;
};
Tree treeOf(const std::string& dir) {
  Tree tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(entry.path(), dir).string();
    tree.names.push_back(name);
    if (entry.is_regular_file() && name != "DIDuvuvir.info") {
      tree.kb += kbOf(static_cast<long long>(entry.file_size()));
    }
  }
  std::sort(tree.names.begin(), tree.names.end());
  return tree;
}

bool hasTemporary(const Tree& tree) {
  return std::any_of(tree.names.begin(), tree.names.end(), [](const std::string& name) {
    return name.find(".DIDuvuvir-") != std::string::npos || name.find(".tmp") != std::string::npos;
  });
}

// An upload shows under its name only once it is complete; until then it is written
// under a temporary name that no client can use.
TEST_F(UploadSafetyTest, UploadsUnderWayAreInvisibleUntilTheyComplete) {
  makeStore();
  auto s = openSession("s", true);
  const std::string dir = sessionDir("s");
  s->putFileStart("a/f");
  StringSource piece(std::string(3000, 'p'));
  s->putFileContinue(piece, 3000);
  EXPECT_FALSE(exists(dir + "/track001/a/f"));
  EXPECT_EQ(treeOf(dir + "/track001/a").names, std::vector<std::string>{".DIDuvuvir-upload"});
  s->putFileEnd(0644, 1000000);
  EXPECT_EQ(readFile(dir + "/track001/a/f"), std::string(3000, 'p'));
  EXPECT_EQ(treeOf(dir + "/track001/a").names, std::vector<std::string>{"f"});

  // A track grows under its temporary name over several pieces and gets its name when
  // the next track starts.
  s->newTrack("iso", false);
  for (const char* part : {"IS", "O"}) {
    StringSource in(part);
    s->storeTrack(in, static_cast<long long>(std::strlen(part)));
  }
  EXPECT_FALSE(exists(dir + "/track002.iso"));
  EXPECT_EQ(readFile(dir + "/.DIDuvuvir-track"), "ISO");
  s->newTrack("iso", false);
  EXPECT_EQ(readFile(dir + "/track002.iso"), "ISO");
  EXPECT_FALSE(exists(dir + "/.DIDuvuvir-track"));

  for (const char* name : {".DIDuvuvir-upload", "x/.DIDuvuvir-track/y", ".DIDuvuvir-z"}) {
    StringSource in("ab");
    EXPECT_THROW_MESSAGE(s->putFile(name, in, 2, -1, 0), "invalid file name") << name;
  }
  // Names that merely look alike are the client's own.
  StringSource in("ab");
  s->putFile(".DIDuvuvir.info.tmpABCDEF", in, 2, -1, 0);
}

// Hands out `limit` bytes, then ends the process as a kill would: no destructor runs,
// nothing is closed or renamed.
class CrashingSource : public ByteSource {
 public:
  explicit CrashingSource(std::size_t limit) : left_(limit) {}
  std::size_t read(char* data, std::size_t length) override {
    if (left_ == 0) ::_exit(0);
    const std::size_t n = std::min(length, left_);
    std::memset(data, 'c', n);
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
};

// A process killed with a file and a track under way leaves only temporaries, which no
// info file counts; the next store removes them, and its total is what is on disk.
TEST_F(UploadSafetyTest, WhatACrashLeavesIsRemovedAndNeverCounted) {
  makeStore();
  {
    auto s = openSession("s", true);
    StringSource done(std::string(1000, 'd'));
    s->putFile("done", done, 1000, -1, 0);
  }
  store.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    makeStore();
    auto s = openSession("s", false);
    s->putFileStart("cut");
    StringSource piece(std::string(2000, 'p'));
    s->putFileContinue(piece, 2000);
    s->newTrack("iso", false);
    // Several spool writes reach the disk before the end.
    CrashingSource crashing(600 * 1024);
    s->storeTrack(crashing, 1 << 20);
    ::_exit(1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(hasTemporary(treeOf(sessionDir("s"))));

  makeStore();
  const Tree after = treeOf(sessionDir("s"));
  EXPECT_FALSE(hasTemporary(after)) << ::testing::PrintToString(after.names);
  EXPECT_EQ(store->sizeInKBytes(), after.kb);
  EXPECT_EQ(store->sizeInKBytes(), 1);
  {
    auto s = openSession("s", false);
    EXPECT_EQ(s->files(), 1);
    // The data track of "cut" stays; the number of the image track the crash cut off is
    // free again, so the walk finds no gap.
    EXPECT_EQ(s->tracks(), 2);
  }

  // A leftover that appears in a closed session is removed when it is opened.
  ::diduvuvir::testing::writeFile(sessionDir("s") + "/track001/.DIDuvuvir-upload", "left");
  ::diduvuvir::testing::writeFile(sessionDir("s") + "/.DIDuvuvir.info.tmpQWERTY", "left");
  { auto s = openSession("s", false); }
  EXPECT_FALSE(hasTemporary(treeOf(sessionDir("s"))));
}

// Uploads are written in pieces as the bytes arrive; each write is charged in whole KB,
// so pieces must be whole KB or an upload would be charged more than its size (and a
// session refused below its limit).
TEST_F(UploadSafetyTest, UploadsAreChargedTheirSizeHoweverTheBytesArrive) {
  settings.maxMBytesPerSession = 1;
  makeStore();
  std::string content(1048576, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 977);
  int id = 0;
  for (const std::size_t arrival : {std::size_t{1}, std::size_t{1000}, std::size_t{1023},
                                    std::size_t{4097}, std::size_t{65535}, std::size_t{1} << 20}) {
    auto s = openSession(std::to_string(++id).c_str(), true);
    StringSource in(content + "NEXT", arrival);
    s->putFile("f", in, static_cast<long long>(content.size()), -1, 0);
    EXPECT_EQ(s->sizeInKBytes(), 1024) << arrival;
    EXPECT_EQ(readFile(sessionDir(std::to_string(id).c_str()) + "/track001/f"), content) << arrival;
    EXPECT_EQ(in.rest(), "NEXT") << arrival;
    StringSource one("x");
    EXPECT_THROW_MESSAGE(s->putFile("g", one, 1, -1, 0), "session to big") << arrival;
  }
}

TEST(KbOf, RoundsUpWithoutOverflow) {
  EXPECT_EQ(kbOf(0), 0);
  EXPECT_EQ(kbOf(1), 1);
  EXPECT_EQ(kbOf(1024), 1);
  EXPECT_EQ(kbOf(1025), 2);
  EXPECT_EQ(kbOf(-5), 0);
  EXPECT_EQ(kbOf(LLONG_MAX), (LLONG_MAX >> 10) + 1);
  EXPECT_EQ(kbOf(static_cast<std::size_t>(-1)), static_cast<long long>(1ULL << 54));
  EXPECT_TRUE(fitsWithin(0, 10, 10));
  EXPECT_FALSE(fitsWithin(1, 10, 10));
  EXPECT_FALSE(fitsWithin(LLONG_MAX, LLONG_MAX, 10));
  EXPECT_FALSE(fitsWithin(5, LLONG_MAX, LLONG_MAX - 1));
}

}  // namespace
}  // namespace diduvuvir
