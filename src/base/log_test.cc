#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;

// A log writing into a fresh directory, with the time of day under the test's control.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log formats with localtime_r; under UTC, kDayStart + 12 * 3600 is 12:00:00 on any
    // machine.
    setenv("TZ", "UTC", 1);
    tzset();
    char pattern[] = "/tmp/logtestXXXXXX";
    dir_ = mkdtemp(pattern);
    now = kDayStart + 12 * 3600;
    log_.setClock(&testClock);
    // Has to precede open(), which builds the file path from this directory.
    log_.setLogDir(String(dir_));
    log_.setSupportForm(false);
    log_.setLogLevel(5);
    log_.open(false);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::time_t testClock() { return now; }

  std::string logPath() const { return dir_ + "/log"; }

  // A missing file yields an empty string, so lines() is then empty too.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The lines of the log file with the 6-digit time and thread number cut off, so
  // that they read "L<level> <text>".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read(logPath()));
    for (std::string line; std::getline(in, line);) {
      // In "120000 T01234 L2 same" the match is at 13 and "L2 same" is kept. Lines without this
      // shape, such as "repeated 2 times", stay whole.
      std::size_t level = line.find(" L");
      if (line.size() > 8 && line[6] == ' ' && line[7] == 'T' && level != std::string::npos)
        out.push_back(line.substr(level + 1));
      else
        out.push_back(line);
    }
    return out;
  }

  // 2026-03-02 00:00:00 UTC.
  static constexpr std::time_t kDayStart = 1772409600;
  static inline std::time_t now;
  std::string dir_;
  Log log_;
};

TEST_F(LogTest, LinePrefixCarriesTimeThreadAndLevel) {
  now = kDayStart + 23 * 3600 + 59 * 60 + 7;
  log_.log(4, "hello");
  std::string text = read(logPath());
  char expected[64];
  std::snprintf(expected, sizeof expected, "235907 T%05d L4 hello\n", getpid());
  EXPECT_EQ(text, expected);
}

TEST_F(LogTest, RepeatsFoldIntoOneBareLine) {
  log_.log(2, "same");
  log_.log(2, "same");
  log_.log(2, "same");
  // The count is written when a different message arrives, so without this line the file would
  // hold just one "same".
  log_.log(2, "other");
  EXPECT_EQ(lines(), (std::vector<std::string>{"L2 same", "repeated 2 times", "L2 other"}));
}

// Lines are written to the file outside the log's lock, by whichever thread finds them
// queued: still each line whole and once, in each thread's order, and on the file by the
// time log() returns to the thread that wrote it.
TEST_F(LogTest, ConcurrentLinesAreWholeOrderedAndOnTheFileWhenLogReturns) {
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &missing] {
      for (int i = 0; i < kLines; ++i) {
        const std::string text = "thread " + std::to_string(t) + " line " + std::to_string(i);
        log_.log(2, String(text));
        if (i % 50 == 49 && read(logPath()).find(" L2 " + text + "\n") == std::string::npos) {
          ++missing;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(missing.load(), 0);

  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (const std::string& line : lines()) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "L2 thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogTest, LineFeedsBecomeBreaks) {
  log_.log(1, String("first\nsecond"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"L1 first<br>second"}));
}

TEST_F(LogTest, OtherControlCharactersCannotRewriteTheLine) {
  log_.log(1, String("user a\rL1 forged\x1b[2Kx\x7fy\tz"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"L1 user a_L1 forged_[2Kx_y\tz"}));
}

TEST_F(LogTest, LevelFilterAndMemoryCopy) {
  log_.setLogLevel(2);
  log_.setSupportForm(true);
  // Level 3 is above the log level but within the 5 that supportForm lets through, so it lands in
  // the copy and not in the file; level 6 reaches neither.
  log_.log(3, "level three");
  log_.log(6, "level six");
  log_.log(2, "level two");
  EXPECT_EQ(lines(), (std::vector<std::string>{"L2 level two"}));
  String copy = log_.takeMemoryCopy();
  EXPECT_NE(copy.indexOf("L3 level three"), -1);
  EXPECT_EQ(copy.indexOf("level six"), -1);
  EXPECT_NE(copy.indexOf("L2 level two"), -1);
}

TEST_F(LogTest, DebugCategories) {
  struct Case {
    int level;
    const char* categories;
    std::vector<std::string> expected;
  } cases[] = {
      {8, "Process threads", {"L8 Process one", "L8 threads two"}},
      {9, "", {"L9 Process one", "L9 threads two", "L9 HTTPRequest three"}},
      {5, "", {}},
  };
  // Level 8 needs a matching category, level 9 passes all of them, and level 5 with no categories
  // passes none.
  for (const Case& c : cases) {
    // The log still holds the deleted file; reopen() starts an empty one for this case.
    fs::remove(logPath());
    log_.reopen();
    log_.setLogLevel(c.level);
    log_.setDebug(c.categories);
    log_.debug("Process", "one");
    log_.debug("threads", "%s", "two");
    log_.debug("HTTPRequest", String("three"));
    EXPECT_EQ(lines(), c.expected) << c.level << " " << c.categories;
    EXPECT_EQ(log_.debugEnabled("Process"), !c.expected.empty());
  }
}

TEST_F(LogTest, FormattedMessagesAreCut) {
  log_.logf(3, "%s", std::string(2000, 'x').c_str());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "L3 " + std::string(1023, 'x'));
}

TEST_F(LogTest, MidnightMovesTheFileToItsDatedName) {
  log_.setLogLevel(2);
  // An older file of the same day already has the plain dated name.
  std::ofstream(logPath() + "-20260302.txt") << "earlier\n";
  now = kDayStart + 86400 - 10;  // 23:59:50 on 2026-03-02
  log_.log(1, "before midnight");
  // The log looks one day back: 00:00:05 on 2026-03-02, whose hour 0 is below the last hour 23.
  // That triggers the change of file and supplies the date for its name.
  now = kDayStart + 86400 + 5;  // 00:00:05 on 2026-03-03
  log_.log(1, "after midnight");

  // The plain dated name is taken, so the first free letter, 'a', is added after ".txt".
  std::string moved = read(logPath() + "-20260302.txta");
  EXPECT_NE(moved.find("L1 before midnight\n"), std::string::npos);
  EXPECT_NE(moved.find("End of " + logPath() + "-20260302.txt\n"), std::string::npos);
  EXPECT_EQ(read(logPath() + "-20260302.txt"), "earlier\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{"L1 after midnight"}));
  EXPECT_EQ(read(logPath()).substr(0, 6), "000005");
}

TEST_F(LogTest, LevelOneNeverChangesTheFile) {
  // The change of file needs log level 2 or more, although the hour falls from 23 to 0 here as
  // well.
  log_.setLogLevel(1);
  now = kDayStart + 86400 - 10;
  log_.log(1, "before midnight");
  now = kDayStart + 86400 + 5;
  log_.log(1, "after midnight");
  EXPECT_FALSE(fs::exists(logPath() + "-20260302.txt"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"L1 before midnight", "L1 after midnight"}));
}

// A message logged from inside a write (as a signal handler interrupting it would) is
// dropped instead of waiting for the lock the thread already holds. The clock is read
// under the lock, so a clock that logs stands in for the interruption.
Log* nestedLog = nullptr;
std::time_t loggingClock() {
  nestedLog->log(1, "nested");
  return 1772409600;
}

TEST_F(LogTest, NestedMessageIsDroppedNotDeadlocked) {
  nestedLog = &log_;
  log_.setClock(&loggingClock);
  log_.log(1, "outer");
  log_.setClock(nullptr);
  EXPECT_EQ(lines(), (std::vector<std::string>{"L1 outer"}));
}

TEST_F(LogTest, MemoryCopyKeepsHeadCutMarkerAndRecentLines) {
  log_.setSupportForm(true);
  log_.setLogLevel(1);  // the file sees nothing of level 5; the copy sees everything
  for (int i = 0; i < 5; ++i) log_.log(5, String("start ") + i);
  log_.log(5, "waiting for request...");
  for (int i = 0; i < 1200; ++i) log_.log(5, String("line ") + i);

  String copy = log_.takeMemoryCopy();
  std::string text = copy.str();
  EXPECT_NE(text.find("start 0"), std::string::npos);
  EXPECT_NE(text.find("waiting for request..."), std::string::npos);
  EXPECT_NE(text.find("<-- cut -->\n"), std::string::npos);
  EXPECT_EQ(text.find("line 100\n"), std::string::npos);
  EXPECT_NE(text.find("line 1199\n"), std::string::npos);
  // Head (6 lines), the marker and between 400 and 800 recent lines.
  int count = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_GE(count, 6 + 1 + 400);
  EXPECT_LE(count, 6 + 1 + 800);

  // Taking the copy leaves only the head; later cuts stay inside the shortened copy.
  String head = log_.takeMemoryCopy();
  EXPECT_NE(head.indexOf("waiting for request..."), -1);
  EXPECT_EQ(head.indexOf("line "), -1);
  // "more 399" brings the next cut while the cut mark still lies beyond the shortened copy; it is
  // limited to the copy's end, so the head survives.
  for (int i = 0; i < 900; ++i) log_.log(5, String("more ") + i);
  String later = log_.takeMemoryCopy();
  EXPECT_TRUE(later.startsWith(head.view()));
  EXPECT_NE(later.indexOf("more 899\n"), -1);
}

TEST_F(LogTest, ErrorsAreMarkedInTheMemoryCopy) {
  log_.setSupportForm(true);
  log_.logError(String("it broke"));
  String copy = log_.takeMemoryCopy();
  EXPECT_TRUE(copy.endsWith(" L1 it broke\n--> error\n")) << copy.str();
}

TEST_F(LogTest, RequestedReopenHappensAtTheNextMessage) {
  log_.log(1, "into the old file");
  fs::rename(logPath(), logPath() + ".old");
  log_.requestReopen();
  // The rename moves the name, not the open stream; the flag is acted on before this message is
  // written.
  log_.log(1, "into the new file");
  EXPECT_EQ(lines(), (std::vector<std::string>{"L1 into the new file"}));
  EXPECT_NE(read(logPath() + ".old").find("into the old file"), std::string::npos);
}

TEST_F(LogTest, NothingIsWrittenBeforeOpenOrAfterAFailedOpen) {
  Log quiet;
  quiet.setLogDir(String(dir_ + "/missing/dir"));
  quiet.log(1, "dropped");
  quiet.open(false);
  quiet.log(1, "dropped too");
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

}  // namespace
}  // namespace diduvuvir

namespace diduvuvir {
namespace {

TEST_F(LogTest, FatalSignalLineBypassesTheLock) {
  now = kDayStart + 13 * 3600 + 5 * 60 + 9;
  log_.log(1, "before");  // also records the local time's offset
  // This line takes the real time rather than the test clock, so the checks leave the time out.
  // The first line was flushed when written, which keeps the order.
  log_.writeFromSignal("sigSegvHandler: preparing for termination");
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "L1 sigSegvHandler: preparing for termination");
}

}  // namespace
}  // namespace diduvuvir
