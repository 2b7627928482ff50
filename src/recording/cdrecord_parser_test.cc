// The cdrecord line rules on single lines and on whole transcripts, without a process.
#include "recording/cdrecord_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "base/process.h"
#include "recording/cdrecord_parser_test_access.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::Exchange;
using ::diduvuvir::testing::expectExchanges;
using Access = CdrecordParserTestAccess;

// Everything a line changed from the initial state, as one text: the caller's part
// first, then the parser's state and the medium facts that differ from their start.
std::string effect(const CdrecordParser& p, const CdrecordLine& line, const WriterState& m) {
  // The text is built in a fixed order, and each expected string in the tables repeats that order.
  // Moving a line here, or adding a fact with a wrong start value, makes those comparisons fail.
  std::string out;
  auto add = [&out](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
  // The kind is printed as its number, so the tables hold 1 for a capacity line and 2 for a track
  // progress line. Renumbering the enumerators changes the expected texts.
  if (line.kind != CdrecordLine::kOther) add("kind=" + std::to_string(line.kind));
  if (!line.hint.isEmpty()) add("hint=" + line.hint.str());
  // Zero is a real value here, as when "Fixating..." reports percent=0, so only a negative number
  // means that the line said nothing. The fifo below follows the same rule.
  if (line.percent >= 0) add("percent=" + std::to_string(line.percent));
  if (line.fifo >= 0) add("fifo=" + std::to_string(line.fifo));
  if (line.fixatingStarts) add("fixatingStarts");
  if (line.fixatingEnds) add("fixatingEnds");
  // This tests whether a failure is present, not whether it has text, so a failure with an empty
  // text would still show up as "fail=".
  if (line.failure) add("fail=" + line.failure->str());
  if (line.stop) add("stop");
  if (line.restartWithoutMulti) add("restart");
  // Printed in decimal although the trace is hexadecimal: "CDB:  2A ..." gives current=42. Command
  // 0 is valid (test unit ready), hence the comparison with -1 instead of a test for nonzero.
  if (Access::currentCommand(p) >= 0) add("current=" + std::to_string(Access::currentCommand(p)));
  if (Access::firstErrorCommand(p) >= 0) {
    add("firstError=" + std::to_string(Access::firstErrorCommand(p)));
  }
  if (Access::tocUnreadable(p)) add("tocUnreadable");
  if (Access::msinfoUnreadable(p)) add("msinfoUnreadable");
  if (Access::fixating(p)) add("fixating");
  // What the run's failure would be told (the first command's sense, or "may not fit").
  if (const std::optional<String> error = p.firstErrorMessage()) add("error=" + error->str());
  if (Access::noMedium(p)) add("noMedium");
  // Three states: -1 until something tells the tray, 0 for closed and 1 for open. Mode sense data
  // with 70 gives 0, with 71 gives 1, and with 00 leaves -1.
  if (Access::trayOpen(p) != -1) add("trayOpen=" + std::to_string(Access::trayOpen(p)));
  // The parser starts from a full fifo, so a progress line without a fifo figure shows fifo=100
  // from the line but no parserFifo.
  if (p.fifo() != 100) add("parserFifo=" + std::to_string(p.fifo()));
  if (p.fixationSeconds() != CdrecordParser::kDefaultFixationSeconds) {
    add("fixation=" + std::to_string(p.fixationSeconds()));
  }
  const CdrecordParser::Progress progress = p.getProgress();
  // One nonzero side is enough: an announced track shows as 0/100, and a written line with no
  // announcement before it shows as 12/0.
  if (progress.doneMB != 0 || progress.totalMB != 0) {
    add("progress=" + std::to_string(progress.doneMB) + "/" + std::to_string(progress.totalMB));
  }
  if (m.blocksTotal != 0 || m.blocksCurrent != 0 || m.blocksRemaining != 0) {
    add("blocks=" + std::to_string(m.blocksTotal) + "/" + std::to_string(m.blocksCurrent) + "/" +
        std::to_string(m.blocksRemaining));
  }
  if (m.sectorSize != 2048) add("sectorSize=" + std::to_string(m.sectorSize));
  if (m.erasable != 0) add("erasable=" + std::to_string(m.erasable));
  if (m.manufacturerIndex != -2) add("manuf=" + std::to_string(m.manufacturerIndex));
  if (m.speed != 1) add("speed=" + std::to_string(m.speed));
  if (m.singleSession != 0) add("single=" + std::to_string(m.singleSession));
  return out;
}

// Feeds a parser over a writer record of its own, with the medium facts at their start.
struct Feeder {
  // The order of these members matters, because they are initialised from top to bottom: the
  // record must exist before the reference to it, and the reference before the parser takes its
  // address.
  WriterStates states;
  WriterState& medium = states.at(0);
  CdrecordParser parser{&medium};
  // Overwritten by each line, while the parser and the medium accumulate. So feed() shows the
  // caller's part of the final line only, but the state left by all lines fed so far, earlier
  // calls included.
  CdrecordLine last;

  // Feeds the lines; returns the effect of the last one on the whole state.
  std::string feed(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) last = parser.onLine(line);
    return effect(parser, last, medium);
  }
};

// A new Feeder for each call keeps the rows of the table independent of one another. The result is
// a string of its own, so it outlives the temporary.
std::string effectOfLine(const std::string& line) { return Feeder().feed({line}); }

// Each row is one line on an untouched parser, so some results show what happens when earlier
// lines are absent. A written line then has no announced total: 12 of 100 MB becomes "12 of 0" and
// percent 100, without a division by zero. Numbers that do not fit an int, such as 2147483648
// blocks, make the whole line count for nothing, and a leading blank is enough to stop
// "Fixating..." from matching.
TEST(CdrecordParserTest, EachRuleOnAFreshRun) {
  expectExchanges(
      {
          // Capacity: all three numbers, or the line is not one.
          {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 359849",
           "kind=1 hint=capacity 719698 719698 697198 blocks=359849/359849/359849"},
          {"Blocks total: 359849 Blocks current: 359849", ""},
          {"Blocks total: 2147483648 Blocks current: 1 Blocks remaining: 1", ""},
          {"cdrecord: Cannot read first writable address",
           "fail=can't read first writable address"},
          {"cdrecord: Cannot read session offset", "msinfoUnreadable"},
          {"cdrecord: Cannot read TOC header", "tocUnreadable"},
          {"cdrecord: Cannot read TOC/PMA", "tocUnreadable"},
          {"CDB:  00 00 00 00 00 00", "current=0"},
          {"CDB:  2A 00 00 00 00 00 00 00 1F 00", "current=42"},
          {"CDB:", ""},
          {"cmd finished after 0.001s timeout 40s", ""},
          {"Current Secsize: 2352", "sectorSize=2352"},
          {"Fixating...", "hint=fixating percent=0 fifo=100 fixatingStarts fixating"},
          {"Fixating time:   23.117s", "hint=percentDone 100 percent=100 fixatingEnds"},
          {"  Is erasable", "erasable=1"},
          {"  Is not erasable", ""},
          // A record that knows of no room left on the disc cannot take another session
          // after this one: the write restarts as the last one.
          {"Last chance to quit, starting real write in    0 seconds.",
           "fail=restartWithoutMulti stop restart"},
          {"Manuf. index: 3", "manuf=3"},
          {"cdrecord: WARNING: Data may not fit on current disk.", "error=may not fit"},
          {"Mode Sense Data 00 22 71 00 00 00 00 00", "trayOpen=1"},
          {"Mode Sense Data 00 22 70 00", "trayOpen=0"},
          {"Mode Sense Data 00 22 00 00", ""},
          {"cdrecord: Re-load disk and hit <CR>", "fail=Hardware error. Try again!"},
          // Without a "CDB:" line the sense data belongs to no command.
          {"Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0", ""},
          {"Sense Key: 0x2 Not Ready, Segment 0", ""},
          {"Starting to write CD/DVD at speed  16.0 in real TAO mode for single session.",
           "fixation=12 speed=16 single=1"},
          {"Starting to write CD/DVD at speed   0.0 in real TAO mode for multi session.",
           "fixation=210"},
          {"Track 01: data   100 MB        ", "progress=0/100"},
          {"Track 02: audio   40 MB (04:00.00) no preemp pad", "progress=0/40"},
          {"Track 01:   12 of  100 MB written (fifo  98%) [buf  99%]  16.0x.",
           "kind=2 hint=Track 01: 12 of 0 percent=100 fifo=98 parserFifo=98 progress=12/0"},
          {"Track 01:   12 of  100 MB written.",
           "kind=2 hint=Track 01: 12 of 0 percent=100 fifo=100 progress=12/0"},
          {"Track 01:   12 of", ""},
          {"cdrecord: Trying to use high speed medium on low speed writer.",
           "fail=Trying to use high speed medium on low speed writer."},
          // Unknown lines and near misses change nothing.
          {"", ""},
          {"Cdrecord-Clone 2.01 (cpu-pc-linux-gnu) Copyright (C) 1995-2006", ""},
          {"Performing OPC...", ""},
          {" Fixating...", ""},
          {"CDB: zz", ""},
          {"Manuf. index: 99999999999", ""},
      },
      effectOfLine);
}

// Sense lines carry no command code of their own. They are credited to the command named by the
// latest "CDB:" line, so the order of the lines decides the outcome: 00 finishes without sense
// data, 2A fails first and 5B fails last.
TEST(CdrecordParserTest, SenseDataGoesToTheCommandThatFailed) {
  Feeder run;
  // Longer than the text kept for a command, so the cut at 44 characters can be seen.
  const std::string sixty(60, 'm');
  run.feed({
      "Executing 'test unit ready' command on Bus 0 Target 0, Lun 0 timeout 40s",
      "CDB:  00 00 00 00 00 00",
      "cmd finished after 0.001s timeout 40s",
      "Executing 'write_g1' command on Bus 0 Target 0, Lun 0 timeout 200s",
      "CDB:  2A 00 00 00 0C 80 00 00 1F 00",
      "cdrecord: Input/output error. write_g1: scsi sendcmd: no error",
      "status: 0x2 (CHECK CONDITION)",
      "Sense Bytes: 70 00 03 00 00 00 00 0A 00 00 00 00 0C 00 00 00",
      "Sense Key: 0x3 Medium Error, Segment 0",
      "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0",
      "Sense flags: Blk 0 (not valid) ",
      "CDB:  5B 00 02 00 00 00 00 00 00 00",
      "Sense Key: 0x5 Illegal Request, Segment 0",
      "Sense Code: 0x2C Qual 0x00 (" + sixty + ") Fru 0x0",
  });
  // Command 00 finished with no sense data, and the later failures of 2A and 5B do not take that
  // back.
  EXPECT_TRUE(run.parser.unitReady());
  // The first failure stays recorded when 5B fails after it; the message for the run is taken from
  // this command and not from the latest one.
  EXPECT_EQ(Access::firstErrorCommand(run.parser), 0x2A);
  EXPECT_EQ(Access::lastErrorCommand(run.parser), 0x5B);
  const CdrecordParser::Command& write = Access::command(run.parser, 0x2A);
  EXPECT_EQ(write.senseKey, 3);
  EXPECT_EQ(write.senseCode, 0x0C);
  EXPECT_EQ(write.senseQualifier, 0);
  EXPECT_EQ(run.parser.firstErrorMessage(), String("write error"));
  // The later failure keeps only the first 44 characters of its text.
  EXPECT_EQ(Access::command(run.parser, 0x5B).message, String(std::string(44, 'm')));
  EXPECT_EQ(Access::command(run.parser, 0x5B).senseKey, 5);

  // A new "CDB:" line for a command clears its sense values, and a finished command
  // counts only when it carries none.
  run.feed({"CDB:  2A 00", "cmd finished after 0.1s timeout 200s"});
  EXPECT_EQ(Access::command(run.parser, 0x2A).senseCode, 0);
  // The count is 1 and not 2: the first 2A in the trace had no "cmd finished" line, so only this
  // repeat, with its sense values cleared, adds to it.
  EXPECT_EQ(Access::command(run.parser, 0x2A).finishedCount, 1);
  // Empty but present: 2A is still remembered as the first command that failed, and only its text
  // went away with the new "CDB:" line. A run without a failure gives no value at all.
  EXPECT_EQ(run.parser.firstErrorMessage(), String(""));
  // A code beyond one byte names no command: the next sense line is nobody's.
  run.feed({"CDB: 1FF", "Sense Code: 0x04 Qual 0x01 (becoming ready) Fru 0x0",
            "cmd finished after 0.1s timeout 200s"});
  // 1FF is 511 and beyond FF, so the parser drops the current command instead of staying with 2A.
  // If it stayed, the sense line would mark 2A as failed again and the finished line would be
  // counted for it.
  EXPECT_EQ(Access::currentCommand(run.parser), -1);
  EXPECT_EQ(Access::command(run.parser, 0x2A).senseCode, 0);
  EXPECT_EQ(Access::command(run.parser, 0x2A).finishedCount, 1);
  EXPECT_EQ(run.parser.firstErrorMessage(), String(""));
  // The ownerless sense line is not recorded as a failure either, so 5B remains the last one.
  EXPECT_EQ(Access::lastErrorCommand(run.parser), 0x5B);
}

// The message is the text between the first "(" and the next ")", or the end of the line where no
// ")" follows, and at most 44 characters of it. So "(a) (b)" gives "a", and 45 letters with no
// closing bracket give 44.
TEST(CdrecordParserTest, SenseMessageCuts) {
  expectExchanges(
      {
          {"Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0", "write error"},
          {"Sense Code: 0x0C Qual 0x00 (write error", "write error"},  // line cut short
          {"Sense Code: 0x0C Qual 0x00", ""},
          {"Sense Code: 0x0C Qual 0x00 (a) (b)", "a"},
          {"Sense Code: 0x0C Qual 0x00 ()", ""},
          {"Sense Code: 0x0C Qual 0x00 (" + std::string(44, 'y') + ")", std::string(44, 'y')},
          {"Sense Code: 0x0C Qual 0x00 (" + std::string(45, 'y'), std::string(44, 'y')},
      },
      [](const std::string& line) {
        Feeder run;
        run.feed({"CDB:  2A 00", line});
        return run.parser.firstErrorMessage().value_or(String("<none>")).str();
      });
}

// One trace and the five answers expected after it. The rows below fill the fields by position, so
// the order of the bools must match theirs.
struct TrayFacts {
  std::string trace;
  bool unitReady, becomingReady, mediumAbsent, trayClosed, trayOpenNoMedium;
};

// The answers combine three sources: whether command 00 finished, its sense code and qualifier,
// and the mode page. Code 04 with qualifier 01 means becoming ready. Code 3A means no medium,
// where qualifier 01 tells a closed tray, 02 an open one, and 00 leaves the tray to the mode page.
TEST(CdrecordParserTest, MediumTestsFromTheInquiryTrace) {
  const std::string tur = "CDB:  00 00 00 00 00 00\n";
  const std::string done = "cmd finished after 0.001s timeout 40s\n";
  // Builds only the sense lines, key before code. The caller puts a "CDB:" line in front, which
  // decides the command they belong to; the last row uses 43 for that.
  auto sense = [](const char* key, const char* code) {
    return std::string("Sense Key: ") + key + "\nSense Code: " + code + " Fru 0x0\n";
  };
  const TrayFacts cases[] = {
      {tur + done + "Mode Sense Data 00 22 70 00\n", true, false, false, true, false},
      {tur + sense("0x2 Not Ready, Segment 0", "0x04 Qual 0x01 (logical unit is becoming ready)"),
       false, true, false, false, false},
      {tur + sense("0x2 Not Ready, Segment 0", "0x3A Qual 0x01 (medium not present - tray closed)"),
       false, false, true, true, false},
      {tur + sense("0x2 Not Ready, Segment 0", "0x3A Qual 0x02 (medium not present - tray open)"),
       false, false, true, false, true},
      // Not every drive tells the tray in its sense data: the mode page tells it then,
      // but where both tell it, the sense data has the last word.
      {tur + sense("0x2 Not Ready, Segment 0", "0x3A Qual 0x00 (medium not present)") +
           "Mode Sense Data 00 22 71 00\n",
       false, false, true, false, true},
      {"Mode Sense Data 00 22 71 00\n" + tur +
           sense("0x2 Not Ready, Segment 0", "0x3A Qual 0x01 (medium not present - tray closed)"),
       false, false, true, true, false},
      // A failure of another command says nothing about the unit.
      {std::string("CDB:  43 00 00\n") +
           sense("0x3 Medium Error, Segment 0", "0x3A Qual 0x02 (medium not present)"),
       false, false, false, false, false},
  };
  for (const TrayFacts& c : cases) {
    Feeder run;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Takes only pieces that end in a newline; text after the last newline would be dropped
    // without notice. Each trace must therefore end with one, as the strings built above do.
    for (std::size_t end; (end = c.trace.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(c.trace.substr(start, end - start));
    }
    run.feed(lines);
    // The whole trace is attached to each check, because a failed comparison of two bools does not
    // tell which row it came from.
    EXPECT_EQ(run.parser.unitReady(), c.unitReady) << c.trace;
    EXPECT_EQ(run.parser.becomingReady(), c.becomingReady) << c.trace;
    EXPECT_EQ(run.parser.mediumAbsent(), c.mediumAbsent) << c.trace;
    EXPECT_EQ(run.parser.trayClosed(), c.trayClosed) << c.trace;
    EXPECT_EQ(run.parser.trayOpenNoMedium(), c.trayOpenNoMedium) << c.trace;
  }
}

// The decision is taken at the "Last chance" line from what earlier lines left behind. A multi
// session write needs 11250 remaining blocks plus the reserved ones: with 512 reserved, 11761
// restarts and 11762 goes on. A single session write passes even with 0 blocks. The "may not fit"
// warning is decided ahead of the room, so with 0 blocks it stops without a restart, and with
// overburn allowed it is ignored.
TEST(CdrecordParserTest, LastChanceToQuit) {
  struct Case {
    int remaining;
    const char* session;  // the "Starting to write" line's end
    const char* warning;  // a line before it, or ""
    bool overburn;
    std::string expected;
    // Kept last with a default, so that rows without a reservation can leave it out.
    int reserved = 0;  // blocks kept free for a following session
  } cases[] = {
      {11249, "multi session.", "", false, "restartWithoutMulti stop restart"},
      {11250, "multi session.", "", false, ""},
      {11761, "multi session.", "", false, "restartWithoutMulti stop restart", 512},
      {11762, "multi session.", "", false, "", 512},
      {0, "single session.", "", false, "", 512},
      {0, "single session.", "", false, ""},
      {300000, "multi session.", "cdrecord: WARNING: Data may not fit on current disk.", false,
       "may not fit stop"},
      {300000, "multi session.", "cdrecord: WARNING: Data may not fit on current disk.", true, ""},
      {0, "multi session.", "cdrecord: WARNING: Data may not fit on current disk.", false,
       "may not fit stop"},
  };
  for (const Case& c : cases) {
    Feeder run;
    // Both settings are made before any line is fed, because the final line already acts on them.
    run.parser.setAllowOverburn(c.overburn);
    run.parser.setReservedBlocks(c.reserved);
    // Rows without a warning feed an empty line in its place, which changes nothing. The capacity
    // and session lines must precede the last one, which is judged by the room and session type
    // they stored.
    run.feed(
        {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: " +
             std::to_string(c.remaining),
         c.warning,
         std::string("Starting to write CD/DVD at speed  16.0 in real TAO mode for ") + c.session,
         "Last chance to quit, starting real write in    0 seconds."});
    // Only the result of the last line is looked at. A stop without a failure text would leave a
    // leading blank in the string and so match no row.
    std::string got = run.last.failure ? run.last.failure->str() : "";
    if (run.last.stop) got += " stop";
    if (run.last.restartWithoutMulti) got += " restart";
    EXPECT_EQ(got, c.expected) << c.remaining << " " << c.session << " " << c.warning;
  }
}

// The estimate depends on three things: whether this is the first session on the disc, whether the
// disc is erasable, and the speed. Speeds of 0 and -3 give the same 210 seconds as each other, so
// neither is used as a divisor, and a huge speed comes out as 0.
TEST(CdrecordParserTest, FixationEstimate) {
  // The products are integer arithmetic and drop the fraction: 9 * 55 * 4 / 100 is 1980 / 100 =
  // 19, and 22 * 55 * 4 / 100 is 4840 / 100 = 48.
  struct Case {
    bool first, erasable;
    int speed, seconds;
  } cases[] = {
      {true, false, 16, 12},     {true, true, 16, 9 * 55 * 4 / 100},
      {false, false, 16, 7},     {false, true, 4, 22 * 55 * 4 / 100},
      {true, false, 0, 210},     {true, false, -3, 210},
      {true, false, INT_MAX, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fixationEstimate(c.first, c.erasable, c.speed), c.seconds) << c.speed;
  }
  // From the lines: an appended session on a CD-RW.
  Feeder run;
  // The blocks line is what makes this an appended session: 100000 current blocks are fewer than
  // the 359849 in total. Where the two are equal, as on a blank disc, the session counts as the
  // first.
  run.feed({"  Is erasable", "Blocks total: 359849 Blocks current: 100000 Blocks remaining: 9",
            "Starting to write CD/DVD at speed   4.0 in real TAO mode for multi session."});
  EXPECT_EQ(run.parser.fixationSeconds(), 22 * 55 * 4 / 100);
}

TEST(CdrecordParserTest, FixationAndBlankingProgress) {
  // The percentage is ticks over seconds, held at 100, so 30 ticks of 12 still give 100. An
  // estimate of zero or less is replaced by 240: 120 ticks then give 50. The INT_MAX row would
  // overflow if the ticks were multiplied by 100 in an int.
  struct Tick {
    int ticks, seconds, percent;
  } ticks[] = {{0, 12, 0},
               {6, 12, 50},
               {12, 12, 100},
               {30, 12, 100},
               {120, 0, 50},
               {120, -5, 50},
               {kMaxFixationTicks, 1, 100},
               {INT_MAX, 1, 100}};
  for (const Tick& t : ticks) {
    EXPECT_EQ(fixationPercent(t.ticks, t.seconds), t.percent) << t.ticks << " " << t.seconds;
  }
  // The results fit a fixed 10 seconds plus a part divided by the speed. For "fast", 288 / 4 + 10
  // = 82, and speed 0 counts as 1: 288 + 10 = 298. For "session", 33750 blocks are 450 seconds at
  // 75 a second, 450 * 1.2 / 10 = 54, and 54 + 10 = 64. A huge speed leaves just the 10.
  struct Blank {
    const char* mode;
    int speed, blocksTotal, seconds;
  } blanks[] = {
      {"fast", 4, 359849, 82}, {"fast", 0, 0, 298},        {"all", 4, 359849, 1449},
      {"all", 4, 0, 5760},     {"session", 10, 33750, 64}, {"all", INT_MAX, INT_MAX, 10},
  };
  for (const Blank& b : blanks) {
    EXPECT_EQ(blankEstimateSeconds(b.mode, b.speed, b.blocksTotal), b.seconds) << b.mode;
  }
  // Blanking stays at 99 once the estimate is used up, even at exactly 82 of 82, whereas the
  // fixation percentage above does reach 100.
  EXPECT_DOUBLE_EQ(blankPercent(41, 82), 50.0);
  EXPECT_DOUBLE_EQ(blankPercent(100, 82), 99.0);
  EXPECT_DOUBLE_EQ(blankPercent(82, 82), 99.0);
}

// The figures are total, current and remaining size in KB, the last less the room a session needs.
// On an empty disc that is 11250 blocks: (359849 - 11250) * 2 = 697198. An appended session takes
// 6750: (159849 - 6750) * 2 = 306198. A sector of 2352 bytes counts as 2 whole KB, so 1000 blocks
// give 2000.
TEST(CdrecordParserTest, CapacityHint) {
  expectExchanges(
      {
          {"2048 359849 359849 359849", "capacity 719698 719698 697198"},
          // An appended session leaves the smaller overhead.
          {"2048 359849 200000 159849", "capacity 719698 400000 306198"},
          // Less room than a session needs is none, not a negative size.
          {"2048 359849 359849 100", "capacity 719698 719698 0"},
          {"2352 1000 1000 1000", "capacity 2000 2000 0"},
          {"512 359849 359849 359849", "capacity 179924 179924 174299"},
          // Figures near the limit of their field do not wrap.
          {"2048 2147483647 2147483647 2147483647", "capacity 4294967294 4294967294 4294944794"},
      },
      [](const std::string& input) {
        int size = 0, total = 0, current = 0, remaining = 0;
        std::sscanf(input.c_str(), "%d %d %d %d", &size, &total, &current, &remaining);
        Feeder run;
        // Set before the line is parsed, because the hint is converted with the sector size the
        // medium holds at that moment.
        run.medium.sectorSize = size;
        return run.parser
            .onLine("Blocks total: " + std::to_string(total) + " Blocks current: " +
                    std::to_string(current) + " Blocks remaining: " + std::to_string(remaining))
            .hint.str();
      });
}

// The result holds the values read before the first mismatch, so its length tells how far a line
// matched: a progress line without a fifo part gives three values instead of four. Literal text
// must match in case, and a number out of range ends the scan without a value. For %d that is the
// range of an int, for %x 32 bits.
TEST(CdrecordParserTest, ScanLineCountsFieldsLikeTheScanners) {
  struct Case {
    std::string line, format;
    // Wide enough for both conversions: ffffffff must come back as 4294967295 and INT_MIN as a
    // negative number.
    std::vector<long long> values;
  } cases[] = {
      {"Track 01: 12 of 100 MB written (fifo 98%)",
       "Track %d: %d of %d MB written (fifo %d",
       {1, 12, 100, 98}},
      {"Track 01: 12 of 100 MB written.", "Track %d: %d of %d MB written (fifo %d", {1, 12, 100}},
      {"Track 01:12 of100", "Track %d: %d of %d", {1, 12, 100}},  // blanks may be missing
      {"Sense Code: 0x3a Qual 2", "Sense Code: %x Qual %x", {0x3A, 2}},
      {"CDB: 0xg", "CDB: %x", {0}},
      {"CDB: ffffffff", "CDB: %x", {0xFFFFFFFFLL}},
      {"CDB: 100000000", "CDB: %x", {}},
      {"Current Secsize: -2147483648", "Current Secsize: %d", {INT_MIN}},
      {"Current Secsize: 2147483648", "Current Secsize: %d", {}},
      {"Current Secsize: +7", "Current Secsize: %d", {7}},
      {"Current Secsize:", "Current Secsize: %d", {}},
      {"current Secsize: 7", "Current Secsize: %d", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(scanLine(c.line, c.format), c.values) << c.line;
}

// The lines a real run hands over: written to a file and cut by the reader the server
// uses, so that carriage-return updates arrive as lines of their own.
std::vector<std::string> linesOf(const std::string& output) {
  ::diduvuvir::testing::TempDir dir;
  const std::string path = dir.file("output");
  ::diduvuvir::testing::writeFile(path, output);
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  // The reader works on the descriptor owned by fd, which must stay open until the loop is done.
  // Each line is copied into the vector, so the result does not depend on the reader.
  LineReader reader(fd.get());
  std::vector<std::string> lines;
  while (const char* line = reader.readLine(0)) lines.emplace_back(line);
  return lines;
}

// A complete run in the order the program prints it, with each line's result collected. Most lines
// must have no effect, including near misses such as "Track 01: Total bytes read/written", which
// begins like a progress line.
TEST(CdrecordParserTest, DataSessionTranscript) {
  const std::string transcript =
      "Cdrecord-Clone 2.01 (cpu-pc-linux-gnu) Copyright (C) 1995-2006 the authors\n"
      "TOC Type: 1 = CD-ROM\n"
      "scsidev: '0,0,0'\n"
      "scsibus: 0 target: 0 lun: 0\n"
      "Using libscg version 'vdrive-1.0'.\n"
      "Device type    : Removable CD-ROM\n"
      "Vendor_info    : 'VDRIVE  '\n"
      "Identifikation : 'CD-RW 48X       '\n"
      "Revision       : '1.0 '\n"
      "Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n"
      "Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n"
      "Driver flags   : MMC-3 SWABAUDIO BURNFREE \n"
      "Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n"
      "Drive buf size : 2097152 = 2048 KB\n"
      "FIFO size      : 4194304 = 4096 KB\n"
      "Track 01: data   300 MB        \n"
      "Total size:      344 MB (34:06.40) = 153480 sectors\n"
      "Lout start:      344 MB (34:08/30) = 153480 sectors\n"
      "Current Secsize: 2048\n"
      "ATIP info from disk:\n"
      "  Indicated writing power: 4\n"
      "  Is not unrestricted\n"
      "  Is not erasable\n"
      "  Disk sub type: Medium Type A, low Beta category (A-) (2)\n"
      "  ATIP start of lead in:  -11634 (97:26/66)\n"
      "  ATIP start of lead out: 359849 (79:59/74)\n"
      "Disk type:    Short strategy type (Phthalocyanine or similar)\n"
      "Manuf. index: 3\n"
      "Manufacturer: Virtual Media Works\n"
      "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 206369\n"
      "Starting to write CD/DVD at speed  16.0 in real TAO mode for single session.\n"
      "Last chance to quit, starting real write in    0 seconds.\n"
      "   0 seconds. Operation starts.\n"
      "Waiting for reader process to fill input buffer ... input buffer ready.\n"
      "BURN-Free is ON.\n"
      "Performing OPC...\n"
      "Starting new track at sector: 0\n"
      "Track 01:    0 of  300 MB written.\r"
      "Track 01:    1 of  300 MB written (fifo 100%) [buf  99%]   4.2x.\r"
      "Track 01:  150 of  300 MB written (fifo  87%) [buf  98%]  16.1x.\r"
      "Track 01:  299 of  300 MB written (fifo  54%) [buf  97%]  16.0x.\r"
      "Track 01:  300 of  300 MB written (fifo 100%) [buf  97%]  16.0x.\n"
      "Track 01: Total bytes read/written: 314572800/314572800 (153600 sectors).\n"
      "Writing  time:  131.372s\n"
      "Average write speed  15.6x.\n"
      "Min drive buffer fill was 97%\n"
      "Fixating...\n"
      "Fixating time:   12.004s\n"
      "cdrecord: fifo had 4951 puts and 4951 gets.\n"
      "cdrecord: fifo was 0 times empty and 4417 times full, min fill was 54%.\n";
  Feeder run;
  std::vector<std::string> hints;
  std::vector<int> percents;
  for (const std::string& line : linesOf(transcript)) {
    CdrecordLine result = run.parser.onLine(line);
    // An assertion that ends the test, since after a failure the collected lists would no longer
    // mean anything.
    ASSERT_FALSE(result.failure) << line;
    if (!result.hint.isEmpty()) hints.push_back(result.hint.str());
    if (result.percent >= 0) percents.push_back(result.percent);
  }
  // The capacity comes from the remaining blocks in the transcript: (206369 - 11250) * 2 = 390238.
  EXPECT_EQ(hints, (std::vector<std::string>{"capacity 719698 719698 390238", "Track 01: 0 of 300",
                                             "Track 01: 1 of 300", "Track 01: 150 of 300",
                                             "Track 01: 299 of 300", "Track 01: 300 of 300",
                                             "fixating", "percentDone 100"}));
  // One entry fewer than the hints, because the capacity line has no percentage. Fractions are
  // dropped, so 1 of 300 is 0 and 299 of 300 is 99. The second 0 is the start of fixation, which
  // counts anew.
  EXPECT_EQ(percents, (std::vector<int>{0, 0, 50, 99, 100, 0, 100}));
  EXPECT_EQ(run.parser.getProgress().doneMB, 300);
  EXPECT_EQ(run.parser.fifo(), 100);
  // Still set after the "Fixating time" line: that line reports the end to the caller but does not
  // reset the parser's state.
  EXPECT_TRUE(Access::fixating(run.parser));
  // This is the estimate for a first session at speed 16 on a disc that is not erasable. The
  // measured 12.004s is not taken over; a lone "Fixating time" line leaves the value at its
  // default.
  EXPECT_EQ(run.parser.fixationSeconds(), 12);
  EXPECT_EQ(run.medium.speed, 16);
  EXPECT_EQ(run.medium.singleSession, 1);
  EXPECT_EQ(run.medium.manufacturerIndex, 3);
  EXPECT_EQ(run.medium.blocksRemaining, 206369);
  EXPECT_EQ(run.parser.firstErrorMessage(), std::nullopt);
}

// Progress is summed over the tracks: the announcements give 40 + 25 + 0 = 65 MB, and each written
// line updates the part of its own track.
TEST(CdrecordParserTest, AudioTracksAddUp) {
  Feeder run;
  run.feed(
      linesOf("Track 01: audio   40 MB (04:00.00) no preemp pad\n"
              "Track 02: audio   25 MB (02:30.00) no preemp pad\n"
              "Track 03: audio    0 MB (00:02.00) no preemp pad\n"
              "Track 01:   39 of   40 MB written (fifo  99%) [buf 100%]  10.0x.\r"
              "Track 01:   40 of   40 MB written (fifo 100%) [buf 100%]  10.0x.\n"
              "Track 02:   10 of   25 MB written (fifo  93%) [buf 100%]  10.0x.\r"));
  // Track 1 is complete with 40 MB and track 2 adds 10. The hint keeps the label "Track 01"
  // although track 2 is being written, because its numbers cover the whole session.
  EXPECT_EQ(run.last.hint, String("Track 01: 50 of 65"));
  // 50 * 100 / 65 is 76.9, with the fraction dropped.
  EXPECT_EQ(run.last.percent, 76);
  EXPECT_EQ(run.last.fifo, 93);
  run.feed({"Track 02:   25 of   25 MB written (fifo  90%) [buf 100%]  10.0x.",
            "Track 03:    0 of    0 MB written."});
  EXPECT_EQ(run.last.hint, String("Track 01: 65 of 65"));
  EXPECT_EQ(run.last.percent, 100);
  // Sums beyond what one line's field holds do not wrap.
  run.feed({"Track 04: data 2147483647 MB", "Track 05: data 2147483647 MB",
            "Track 04: 2147483647 of 2147483647 MB written."});
  // The earlier 65 MB stay in the sum, and the sum needs more than an int. Multiplying it by 100
  // for the percentage must not overflow either.
  EXPECT_EQ(run.parser.getProgress().doneMB, 65LL + INT_MAX);
  EXPECT_EQ(run.parser.getProgress().totalMB, 65LL + 2LL * INT_MAX);
  EXPECT_EQ(run.last.percent, 50);
}

// A parser may be made with a null record. The lines are still recognised, but there is no medium
// to store facts in or to read them from.
TEST(CdrecordParserTest, WithoutAWriterRecord) {
  CdrecordParser parser(nullptr);
  // The numbers are on the line, yet the sizes are 0: the hint is made from the record's facts and
  // not directly from the line.
  EXPECT_EQ(parser.onLine("Blocks total: 1000 Blocks current: 1000 Blocks remaining: 1000").hint,
            String("capacity 0 0 0"));
  parser.onLine("Starting to write CD/DVD at speed 16.0 in real TAO mode for multi session.");
  EXPECT_EQ(parser.fixationSeconds(), 12);
  // With a record that shows no room, this line after a multi session start asks for a restart.
  // Without a record there is nothing to judge by, and the write goes on.
  EXPECT_FALSE(parser.onLine("Last chance to quit, starting real write in 0 seconds.").failure);
}

}  // namespace
}  // namespace diduvuvir
