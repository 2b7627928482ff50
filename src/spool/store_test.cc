// The store: opening and waiting, accounting, purge, listing and restart.
#include "spool/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/exception.h"
#include "base/unique_handle.h"
#include "spool/session.h"
#include "spool/spool_test_util.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

using testing::eventually;
using testing::exists;
using testing::readFile;
using testing::StringSource;

// Runs a real store over a spool directory and checks its answers against the files and totals it
// leaves there. Most tests build the store with makeStore once the settings are in place, put
// sessions into it, then compare sizeInKBytes, sessionsTotal and the directories on disk. Closed
// sessions get a chosen modification time, which is what the purge order and the refresh on
// opening are measured by. Expected failures are turned into their message text, so a call that
// wrongly succeeds shows up as "no error". Calls that block run in a thread of their own, and
// their results are read after the join.
class StoreTest : public testing::SpoolTest {
 protected:
  // A closed session holding one file of `kb` KB, its directory dated `mtime`.
  void closedSession(const char* id, int kb, std::time_t mtime) {
    {
      auto s = openSession(id, true, 90);
      StringSource data(std::string(static_cast<std::size_t>(kb) * 1024, 'x'));
      s->putFile("f", data, kb * 1024LL, -1, 0);
    }
    // The session has to be closed by now: entries created or renamed in its directory would move
    // the modification time away from `mtime` again.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sessionDir(id).c_str(), times, 0), 0);
  }

  std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.message.str();
    }
    return "no error";
  }
};

// Both parts lose their own "-" and "/", so the one dash left separates user from id; a leading
// ":" is kept. In the long case 63 of the 70 letters plus the dash fill the 64 characters, and
// nothing of the id remains.
TEST_F(StoreTest, DirectoryNamesReplaceSeparatorsAndAreCut) {
  EXPECT_EQ(Store::sessionDirName("alice", "cd-1/2"), "alice-cd_1_2");
  EXPECT_EQ(Store::sessionDirName(":bo-b/x", ""), ":bo_b_x-");
  const String longName = Store::sessionDirName(std::string(70, 'o'), "id");
  EXPECT_EQ(longName.length(), 64);
  EXPECT_EQ(longName.substring(63), "-");
}

TEST_F(StoreTest, OpenSessionLimitQueuesRanksAndCancels) {
  makeStore();
  auto first = openSession("one", true, 1);
  auto second = openSession("two", true, 2);
  EXPECT_EQ(store->openSessions(), 2);
  // Holding a session is no waiting.
  EXPECT_EQ(store->waitingForPlace(), 0);

  // A third connection waits for a place and is told its rank.
  testing::FakeWaiter waiter3;
  std::unique_ptr<Session> third;
  std::thread t([&] { third = store->createSession(waiter3, 3, "alice", "three", true); });
  ASSERT_TRUE(eventually([&] { return waiter3.waiting.load(); }));
  // Second in the queue behind the one place left to wait for.
  EXPECT_EQ(waiter3.hints(), std::vector<std::string>{"rank 1"});

  // A fourth waits behind it and gives up.
  testing::FakeWaiter waiter4;
  std::string cancelled;
  std::thread t4([&] {
    try {
      store->createSession(waiter4, 4, "alice", "four", true);
    } catch (const Exception& e) {
      cancelled = e.message.str();
    }
  });
  ASSERT_TRUE(eventually([&] { return waiter4.waiting.load(); }));
  EXPECT_EQ(store->waitingForPlace(), 2);
  waiter4.cancel = true;
  t4.join();
  EXPECT_EQ(cancelled, "Waiting for session cancelled.");
  // The one that gave up has left the queue.
  EXPECT_EQ(store->waitingForPlace(), 1);

  first.reset();  // closing frees a place for the third
  t.join();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(waiter3.hints(), std::vector<std::string>{"rank 1"});
  EXPECT_EQ(store->openSessions(), 2);
  EXPECT_EQ(store->waitingForPlace(), 0);
  EXPECT_TRUE(store->isActive("alice-three"));
  EXPECT_FALSE(store->isActive("alice-one"));
}

TEST_F(StoreTest, OpeningRules) {
  makeStore();
  {
    auto s = openSession("busy", true, 1);
    EXPECT_EQ(errorOf([&] { openSession("busy", false, 2); }), "The session ID is already active.");
    // The refused connection holds no place: with two places, another opens at once
    // instead of waiting behind it (this waiter gives up at the first wait).
    testing::FakeWaiter impatient;
    impatient.cancel = true;
    std::unique_ptr<Session> other;
    EXPECT_EQ(errorOf([&] { other = store->createSession(impatient, 3, "alice", "other", true); }),
              "no error");
    EXPECT_TRUE(impatient.hints().empty());
    EXPECT_EQ(errorOf([&] { store->removeSession("alice-busy"); }),
              "Cannot remove an active session.");
  }
  { std::ofstream(sessionDir("plain")) << "not a session"; }
  EXPECT_EQ(errorOf([&] { openSession("plain", true); }), "Cannot get session directory.");
}

TEST_F(StoreTest, NewStartsEmptyOpenKeepsAndRefreshes) {
  makeStore();
  closedSession("keep", 3, 1000);
  EXPECT_EQ(store->sessionsTotal(), 1);
  EXPECT_EQ(store->sizeInKBytes(), 3);
  {
    auto s = openSession("keep", false);
    EXPECT_EQ(s->files(), 1);
    struct stat st;
    ASSERT_EQ(::stat(sessionDir("keep").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1000);  // marked as recently used
  }
  {
    // Opening as new reuses the directory, so the session count stays at 1 while its 3 KB are
    // given back.
    auto s = openSession("keep", true);
    EXPECT_EQ(s->files(), 0);
    EXPECT_FALSE(exists(sessionDir("keep") + "/track001"));
  }
  EXPECT_EQ(store->sessionsTotal(), 1);
  EXPECT_EQ(store->sizeInKBytes(), 0);
}

TEST_F(StoreTest, EveryWriteIsRoundedUpToWholeKB) {
  makeStore();
  auto s = openSession("kb", true);
  struct Case {
    std::size_t bytes;
    long long kb;
  };
  for (const Case c : {Case{1, 1}, Case{1024, 1}, Case{1025, 2}, Case{0, 0}}) {
    // Each round uploads "f" again and still expects the full charge: after the 1-byte round the
    // total is 1 KB, after the 1024-byte round 2 KB. Replacing a file therefore gives nothing
    // back.
    const long long before = store->sizeInKBytes();
    s->putFileStart("f");
    s->putFileContinue(std::string(c.bytes, 'b').data(), c.bytes);
    s->putFileEnd(-1, 0);
    EXPECT_EQ(store->sizeInKBytes() - before, c.kb) << c.bytes;
  }
}

TEST_F(StoreTest, PurgeTakesTheLeastRecentlyUsedClosedSessions) {
  settings.maxMBytesInSpoolDir = 2;  // 2048 KB
  makeStore();
  closedSession("old", 600, 1000);
  closedSession("mid", 600, 2000);
  // This session stays open throughout, so it is no candidate for the purge, however much it
  // holds.
  auto s = openSession("new", true);
  StringSource data(std::string(1000 * 1024, 'n'));
  s->putFile("big", data, 1000 * 1024, -1, 0);  // 2200 KB in all: "old" goes
  EXPECT_FALSE(exists(sessionDir("old")));
  EXPECT_TRUE(exists(sessionDir("mid")));
  // 2200 - 600 = 1600 KB is within 2048, so the purge stops after one session and "mid" survives.
  EXPECT_EQ(store->sizeInKBytes(), 1600);
  EXPECT_EQ(store->sessionsTotal(), 2);

  StringSource more(std::string(900 * 1024, 'm'));
  s->putFile("more", more, 900 * 1024, -1, 0);  // 2500 KB: "mid" goes too
  EXPECT_FALSE(exists(sessionDir("mid")));
  EXPECT_EQ(store->sizeInKBytes(), 1900);
}

TEST_F(StoreTest, OutOfDiskSpaceWhenOnlyOpenSessionsAreLeft) {
  settings.maxMBytesInSpoolDir = 1;
  makeStore();
  auto other = openSession("other", true, 2);
  auto s = openSession("full", true, 1);
  // One source feeds both uploads, like a connection with a command following the data. 900 + 300
  // = 1200 KB exceeds the 1024 KB limit, so the second upload is the one refused.
  StringSource data(std::string(900 * 1024, 'a') + std::string(300 * 1024, 'b') + "next\n");
  s->putFile("a", data, 900 * 1024, -1, 0);
  EXPECT_EQ(errorOf([&] { s->putFile("b", data, 300 * 1024, -1, 0); }), "out of disk space");
  EXPECT_EQ(data.rest(), "next\n");  // the refused upload was read to its end
  EXPECT_TRUE(exists(sessionDir("other")));
  // The refused bytes are charged neither to the store nor to the session.
  EXPECT_EQ(store->sizeInKBytes(), 900);
  EXPECT_EQ(s->sizeInKBytes(), 900);
}

// A local copy the kernel makes is charged as an upload before its first byte lands: a
// copy refused for space leaves the file as it was and the accounts as they were.
TEST_F(StoreTest, AKernelCopyRefusedForSpaceLeavesNothingInTheFileAndNothingCharged) {
  settings.maxMBytesInSpoolDir = 1;
  makeStore();
  testing::TempDir local;  // the client's own copy, on the spool's file system
  const std::string source = local.file("source");
  testing::writeFile(source, std::string(900 * 1024, 's'));
  const std::string target = spool + "/target";
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(in && out);
  std::size_t written = 0;
  if (!store->copyFrom(in.get(), 0, 200 * 1024, out.get(), &written))
    GTEST_SKIP() << "the kernel does not copy between these files here";
  EXPECT_EQ(written, 200u * 1024);
  EXPECT_EQ(store->sizeInKBytes(), 200);

  // 200 KB and 900 KB are more than the spool's 1024; nothing closed is left to purge.
  EXPECT_EQ(errorOf([&] { store->copyFrom(in.get(), 0, 900 * 1024, out.get(), &written); }),
            "out of disk space");
  EXPECT_EQ(written, 0u);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 200 * 1024) << "bytes of the refused copy reached the spool";
  EXPECT_EQ(::lseek(out.get(), 0, SEEK_CUR), 200 * 1024);
  EXPECT_EQ(store->sizeInKBytes(), 200);
  EXPECT_EQ(StoreTestAccess::inFlightBytes(*store), 0);

  // What fits is still copied by the kernel, from where the refused copy would have begun.
  EXPECT_TRUE(store->copyFrom(in.get(), 200 * 1024, 700 * 1024, out.get(), &written));
  EXPECT_EQ(written, 700u * 1024);
  EXPECT_TRUE(readFile(target) == std::string(900 * 1024, 's'));
  EXPECT_EQ(store->sizeInKBytes(), 900);
}

TEST_F(StoreTest, ListSessionsAndSessionInfo) {
  makeStore();
  closedSession("a", 2, 1000);
  closedSession("b", 1, 1000);
  { auto s = store->createSession(waiter, 5, "bob", "c", true); }
  std::vector<String> ids;
  EXPECT_EQ(store->listSessions("alice", ids, 10), 2);
  // Directory order is not defined, so the ids are sorted before comparing.
  std::sort(ids.begin(), ids.end(),
            [](const String& x, const String& y) { return x.str() < y.str(); });
  EXPECT_EQ(ids, (std::vector<String>{"a", "b"}));
  ids.clear();
  EXPECT_EQ(store->listSessions("alice", ids, 1), 1);

  int files = -1;
  int tracks = -1;
  long long kb = -1;
  store->getSessionInfo("alice", "a", files, tracks, kb);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(tracks, 1);
  EXPECT_EQ(kb, 2);
  EXPECT_EQ(errorOf([&] { store->getSessionInfo("alice", "zz", files, tracks, kb); }),
            "internal error: Cannot read sessionInfo.");
}

TEST_F(StoreTest, ARestartFindsEveryClosedSessionWithItsCounts) {
  makeStore();
  closedSession("a", 5, 1000);
  closedSession("b", 7, 1000);
  { std::ofstream(spool + "/cdimage0.iso") << "not a session"; }
  ASSERT_TRUE(makeDirs(String(spool + "/stray")));
  // The second store knows only what is on disk: 5 + 7 = 12 KB. The image file and the stray
  // directory without session data count as nothing.
  Store again(settings);
  EXPECT_EQ(again.sessionsTotal(), 2);
  EXPECT_EQ(again.sizeInKBytes(), 12);
}

// Temporary sessions belong to connections; at start none is open, so whatever such
// sessions an earlier run left (a kill, SIGTERM) are removed, and this run's names for
// them differ from the earlier run's.
TEST_F(StoreTest, ABuiltStoreRemovesTemporarySessionsOfEarlierRuns) {
  makeStore();
  closedSession("disc", 2, 1000);
  std::vector<std::string> temporaries = {":unknown-0001", ":bob-0007",
                                          store->temporarySessionName("alice", 3).str()};
  // Each is made as an ordinary session, closed, and then renamed on disk, which leaves it looking
  // like the remains of an earlier run.
  for (const std::string& name : temporaries) {
    { auto s = store->createSession(waiter, 1, "x", "y", true); }
    ASSERT_EQ(::rename(sessionDir("y", "x").c_str(), (spool + "/" + name).c_str()), 0);
  }
  store.reset();
  makeStore();
  for (const std::string& name : temporaries) EXPECT_FALSE(exists(spool + "/" + name)) << name;
  EXPECT_TRUE(exists(sessionDir("disc")));
  EXPECT_EQ(store->sessionsTotal(), 1);
  EXPECT_EQ(store->sizeInKBytes(), 2);

  const String name = store->temporarySessionName(":unknown", 7);
  EXPECT_TRUE(name.startsWith(":unknown-0007-")) << name.str();
  // Same user and number, but another store gives another name. This store is built while no
  // temporary session is open, because building one removes the temporary sessions it finds.
  EXPECT_NE(name, Store(settings).temporarySessionName(":unknown", 7));
  EXPECT_EQ(Store::sessionDirName("al-ice", "00-07"), "al_ice-00_07");
  for (const String& n : {name, store->temporarySessionName("alice", 1), String(":x-disc")}) {
    EXPECT_TRUE(Store::isTemporarySessionName(n.view())) << n.str();
  }
  // The dashes in the id become underscores, giving "alice-0001_x_y", so a client cannot choose an
  // id that passes for a temporary session and gets removed at the next start.
  for (const String& n : {Store::sessionDirName("alice", "0001-x-y"), String("alice-disc")}) {
    EXPECT_FALSE(Store::isTemporarySessionName(n.view())) << n.str();
  }
  {
    auto s = store->createTemporarySession(waiter, 4, "alice", true);
    EXPECT_EQ(s->name(), store->temporarySessionName("alice", 4));
  }
}

// Removing a session of many files takes a while; the store's lock must not be held for
// it, or every other upload and every opening waits behind it. The delete is watched
// from inside (the writer check every delete of a tree makes first): by then the
// session's name is free and no longer counted, and the lock can be had.
TEST_F(StoreTest, ASessionTreeIsDeletedOutsideTheLockAfterItsNameIsFree) {
  std::atomic<bool> removing{false};
  struct Seen {
    bool lockFree = false;
    bool nameGone = false;
    int sessions = -1;
    long long kb = -1;
    std::vector<String> listed;
    std::unique_ptr<Session> reopened;
  };
  Seen seen;
  settings.writerRunningShort = [&] {
    if (!removing.exchange(false)) return false;
    // Another connection's thread, as an upload or an opening would come.
    std::thread other([&] {
      if (store->lock().try_lock()) {
        seen.lockFree = true;
        store->lock().unlock();
      }
      seen.nameGone = !exists(sessionDir("big"));
      seen.sessions = store->sessionsTotal();
      seen.kb = store->sizeInKBytes();
      store->listSessions("alice", seen.listed, 10);
      if (seen.lockFree) seen.reopened = openSession("big", true, 2);
    });
    other.join();
    return false;
  };
  makeStore();
  closedSession("big", 3, 1000);
  closedSession("kept", 1, 1000);
  {
    auto s = openSession("big", false);
    for (int i = 0; i < 20; ++i) {
      StringSource data("file " + std::to_string(i));
      s->putFile(("d/f" + std::to_string(i)).c_str(), data, 6 + (i > 9), -1, 0);
    }
  }
  const long long bigKB = store->sizeInKBytes() - 1;
  removing = true;
  store->removeSession("alice-big");
  EXPECT_TRUE(seen.lockFree);
  EXPECT_TRUE(seen.nameGone);
  EXPECT_EQ(seen.sessions, 1);
  EXPECT_EQ(seen.kb, 1);
  EXPECT_EQ(seen.listed, std::vector<String>{"kept"});
  // A new session of the same name is a new one, untouched by the old one's deletion.
  ASSERT_NE(seen.reopened, nullptr);
  EXPECT_EQ(seen.reopened->files(), 0);
  seen.reopened.reset();
  EXPECT_GT(bigKB, 3);
  EXPECT_EQ(store->sessionsTotal(), 2);
  EXPECT_EQ(store->sizeInKBytes(), 1);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(spool)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"alice-big", "alice-kept"}));
  EXPECT_FALSE(exists(sessionDir("big") + "/track001"));

  // "newSession" over an existing session deletes the old tree the same way.
  removing = true;
  { auto s = openSession("kept", true); }
  EXPECT_TRUE(seen.lockFree);
  EXPECT_EQ(store->sizeInKBytes(), 0);
}

// A deletion that a kill interrupted leaves a directory under a removal name, which no
// session name can be: the next store deletes it and counts nothing of it.
TEST_F(StoreTest, ABuiltStoreDeletesWhatAnInterruptedRemovalLeft) {
  makeStore();
  closedSession("disc", 2, 1000);
  const std::string left = spool + "/.DIDuvuvir-removing-abcdefgh-3";
  ASSERT_TRUE(makeDirs(String(left + "/track001/d")));
  { std::ofstream(left + "/track001/d/f") << "a file"; }
  { std::ofstream(left + "/DIDuvuvir.info") << "sizeInKBytes=5\nfiles=1\ntracks=1\n"; }
  store.reset();
  makeStore();
  EXPECT_FALSE(exists(left));
  EXPECT_EQ(store->sessionsTotal(), 1);
  EXPECT_EQ(store->sizeInKBytes(), 2);
  EXPECT_TRUE(Store::isRemovalName(".DIDuvuvir-removing-abcdefgh-3"));
  for (const char* owner : {"alice", ":unknown", ".DIDuvuvir"}) {
    const String name = Store::sessionDirName(owner, "x-y");
    EXPECT_FALSE(Store::isRemovalName(name.view())) << name.str();
  }
}

TEST_F(StoreTest, ImageFilesOnTheSpoolDeviceReserveASession) {
  settings.imageOnTheFly = false;
  settings.imageFiles = {String(spool + "/cdimage0.iso")};
  makeStore();
  EXPECT_TRUE(exists(spool + "/cdimage0.iso"));
  // An image on the spool's device takes one session's room off the spool.
  EXPECT_EQ(store->maxSizeInKBytes(), (100 - 10) * 1024);

  settings.imageFiles = {String(spool + "/missing/cdimage0.iso")};
  EXPECT_EQ(errorOf([&] { Store bad(settings); }), "can't create imageFile");
  settings.spoolDir = String(spool + "/nope");
  settings.imageOnTheFly = true;
  EXPECT_EQ(errorOf([&] { Store bad(settings); }), "spoolDir does not exist");
}

TEST_F(StoreTest, WritesPauseWhileAWriterRunsShortOfData) {
  settings.imageFiles = {String(spool + "/cdimage0.iso")};
  WriterStates writers;
  settings.writerRunningShort = [&writers] { return writers.writerRunningShort(1); };
  makeStore();
  auto s = openSession("w", true);
  WriterState& writer = writers.at(0);
  writer.activity = WriterState::kWriting;
  writer.fifo = 50;
  std::atomic<bool> released{false};
  bool writtenAfterRelease = false;
  std::thread t([&] {
    s->putFileStart("f");
    s->putFileContinue("x", 1);
    writtenAfterRelease = released.load();
  });
  // Long enough for a write that fails to pause to finish while `released` is still false, which
  // the final check would then catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Set before the fifo is refilled: the other way round, the write could resume and read false
  // although it had waited properly.
  released = true;
  writer.fifo = 100;
  t.join();
  EXPECT_TRUE(writtenAfterRelease);
}

}  // namespace
}  // namespace diduvuvir
