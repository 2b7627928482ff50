// Path, the directory helpers, the info file and the waiting queue.
#include "spool/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/exception.h"
#include "spool/spool_files.h"
#include "spool/spool_test_util.h"
#include "writers/queue.h"

namespace diduvuvir {
namespace {

using testing::exists;
using testing::readFile;

TEST(PathTest, NameParentAndJoin) {
  struct Case {
    const char* text;
    const char* normalised;
    const char* name;
    const char* parent;
  };
  const Case cases[] = {
      {"/spool/alice-1/", "/spool/alice-1", "alice-1", "/spool"},
      {"/spool", "/spool", "spool", "/"},
      {"/", "/", "", "/"},
      {"///", "/", "", "/"},
      {"track001", "track001", "track001", "/"},
      {"a/b//", "a/b", "b", "a"},
  };
  // Each row's input is streamed into the failure message, so a failing row can be told apart.
  for (const Case& c : cases) {
    const Path p(c.text);
    EXPECT_EQ(p.text(), c.normalised) << c.text;
    EXPECT_EQ(p.name(), c.name) << c.text;
    EXPECT_EQ(p.parent(), c.parent) << c.text;
  }
  // "/s/" is held as "/s", so the join builds "/s/x/" and the constructor cuts the last slash
  // again.
  EXPECT_EQ(Path("/s/").join("x/").text(), "/s/x");
}

class SpoolFilesTest : public testing::SpoolTest {};

TEST_F(SpoolFilesTest, MakeDirsAndRemoveTreeStayInside) {
  ASSERT_TRUE(makeDirs(String(spool + "/a/b/c")));
  struct stat st;
  ASSERT_EQ(::stat((spool + "/a/b").c_str(), &st), 0);
  // Looks at a directory made on the way to "c", not at the last one: parents must be private to
  // their owner too. The mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(makeDirs(String(spool + "/a/b/c")));  // existing: fine
  // A file in the way ends it with false.
  { std::ofstream(spool + "/file") << "x"; }
  EXPECT_FALSE(makeDirs(String(spool + "/file/sub")));

  // A link inside the tree is removed, never followed.
  const std::string outside = spool + "/outside";
  // Lies beside "/a", so removing "/a" could reach "keep" only by going through the link.
  ASSERT_TRUE(makeDirs(String(outside)));
  { std::ofstream(outside + "/keep") << "keep"; }
  ASSERT_EQ(::symlink(outside.c_str(), (spool + "/a/b/link").c_str()), 0);
  { std::ofstream(spool + "/a/b/c/f") << "f"; }
  removeTree(String(spool + "/a"));
  EXPECT_FALSE(exists(spool + "/a"));
  EXPECT_EQ(readFile(outside + "/keep"), "keep");
  removeTree(String(spool + "/missing"));  // nothing, no error
}

TEST_F(SpoolFilesTest, InfoFileReadingAndAtomicWriting) {
  const String dir(spool);
  // The directory exists but has no info file yet, and that file is what makes it a session.
  EXPECT_FALSE(isSession(dir));
  EXPECT_THROW(readInfo(dir), Exception);
  try {
    readSize(dir);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "internal error: can't read sessionInfo");
  }

  { std::ofstream(spool + "/DIDuvuvir.info") << "# note\n\nFILES=3\nother=9\nsizeinkbytes = 12\n"; }
  EXPECT_TRUE(isSession(dir));
  // Keys match in any letter case and with spaces around "=", so "FILES=3" and "sizeinkbytes = 12"
  // both count; the note, the blank line and the unknown key are skipped.
  SessionCounts c = readInfo(dir);
  EXPECT_EQ(c.files, 3);
  EXPECT_EQ(c.tracks, 0);  // missing line
  EXPECT_EQ(c.sizeInKBytes, 12);

  c.tracks = 2;
  ASSERT_TRUE(writeInfo(dir, c));
  // The file is written anew from the counts, in fixed order and spelling, so the note and
  // "other=9" are gone.
  EXPECT_EQ(readFile(spool + "/DIDuvuvir.info"), "sizeInKBytes=12\nfiles=3\ntracks=2\n");
  EXPECT_FALSE(exists(spool + "/DIDuvuvir.info.tmp"));
}

TEST(QueueTest, RanksFollowArrivalAndGapsClose) {
  Queue q;
  EXPECT_EQ(q.getRank(7), Queue::kNotQueued);
  EXPECT_EQ(Queue::kNotQueued, 1000);
  for (int job : {10, 20, 30}) q.add(job);
  EXPECT_EQ(q.getRank(10), 0);
  EXPECT_EQ(q.getRank(30), 2);
  q.remove(20);
  q.remove(99);  // absent: nothing
  // Ranks are positions counted from 0: with 20 gone, 30 moves from 2 to 1.
  EXPECT_EQ(q.getRank(30), 1);
  EXPECT_EQ(q.count(), 2);
}

TEST(QueueTest, TheThousandAndFirstJobIsRefused) {
  Queue q;
  for (int i = 0; i < Queue::kCapacity; ++i) q.add(i);
  try {
    q.add(5000);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "too many users at the same time");
  }
  // A refused add must leave the queue as it was: still full, and 5000 without a rank.
  EXPECT_EQ(q.count(), Queue::kCapacity);
  EXPECT_EQ(q.getRank(5000), Queue::kNotQueued);
}

}  // namespace
}  // namespace diduvuvir
