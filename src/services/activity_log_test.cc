// Tests of the activity logs: the line formats, the sessions log written on a thread that
// holds a writer (with its CDinfos line, status hand-off and error mail through a fake
// mail program), tool log names and the line store.
#include "services/activity_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "services/activity_log_test_util.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using testing_util::readText;
using testing_util::runHoldingWriter;

// The literal texts below match this second only while local time is UTC, because dateTimeText and
// stampText convert with localtime_r.
constexpr std::time_t kNow = 1700000000;  // 20231114 22:13:20 UTC

class ActivityLogTest : public ::testing::Test, public testing_util::LogDirFixture {};

// The times lie apart so that a mixed-up pair shows: burnStartTime - sessionTime is 300 s, a
// preparation of 00:05:00, while startTime, 900 s back, appears only in the error mail.
SessionsLogConnection anna() {
  SessionsLogConnection c;
  c.startTime = kNow - 900;
  c.user = "anna";
  c.sessionTime = kNow - 600;
  c.burnStartTime = kNow - 300;
  c.clientUserName = "Anna Berg";
  c.peerName = "10.0.0.7";
  return c;
}

// Started 75 s before kNow, which sessionsLine prints as 00:01:15. The size comes from `current` -
// `remaining` and the sector size alone; blocksTotal reaches only the CDinfos line.
SessionsLogWriter writer(int current, int remaining, int sectorSize = 2048) {
  SessionsLogWriter w;
  w.startTime = kNow - 75;
  w.blocksTotal = 359844;
  w.blocksCurrent = current;
  w.blocksRemaining = remaining;
  w.sectorSize = sectorSize;
  w.erasable = 0;
  w.manufacturerIndex = 3;
  w.speed = 16;
  return w;
}

TEST_F(ActivityLogTest, TimeTexts) {
  EXPECT_EQ(dateTimeText(kNow).str(), "20231114 22:13:20");
  EXPECT_EQ(stampText(kNow).str(), "20231114221320");
  EXPECT_EQ(durationText(75).str(), "00:01:15");
  // 90061 s is one day (86400) plus 3661 s, and gmtime_r moves the day into a date field that is
  // not printed.
  EXPECT_EQ(durationText(90061).str(), "01:01:01") << "hours wrap at 24";
  EXPECT_EQ(connectsLine(kNow, kNow + 75, "anna", 2048).str(),
            "20231114 22:13:20 anna                 00:01:15       2048\n");
  EXPECT_EQ(activityLogPath(config(), "sessions").str(), (dir / "sessions").string());
}

TEST_F(ActivityLogTest, SessionsAndCDinfosLines) {
  // The part that is the same for each case: kNow, "anna" filled up to 20 columns, then 300 s of
  // preparation and 75 s of writing.
  const std::string head = "20231114 22:13:20 anna                 00:05:00 00:01:15 ";
  SessionsLogConnection withTexts = anna();
  // The "%s %n" must come out as it went in: the text is appended to the line and never used as a
  // format. Only its blanks change to '_'.
  withTexts.projectInfo = {"Anna Berg", "-", "Summer 2023", "photos %s %n"};
  // The sizes follow (current - remaining) * (sectorSize / 512) / 2 KB. For the first case that is
  // 900 * 4 / 2 = 1800 KB, or 1843200 bytes; for audio 2352 / 512 is cut to 4, so 100 blocks give
  // 200 KB, or 204800 bytes. With 0 current and 10 remaining the size is 0, not negative.
  struct Case {
    const char* what;
    SessionsLogConnection connection;
    SessionsLogWriter writer;
    const char* type;
    const char* result;
    bool projectInfo;
    std::string line;
  } cases[] = {
      {"ok", anna(), writer(1000, 100), "S", "OK", false, head + "1843200 S OK\n"},
      // 2352-byte sectors count four half-KB units each.
      {"audio sectors", anna(), writer(101, 1, 2352), "A", "OK", false, head + "204800 A OK\n"},
      {"nothing written", anna(), writer(100, 100), "SD", "OK", false, head + "0 SD OK\n"},
      {"two-word failure", anna(), writer(0, 10), "I", "write failed", false,
       head + "0 I write_failed\n"},
      {"project info reset", anna(), writer(0, 0), "C", "OK", true, head + "0 C OK - - - -\n"},
      {"project texts", withTexts, writer(0, 0), "S", "OK", true,
       head + "0 S OK Anna_Berg - Summer_2023 photos_%s_%n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionsLine(kNow, c.connection, c.writer, c.type, c.result, c.projectInfo).str(),
              c.line)
        << c.what;
  }
  SessionsLogConnection longName = anna();
  // 26 characters, more than the 20 columns: padded() adds no blanks and cuts nothing, so the
  // later fields move right and only the single separating blank remains.
  longName.user = "a-very-long-user-name-here";
  EXPECT_EQ(sessionsLine(kNow, longName, writer(0, 0), "S", "OK", false).str(),
            "20231114 22:13:20 a-very-long-user-name-here 00:05:00 00:01:15 0 S OK\n");

  // Any erasable value but 0 prints "RW"; 0 prints "R", right-aligned in its two columns. The two
  // -1 and "unknown" are fixed texts of cdInfosLine and do not come from the writer.
  SessionsLogWriter rw = writer(1000, 100);
  rw.erasable = 1;
  EXPECT_EQ(cdInfosLine(rw, "write failed").str(),
            std::string("3   ") + "   -1" + "   -1" + "        unknown" + " RW" + " 359844" +
                "   1000" + "    100" + " 16" + " write_failed\n");
  SessionsLogWriter odd = writer(0, 0);
  odd.manufacturerIndex = -2;
  odd.blocksTotal = 1234567;  // wider than its column: printed whole
  EXPECT_EQ(cdInfosLine(odd, "OK").str(), std::string("-2  ") + "   -1" + "   -1" +
                                              "        unknown" + "  R" + " 1234567" + "      0" +
                                              "      0" + " 16" + " OK\n");
}

// A client sends any byte at protocol 4; none of them may end a line or forge one.
TEST_F(ActivityLogTest, ClientTextsCannotBreakALine) {
  // Each control byte becomes one '_'. 0x7f and the two bytes of the UTF-8 letter stay, because
  // logLineText compares them as unsigned; as signed chars the bytes above 127 would be negative
  // and count as below 32.
  EXPECT_EQ(logLineText("a\nb\r\tc\x1b d\x7f\xc3\xa4").str(), "a_b__c_ d\x7f\xc3\xa4");
  // The forged second entry stays inside the user field. Its blanks are kept here, since
  // connectsLine only pads the user and does not join its words.
  EXPECT_EQ(connectsLine(kNow, kNow + 75, "anna\n20231114 22:13:20 root", 0).str(),
            "20231114 22:13:20 anna_20231114 22:13:20 root 00:01:15          0\n");

  SessionsLogConnection forger = anna();
  // CR and LF give one '_' each, so the user is the 10 characters "anna__root" and gets 10 blanks
  // of padding.
  forger.user = "anna\r\nroot";
  forger.projectInfo = {"A\tB", "-", "x\ny", "-"};
  EXPECT_EQ(
      sessionsLine(kNow, forger, writer(0, 0), "S", "failed\n20231114 22:13:20 OK", true).str(),
      "20231114 22:13:20 anna__root           00:05:00 00:01:15 0 S "
      "failed_20231114_22:13:20_OK A_B - x_y -\n");
  // The CDinfos line must hold the same rule by itself: a line feed let through here would also
  // break the pairing of its lines with those of the sessions log.
  EXPECT_TRUE(cdInfosLine(writer(0, 0), "bad\nline").str().ends_with(" bad_line\n"));
}

// What the status history received.
struct Entry {
  std::string date, time, who;
  long long kilobytes;
  std::string result;
  std::array<String, 4> projectInfo;
};

TEST_F(ActivityLogTest, WriteSessionsLogOnAWriterThread) {
  std::vector<Entry> entries;
  // The sink copies the texts into `entries`, which the checks read after both calls are done.
  services().sessionEntries = [&entries](const String& date, const String& time, const String& who,
                                         long long kilobytes, const String& result,
                                         const std::array<String, 4>& projectInfo) {
    entries.push_back({date.str(), time.str(), who.str(), kilobytes, result.str(), projectInfo});
  };
  // Record 2 must be the writer that runHoldingWriter takes below, as the entry reports the writer
  // its thread holds. sectorSize is not set here; the expected 1843200 bytes rest on its initial
  // value giving four 512-byte units a block.
  WriterState& w = writerStates().at(2);
  w.blocksTotal = 359844;
  w.blocksCurrent = 1000;
  w.blocksRemaining = 100;
  w.erasable = 1;
  w.manufacturerIndex = 3;
  w.speed = 16;
  SessionsLogConnection c = anna();
  c.projectInfo = {"Anna", "Bo", "Pics", "all"};

  // The burn time is measured on the real clock: when it ticks between the start time
  // set here and the lines written, the lines say 00:01:16, so write them again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Both logs are opened for appending, so lines of an earlier attempt would stay in front of
    // the new ones. Removing a file that does not exist is no error.
    std::filesystem::remove(dir / "sessions");
    std::filesystem::remove(dir / "CDinfos");
    entries.clear();
    const std::time_t before = std::time(nullptr);
    w.startTime = before - 75;
    ASSERT_EQ(runHoldingWriter(2, [&] { writeSessionsLog(services(), c, "S", "OK"); }), "");
    ASSERT_EQ(runHoldingWriter(2, [&] { writeSessionsLog(services(), c, "SD", "write failed"); }),
              "");
    // Read after both entries: if the second is still `before`, both were written within it, so
    // both durations are 75 s and both lines carry the same time.
    if (std::time(nullptr) == before) break;
  }

  const std::string sessions = readText(dir / "sessions");
  const std::vector<std::string> ends = {" 00:01:15 1843200 S OK\n",
                                         " 00:01:15 1843200 SD write_failed\n"};
  std::size_t start = 0;
  for (const std::string& end : ends) {
    const std::size_t stop = sessions.find('\n', start);
    ASSERT_NE(stop, std::string::npos) << sessions;
    const std::string line = sessions.substr(start, stop + 1 - start);
    // The first 17 characters are the date and time from the real clock, which the test cannot
    // know beforehand; the rest of the line is fixed.
    EXPECT_EQ(line.substr(17), " anna                 00:05:00" + end) << line;
    start = stop + 1;
  }
  // `start` is now behind the second line feed, so this fails if anything follows the two lines.
  EXPECT_EQ(start, sessions.size()) << sessions;
  const std::string info = "3      -1   -1        unknown RW 359844   1000    100 16 ";
  EXPECT_EQ(readText(dir / "CDinfos"), info + "OK\n" + info + "write_failed\n");

  ASSERT_EQ(entries.size(), 2u);
  const Entry& e = entries[1];
  // This compares the second entry with the first line of the file, which works because the loop
  // above got both into the same second.
  EXPECT_EQ(e.date, sessions.substr(0, 8));
  EXPECT_EQ(e.time, sessions.substr(8, 9)) << "the time keeps its leading blank";
  EXPECT_EQ(e.who, "Anna Berg@10.0.0.7");
  // 1843200 bytes / 1024.
  EXPECT_EQ(e.kilobytes, 1800);
  EXPECT_EQ(e.result, "write failed") << "the history gets the result as it is";
  EXPECT_EQ(e.projectInfo, c.projectInfo);
}

TEST_F(ActivityLogTest, WithoutWriterOrFileNothingIsRecorded) {
  int handed = 0;
  services().sessionEntries = [&handed](const String&, const String&, const String&, long long,
                                        const String&, const std::array<String, 4>&) { ++handed; };
  // A thread that holds no writer: refused before anything is written.
  EXPECT_EQ(runHoldingWriter(-1, [this] { writeSessionsLog(services(), anna(), "S", "OK"); }),
            "Internal error: Has no writer");
  // The sessions file is opened before the held writer is looked up, so it may exist by now; what
  // counts is that it is empty. CDinfos is opened only after the sessions line, so it must not
  // exist.
  EXPECT_EQ(readText(dir / "sessions"), "");
  EXPECT_FALSE(fs::exists(dir / "CDinfos"));

  // A sessions log that cannot be opened: nothing at all happens, not even the check.
  set("logDir", (dir / "missing").string());
  // The empty text means no exception: the failed open returns before the writer is looked up,
  // although this thread holds none.
  EXPECT_EQ(runHoldingWriter(-1, [this] { writeSessionsLog(services(), anna(), "S", "failed"); }),
            "");
  EXPECT_NO_THROW(writeConnectsLog(config(), kNow, "anna", 1));
  EXPECT_EQ(handed, 0);
  // Unlike the line store, these two logs do not create their directory.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A fake mail program first on the search path that records its arguments and input.
class ErrorMailTest : public ActivityLogTest {
 protected:
  // PATH belongs to the whole process, so its old value is kept for TearDown. The fake directory
  // goes in front, leaving the shell tools that the scripts use reachable.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    bin_ = dir / "bin";
    fs::create_directories(bin_);
    mailLog_ = dir / "mail.log";
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ActivityLogTest::TearDown();
  }
  // The stream is a temporary and closes at the end of its statement, so the script is complete
  // before it can be run. A second call replaces the script of the first.
  void installMail(const std::string& script) {
    const fs::path mail = bin_ / "mail";
    std::ofstream(mail) << "#!/bin/sh\n" << script;
    fs::permissions(mail, fs::perms::owner_all);
  }
  // Writes one "arg:" line per argument, then the mail's body. The quoted "$@" keeps an argument
  // with blanks on one line, and the first redirection starts the record afresh.
  void installRecordingMail() {
    installMail("for a in \"$@\"; do echo \"arg:$a\"; done > '" + mailLog_.string() +
                "'\ncat >> '" + mailLog_.string() + "'\n");
  }

  std::string oldPath_;
  fs::path bin_;
  fs::path mailLog_;
};

TEST_F(ErrorMailTest, OnlyFailuresWithAnAddressAreMailed) {
  installRecordingMail();
  struct Case {
    const char* result;
    const char* address;  // null: eMailOnError not configured
    bool mailed;
  } cases[] = {
      {"write failed", "admin@example.org", true},
      {"OK", "admin@example.org", false},
      {"ok", "admin@example.org", false},
      {"write failed", nullptr, false},
      {"write failed", "", false},
      // Addresses the mail program would take for a command or a file.
      {"write failed", "|touch /nonexistent/pwned", false},
      {"write failed", "/var/mail/admin", false},
  };
  const SessionsLogConnection c = anna();
  for (const Case& k : cases) {
    // A record left by the case before would look like a mail of this one.
    fs::remove(mailLog_);
    if (k.address) {
      config().eMailOnError = String(k.address);
    } else {
      config().eMailOnError.reset();
    }
    ASSERT_EQ(runHoldingWriter(0, [&] { writeSessionsLog(services(), c, "S", k.result); }), "")
        << k.result;
    ASSERT_EQ(fs::exists(mailLog_), k.mailed) << k.result << " " << (k.address ? k.address : "-");
    if (k.mailed) {
      // The mail names the start of the connection, 900 s before kNow, not the time of the entry.
      // The result keeps its blank here, while the sessions log writes it as write_failed.
      EXPECT_EQ(readText(mailLog_), "arg:-s\narg:CD-Writer-Error\narg:--\narg:admin@example.org\n" +
                                        dateTimeText(c.startTime).str() + " anna S write failed\n");
    }
  }
}

TEST_F(ErrorMailTest, ShellTextInTheResultIsOnlyText) {
  installRecordingMail();
  config().eMailOnError = String("admin@example.org");
  // Also what a mail program might take for a command or the end of the message, each
  // at the start of a line of its own.
  const std::string result =
      "failed; touch '" + (dir / "pwned").string() + "' $(id) `id` %s%n\n~! id\n.";
  ASSERT_EQ(runHoldingWriter(0, [&] { writeSessionsLog(services(), anna(), "S", result); }), "");
  // The mail differs from the result only in its line feeds, so no part of it can start a line of
  // its own; quotes, `$(id)` and "%n" arrive unchanged.
  std::string oneLine = result;
  std::replace(oneLine.begin(), oneLine.end(), '\n', '_');
  const std::string mail = readText(mailLog_);
  EXPECT_TRUE(mail.ends_with(" anna S " + oneLine + "\n")) << mail;
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  std::string joined = oneLine;
  // The sessions log also joins the words, so there the blanks become '_' as well.
  std::replace(joined.begin(), joined.end(), ' ', '_');
  EXPECT_TRUE(readText(dir / "sessions").ends_with(" S " + joined + "\n"));
}

TEST_F(ErrorMailTest, AFailingMailProgramDoesNotFailTheEntry) {
  config().eMailOnError = String("admin@example.org");
  for (const char* script : {"exit 1\n", "kill -9 $$\n"}) {
    installMail(script);
    EXPECT_EQ(
        runHoldingWriter(0, [this] { writeSessionsLog(services(), anna(), "S", "write failed"); }),
        "")
        << script;
  }
  fs::remove(bin_ / "mail");
  ::setenv("PATH", bin_.c_str(), 1);  // no mail program at all
  EXPECT_EQ(
      runHoldingWriter(0, [this] { writeSessionsLog(services(), anna(), "S", "write failed"); }),
      "");
  const std::string infos = readText(dir / "CDinfos");
  // One line for each of the three attempts: the exit status 1, the killed program and the missing
  // one. The entry is written before the mail is tried.
  EXPECT_EQ(std::count(infos.begin(), infos.end(), '\n'), 3);
}

TEST_F(ActivityLogTest, ToolLogNames) {
  const std::string stamp = stampText(kNow).str();
  // The counter is raised before it is used, so a connection's first log is .001.
  int counter = 0;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i)
    names.push_back(nextToolLogName(config(), kNow, "anna", counter).str());
  EXPECT_EQ(names, (std::vector<std::string>{(dir / "anna" / (stamp + ".001")).string(),
                                             (dir / "anna" / (stamp + ".002")).string(),
                                             (dir / "anna" / (stamp + ".003")).string()}));
  // "%03d" sets a least width, so 1000 is printed whole. In "../../etc" only the '/' change, since
  // that already makes it one plain name; ".." consists of dots alone, so its dots change too.
  struct Case {
    int counterBefore;
    const char* user;
    std::string name;
  } cases[] = {
      {99, "anna", "anna/" + stamp + ".100"},
      {999, "anna", "anna/" + stamp + ".1000"},
      // A user name never leads out of its own directory.
      {0, "../../etc", ".._.._etc/" + stamp + ".001"},
      {0, "..", "__/" + stamp + ".001"},
      {0, "unknown-5-zoe", "unknown-5-zoe/" + stamp + ".001"},
  };
  for (const Case& c : cases) {
    int n = c.counterBefore;
    EXPECT_EQ(nextToolLogName(config(), kNow, c.user, n).str(), (dir / c.name).string()) << c.user;
    EXPECT_EQ(n, c.counterBefore + 1);
  }
}

TEST_F(ActivityLogTest, LineStoreKeepsEachUnknownLineAndNothingBehindIt) {
  char first[kLineBufferSize];
  char second[kLineBufferSize];
  for (int i = 0; i < kLineBufferSize; ++i) {
    // The values run from 1 to 250 and those of `second` from 249 to 255, never 0, so the only
    // NULs are those put in below.
    first[i] = static_cast<char>(1 + i % 250);
    second[i] = static_cast<char>(255 - i % 7);
  }
  // What follows the NUL is left over from an earlier line.
  std::memcpy(first, "frobnicate\0login anna secret", 29);
  // The only NUL is in the last byte, which makes the longest line the buffer can hold: 1023
  // bytes.
  second[kLineBufferSize - 1] = '\0';
  int files = 0;
  EXPECT_TRUE(saveLineStr(config(), first, files));
  EXPECT_TRUE(saveLineStr(config(), second, files));
  EXPECT_EQ(files, 2);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "lineStr")) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no set order. The zero-padded numbers make the order of names that of
  // the numbers while they have three digits.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  int pid = 0, a = 0, b = 0;
  ASSERT_EQ(std::sscanf(names[0].c_str(), "pid%d.%d", &pid, &a), 2) << names[0];
  ASSERT_EQ(std::sscanf(names[1].c_str(), "pid%d.%d", &pid, &b), 2) << names[1];
  EXPECT_EQ(pid, ::getpid());
  // Only the step is checked, not the number itself: the counter belongs to the process, and other
  // tests may have raised it before.
  EXPECT_EQ(b, a + 1);
  char expected[32];
  std::snprintf(expected, sizeof expected, "pid%04d.%03d", static_cast<int>(::getpid()), a);
  EXPECT_EQ(names[0], expected);
  std::string firstSaved = "frobnicate";
  // Zeros up to 1024 bytes. Had the whole buffer been written, "login anna secret" and the filler
  // behind it would show here.
  firstSaved.resize(kLineBufferSize, '\0');
  EXPECT_EQ(readText(dir / "lineStr" / names[0]), firstSaved);
  // A line that fills the buffer is kept whole.
  EXPECT_EQ(readText(dir / "lineStr" / names[1]), std::string(second, kLineBufferSize));
}

TEST_F(ActivityLogTest, LineStoreFailureIsLogged) {
  const fs::path logs = dir / "serverlog";
  fs::create_directories(logs);
  theLog().setLogDir(logs.string().c_str());
  // The message is logged at level 3, so the level is raised for the call and set back to 1
  // afterwards.
  theLog().setLogLevel(3);
  theLog().open(false);
  // With a plain file under this name the directory cannot be made, so opening the line's file
  // fails.
  std::ofstream(dir / "lineStr") << "a file where the directory should be";
  char line[kLineBufferSize] = "frobnicate";
  int files = 0;
  saveLineStr(config(), line, files);
  theLog().setLogLevel(1);
  EXPECT_NE(readText(logs / "log").find("saveLineStr(): cannot save lineStr"), std::string::npos);
}

TEST_F(ActivityLogTest, LineStoreIsBoundedPerConnectionAndPerProcess) {
  const fs::path logs = dir / "serverlog";
  fs::create_directories(logs);
  theLog().setLogDir(logs.string().c_str());
  theLog().setLogLevel(3);
  theLog().open(false);
  const auto stored = [this] {
    return std::distance(fs::directory_iterator(dir / "lineStr"), fs::directory_iterator());
  };
  char line[kLineBufferSize] = "frobnicate";

  int first = 0;
  // The process bound stays at its large default, so that only the connection's own bound of 3 can
  // refuse a line.
  const LineStoreLimits perConnection{3, kMaxLineStoreFiles};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(saveLineStr(config(), line, first, perConnection)) << i;
  EXPECT_FALSE(saveLineStr(config(), line, first, perConnection));
  // Refused a second time to show that the note in the log is not repeated; it is written by the
  // call that stores the third line, not by the refusals.
  EXPECT_FALSE(saveLineStr(config(), line, first, perConnection));
  EXPECT_EQ(first, 3);
  EXPECT_EQ(stored(), 3);
  int second = 0;
  EXPECT_TRUE(saveLineStr(config(), line, second, perConnection))
      << "another connection has its own";

  // Two more for the whole process, whichever connection asks.
  const LineStoreLimits perProcess{100, lineStoreFileCount() + 2};
  int third = 0;
  EXPECT_TRUE(saveLineStr(config(), line, third, perProcess));
  EXPECT_TRUE(saveLineStr(config(), line, second, perProcess));
  // `third` has stored one line of its 100, so this refusal comes from the process bound.
  EXPECT_FALSE(saveLineStr(config(), line, third, perProcess));
  int fourth = 0;
  EXPECT_FALSE(saveLineStr(config(), line, fourth, perProcess));
  // Three files of the first connection, two of the second and one of the third; the refused calls
  // created none.
  EXPECT_EQ(stored(), 6);
  // The count is raised only after a number has been taken, so a refusal leaves it as it was.
  EXPECT_EQ(fourth, 0);

  theLog().setLogLevel(1);
  const std::string log = readText(logs / "log");
  const auto count = [&log](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("saveLineStr(): 3 lines stored for this connection, no more"), 1u) << log;
  // The connection's note has "for this connection" between "stored" and the comma, so this text
  // matches the process note alone.
  EXPECT_EQ(count("lines stored, no more"), 1u) << log;
}

}  // namespace
}  // namespace diduvuvir
