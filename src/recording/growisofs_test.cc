// The growisofs line rules on single lines and on whole transcripts of its output, and
// its command lines, without a process.
#include "recording/growisofs.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_support.h"
#include "testing/tool_transcripts.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::Exchange;
using ::diduvuvir::testing::expectExchanges;
using ::diduvuvir::testing::TempDir;

// Feeds a parser over a writer record of its own whose capacity a DVD run starts from.
struct Feeder {
  // Members are initialized in the order they stand here: the states must exist before the
  // reference into them, and the parser is built on that reference. Moving the parser above the
  // writer would hand it an unbound reference.
  WriterStates states;
  WriterState& writer = states.at(0);
  Growisofs parser{writer, "/dev/sr0"};
  // Hints and logs pile up over all calls of feed(), so a test may feed a run in parts and still
  // compare its whole history.
  std::vector<std::string> hints;
  std::vector<std::string> logs;
  // Holds the result of the newest line alone. A flag such as trayReloaded can be checked here
  // just when the line that sets it was fed last.
  GrowisofsLine last;

  // Sets the baseline that effectOfLine compares with: total and current capacity equal, activity
  // writing. The percentage, the remaining blocks and the image size are left as the record starts
  // them, which effectOfLine expects to be 0.
  Feeder() {
    writer.blocksTotal = Growisofs::kDvdBlocks;
    writer.blocksCurrent = Growisofs::kDvdBlocks;
    writer.activity = WriterState::kWriting;
  }

  // Feeds the lines, collecting every hint and log line.
  void feed(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      // The parser keeps its state between lines, so their order matters: a session's " -C" line
      // must come before the percentages it rescales.
      last = parser.onLine(line);
      for (const String& hint : last.hints) hints.push_back(hint.str());
      // The log level is put before the text, so "2 195 MB already in use" is level 2 followed by
      // the message "195 MB already in use".
      if (!last.log.isEmpty()) logs.push_back(std::to_string(last.logLevel) + " " + last.log.str());
    }
  }
};

// What one line does to a fresh run, as one text.
std::string effectOfLine(const std::string& line) {
  // Describes a line by what differs from the baseline, so an empty result means the line changed
  // nothing that is looked at here. A new Feeder for each call keeps the table's rows independent
  // of each other. The parts come in a fixed order (hints, logs, complaint, flags, figures), and
  // the expected texts must follow it.
  Feeder run;
  run.feed({line});
  std::string out;
  auto add = [&out](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
  for (const std::string& hint : run.hints) add("hint=" + hint);
  for (const std::string& log : run.logs) add("log=" + log);
  // A failed exit reports the first complaint (rule 1's already naming the device).
  if (const String failure = *run.parser.failure(1);
      failure != Growisofs::failureMessage(std::nullopt)) {
    // Exit code 1 yields a message even without a complaint. That general message was filtered out
    // by the comparison above, so what arrives here came from the line itself.
    add("complaint=" + failure.str());
  }
  if (run.parser.driveNotOpened()) add("notOpened");
  if (run.last.trayReloaded) add("trayReloaded");
  // The parser has no direct question for fixation; that a timeout would end the output normally
  // is the sign of it.
  if (run.parser.timeoutEndsOutput()) add("fixating");
  const WriterState& w = run.writer;
  // A percentage of 0 equals the baseline and is not shown. The "0/4194304" row therefore expects
  // the hint "percentDone 0.000000" but no "percent=".
  if (w.percent != 0) add("percent=" + std::to_string(w.percent));
  if (w.activity != WriterState::kWriting) add("activity=" + std::to_string(w.activity));
  // The current capacity starts at the full DVD, not at 0, so it is compared with that: 100000
  // sectors in use leave 2295104 - 100000 = 2195104.
  if (w.blocksCurrent != Growisofs::kDvdBlocks) add("current=" + std::to_string(w.blocksCurrent));
  if (w.blocksRemaining != 0) add("remaining=" + std::to_string(w.blocksRemaining));
  if (w.imageKB != 0) add("imageKB=" + std::to_string(w.imageKB));
  return out;
}

// Also pins down what must be ignored: a " -C" with one number or with a number too large, a total
// of 0, an overflowing byte count and a bare number without "% done" have no effect at all.
TEST(GrowisofsTest, EachRuleOnAFreshRun) {
  // The figures count 2 KB blocks. A total of 4194304 bytes is 2048 blocks, so 2295104 - 2048 =
  // 2293056 remain, whatever part is written so far. 1000 bytes make no whole block, so all
  // 2295104 remain. 52171 extents are 104342 KB, logged as 101 whole MB, and leave 2242933 blocks;
  // that line sends the hint 100 without touching the writer's percentage.
  expectExchanges(
      {
          {":-( unable to open64(\"/dev/sr0\",O_RDONLY): Device or resource busy",
           "complaint=unable to open /dev/sr0 notOpened"},
          {":-( /dev/sr0: media is not recognized as recordable DVD: 9",
           "complaint=:-( /dev/sr0: media is not recognized as recordable DVD: 9"},
          {":-( media is not appendable", "complaint=:-( media is not appendable"},
          {":-[ WRITE@LBA=1a2b0h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error",
           "complaint=:-[ WRITE@LBA=1a2b0h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output "
           "error"},
          {":-[ WRITE@LBA=1a0h failed with SK=3h/WRITE ERROR]: Input/output error",
           "complaint=:-[ WRITE@LBA=1a0h failed with SK=3h/WRITE ERROR]: Input/output error"},
          {"    you most likely want to use -Z option.",
           "complaint=    you most likely want to use -Z option."},
          // Warnings and notes are no complaints.
          {":-! ignoring...", ""},
          {":-? volume descriptor mismatch, did you use same genisoimage options?", ""},
          {"FATAL: /dev/sr0 already carries isofs!",
           "complaint=FATAL: /dev/sr0 already carries isofs!"},
          {"WARNING: /dev/sr0 already carries isofs!", ""},
          {"/dev/sr0: reloading tray", "trayReloaded"},
          {"/dev/sr0: writing lead-out", "hint=fixating fixating activity=5"},
          {"/dev/sr0: closing track", "hint=fixating fixating activity=5"},
          {"/dev/sr0: closing session", "hint=fixating fixating activity=5"},
          {"/dev/sr0: closing disc", "hint=fixating fixating activity=5"},
          {"/dev/sr0: flushing cache", ""},
          // A further session: 100000 sectors in use, the next percentage is the new 0.
          {"Executing 'mkisofs -C 0,100000 -M /dev/fd/3 -R . | builtin_dd of=/dev/sr0 "
           "obs=32k seek=6250'",
           "log=2 195 MB already in use current=2195104"},
          {"Executing 'mkisofs -C 16 -M /dev/fd/3 .'", ""},
          {"Executing 'mkisofs -C 16,99999999999 .'", ""},
          {"    1048576/4194304 (25.0%) @4.0x, remaining 0:03 RBU 100.0% UBU  99.2%",
           "hint=percentDone 25.000000 percent=25 remaining=2293056"},
          {"          0/4194304 ( 0.0%) @0x, remaining ??:?? RBU 100.0% UBU   0.0%",
           "hint=percentDone 0.000000 remaining=2293056"},
          {"100/0 (nothing)", ""},
          {"99999999999999999999/4194304", ""},
          // A total below a kilobyte is done or not.
          {"1000/1000", "hint=percentDone 100.000000 percent=100 remaining=2295104"},
          {"52171 extents written (101 MB)",
           "hint=percentDone 100 log=2 mkisofs extentsWritten = 101 MB remaining=2242933 "
           "imageKB=104342"},
          {"  2048 KB written", "hint=KByte 4096"},
          {"  12.34% done, estimate finish Sat Jul  5 10:12:40 2003",
           "hint=percentDone 12.340000 percent=12"},
          {"12", ""},
          // A percentage no writer's figure can hold is cut to one.
          {"9223372036854775807.0% done",
           "hint=percentDone 9223372036854775808.000000 "
           "percent=2147483647"},
          {"Total translation table size: 0", ""},
          {"builtin_dd: 52176*2KB out @ average 3.9x1352KBps", ""},
          {"/dev/sr0: \"Current Write Speed\" is 4.1x1352KBps.", ""},
          {"", ""},
      },
      effectOfLine);
}

// Without " -C" in the command line the image maker's percentages pass through unscaled. The feed
// stops before the closing lines first, so that the state before and after the start of fixation
// can be compared on one parser.
TEST(GrowisofsTest, FirstSessionOfFilesOnADvdPlusRW) {
  Feeder run;
  run.feed({
      "Executing 'mkisofs -gui -verbose -R -J . | builtin_dd of=/dev/sr0 obs=32k seek=0'",
      "I: -input-charset not specified, using utf-8 (detected in locale settings)",
      "/dev/sr0: \"Current Write Speed\" is 4.1x1352KBps.",
      "Writing:   The File(s)                             Start Block 33",
      "   0.96% done, estimate finish Sat Jul  5 10:12:40 2003",
      "  49.92% done, estimate finish Sat Jul  5 10:12:55 2003",
      "  99.84% done, estimate finish Sat Jul  5 10:13:10 2003",
      "Total translation table size: 0",
      "Path table size(bytes): 66",
      "Max brk space used 23000",
      "52171 extents written (101 MB)",
      "builtin_dd: 52176*2KB out @ average 3.9x1352KBps",
      "/dev/sr0: flushing cache",
  });
  // The last hint comes from the "extents written" line, not from a percentage, hence its form
  // without decimals.
  EXPECT_EQ(run.hints, (std::vector<std::string>{"percentDone 0.960000", "percentDone 49.920000",
                                                 "percentDone 99.840000", "percentDone 100"}));
  // 99.84 is cut to 99, not rounded, and the later hint of 100 leaves the writer's own figure as
  // it was.
  EXPECT_EQ(run.writer.percent, 99);
  // Flushing the cache does not count as closing yet: the ordinary limit still holds, and silence
  // here would still be a hang.
  EXPECT_EQ(run.parser.timeoutSeconds(), Growisofs::kTimeoutSeconds);
  EXPECT_FALSE(run.parser.timeoutEndsOutput());

  run.feed({"/dev/sr0: stopping de-icing", "/dev/sr0: writing lead-out"});
  EXPECT_EQ(run.hints.back(), "fixating");
  // The start of fixation sets the percentage back to 0, as the 99 belonged to the writing stage.
  EXPECT_EQ(run.writer.percent, 0);
  EXPECT_EQ(run.writer.activity, WriterState::kFixating);
  // Closing a session may take minutes: silence then is no hang, and ends the output.
  EXPECT_EQ(run.parser.timeoutSeconds(), Growisofs::kFixationTimeoutSeconds);
  EXPECT_TRUE(run.parser.timeoutEndsOutput());
  // The hint gives total, current and remaining capacity in KB, twice the block counts: 2295104 *
  // 2 = 4590208 for the first two and (2295104 - 52171) * 2 = 4485866 for the last.
  EXPECT_EQ(run.parser.capacityHint(), "capacity 4590208 4590208 4485866");
  EXPECT_EQ(run.parser.capacityLog(), "blocks0 = 2295104, blocks1 = 2295104, blocks2 = 2242933");
}

// With the zero point at 40, 70% becomes (70 - 40) / (100 - 40) = 50% and 85% becomes 45 / 60 =
// 75%. The 100 of the "extents written" line is not scaled.
TEST(GrowisofsTest, FurtherSessionScalesTheImageMakersPercentages) {
  Feeder run;
  run.feed({
      "Executing 'mkisofs -C 0,100000 -M /dev/fd/3 -gui -R . | builtin_dd of=/dev/sr0 "
      "obs=32k seek=6250'",
      "/dev/sr0: \"Current Write Speed\" is 4.1x1352KBps.",
      "Rock Ridge signatures found",
      "  40.00% done, estimate finish Sat Jul  5 10:12:40 2003",
      "  70.00% done, estimate finish Sat Jul  5 10:12:45 2003",
      "  85.00% done, estimate finish Sat Jul  5 10:12:50 2003",
      "2000 extents written (3 MB)",
      "/dev/sr0: closing track",
      "/dev/sr0: closing session",
      "/dev/sr0: reloading tray",
  });
  // The first percentage after " -C" is where this session starts: 40% reads as 0, and
  // the rest scale over the 60 left.
  EXPECT_EQ(run.hints,
            (std::vector<std::string>{"percentDone 0.000000", "percentDone 50.000000",
                                      "percentDone 75.000000", "percentDone 100", "fixating"}));
  // Megabytes are cut to whole ones: 100000 sectors are 200000 KB, or 195 MB, and 2000 extents are
  // 4000 KB, or 3 MB.
  EXPECT_EQ(run.logs, (std::vector<std::string>{"2 195 MB already in use",
                                                "2 mkisofs extentsWritten = 3 MB"}));
  // Holds because the tray line closes the feed above; any line after it would replace this
  // result.
  EXPECT_TRUE(run.last.trayReloaded);
  // The sectors in use lower the second figure, (2295104 - 100000) * 2 = 4390208, while the third
  // takes the 2000 new extents from the total: (2295104 - 2000) * 2 = 4586208.
  EXPECT_EQ(run.parser.capacityHint(), "capacity 4590208 4390208 4586208");

  // A zero point of 100 or more leaves later percentages as they are.
  Feeder full;
  // Scaling from a zero point of 100 would divide by 100 - 100 = 0, so both percentages must come
  // out unchanged, the first one included.
  full.feed({"Executing 'mkisofs -C 16,2000 -M /dev/fd/3 .'", " 100.00% done", "  99.00% done"});
  EXPECT_EQ(full.hints,
            (std::vector<std::string>{"percentDone 100.000000", "percentDone 99.000000"}));
}

// Here the progress comes from growisofs' own byte counts instead of the image maker's "% done"
// lines, and no " -C" line shifts the percentages.
TEST(GrowisofsTest, ImageWrittenAsItIs) {
  Feeder run;
  run.feed({
      "Executing 'builtin_dd if=/spool/s1/track001.iso of=/dev/sr0 obs=32k seek=0'",
      "/dev/sr0: \"Current Write Speed\" is 4.1x1352KBps.",
      "          0/4194304 ( 0.0%) @0x, remaining ??:?? RBU 100.0% UBU   0.0%",
      "    1048576/4194304 (25.0%) @4.0x, remaining 0:03 RBU 100.0% UBU  99.2%",
      "    4194304/4194304 (100.0%) @4.0x, remaining 0:00 RBU   0.0% UBU  99.2%",
      "builtin_dd: 2048*2KB out @ average 4.0x1352KBps",
      "/dev/sr0: flushing cache",
      "/dev/sr0: closing track",
  });
  // A DVD-R's closing begins with its track: fixation from there, announced once.
  EXPECT_EQ(run.hints, (std::vector<std::string>{"percentDone 0.000000", "percentDone 25.000000",
                                                 "percentDone 100.000000", "fixating"}));
  EXPECT_EQ(run.writer.percent, 0);
  EXPECT_EQ(run.writer.activity, WriterState::kFixating);
  // The image is 4194304 / 2048 = 2048 blocks long, and these are taken from the full DVD.
  EXPECT_EQ(run.writer.blocksRemaining, Growisofs::kDvdBlocks - 2048);
  EXPECT_TRUE(run.parser.timeoutEndsOutput());
  EXPECT_EQ(run.parser.timeoutSeconds(), Growisofs::kFixationTimeoutSeconds);
  // A second closing line during fixation must not announce it again: the count stays at three
  // percentages and one "fixating".
  run.feed({"/dev/sr0: closing disc"});
  EXPECT_EQ(run.hints.size(), 4u);
}

// The lines of a captured run of the installed growisofs (its standard output, then its
// standard error, as one pipe may bring them) and its exit code.
struct Transcript {
  std::vector<std::string> lines;
  // Stays at -1 until the exit file is read, so a run that was not filled in cannot pass for a
  // success.
  int exitCode = -1;
};

// Expects three files with one base name: ".out", ".err" and ".exit".
Transcript capturedRun(const std::string& name) {
  const std::string base = std::string(TRANSCRIPTS_DIR) + "/growisofs/" + name;
  Transcript run;
  // The order decides which complaint is the first one when both streams hold some.
  for (const char* stream : {".out", ".err"}) {
    std::istringstream text(::diduvuvir::testing::readFile(base + stream));
    for (std::string line; std::getline(text, line);) run.lines.push_back(line);
  }
  const std::string exit = ::diduvuvir::testing::readFile(base + ".exit");
  // Skips the five characters of "exit " and reads the digits after them, so "exit 252" gives 252.
  // std::stoi stops at the first character that is no digit, which takes care of a line end, and
  // throws if no number follows.
  run.exitCode = std::stoi(exit.substr(exit.find("exit ") + 5));
  return run;
}

// A BD's own lines (tests/transcripts/growisofs/FORMATS.txt): the format before the
// first write and the BD speed unit change nothing of a run's figures; its refusals are
// complaints as any other.
TEST(GrowisofsTest, BluRayLines) {
  // Pairs a format, prefixed with its stream and a tab, with a line as it would be printed. The
  // position matters, as the run below picks the lines by index.
  const std::pair<const char*, const char*> own[] = {
      {"stderr\t%s: pre-formatting blank BD-RE for %.1fGB...",
       "/dev/sr0: pre-formatting blank BD-RE for 25.0GB..."},
      {"stderr\t%s: \"Current Write Speed\" is %.1fx%dKBps.",
       "/dev/sr0: \"Current Write Speed\" is 6.0x4390KBps."},
      {"stdout\tbuiltin_dd: %lld*2KB out @ average %.1fx%dKBps",
       "builtin_dd: 2048*2KB out @ average 6.0x4390KBps"},
  };
  for (const auto& [format, line] : own) {
    // Ties the handwritten lines to the known formats of the tool: a format that is not among them
    // stops the test before its line is used.
    ASSERT_TRUE(testing::hasFormat("growisofs", format)) << format;
    // "stderr" and "stdout" both have six letters, so with the tab 7 characters are cut off and
    // the bare format is left to match.
    ASSERT_TRUE(testing::matchesFormat(line, std::string(format).substr(7))) << line;
  }
  Feeder run;
  run.feed({
      "Executing 'builtin_dd if=/spool/s1/track001.iso of=/dev/sr0 obs=32k seek=0'",
      own[1].second,
      own[0].second,
      "    4194304/4194304 (100.0%) @6.0x, remaining 0:00 RBU 100.0% UBU  99.8%",
      own[2].second,
      "/dev/sr0: flushing cache",
      "/dev/sr0: writing lead-out",
  });
  // The speed, pre-formatting and average lines leave no hint: just the finished byte count and
  // the start of the lead-out do.
  EXPECT_EQ(run.hints, (std::vector<std::string>{"percentDone 100.000000", "fixating"}));
  EXPECT_EQ(run.writer.activity, WriterState::kFixating);
  EXPECT_FALSE(run.parser.failure(0));

  const std::pair<const char*, const char*> refusals[] = {
      {"stderr\t:-( mounted media[%X] is not supported", ":-( mounted media[40] is not supported"},
      {"stderr\t:-( can't locate format 0x31 descriptor",
       ":-( can't locate format 0x31 descriptor"},
  };
  for (const auto& [format, line] : refusals) {
    ASSERT_TRUE(testing::hasFormat("growisofs", format)) << format;
    Feeder refused;
    refused.feed({line});
    // The complaint is kept word for word, sad face included. The fallback to an empty text makes
    // a missing failure a failed comparison instead of a read of an empty optional.
    EXPECT_EQ(refused.parser.failure(252).value_or("").str(), line);
    EXPECT_FALSE(refused.parser.driveNotOpened());
  }
}

// Feeds whole transcripts, so it also shows that later complaints do not replace the first one and
// that a failed open is reworded to "unable to open" and the device.
TEST(GrowisofsTest, CapturedRunsFailWithTheirFirstComplaint) {
  struct Case {
    const char* transcript;
    const char* failure;  // null: the run succeeded
  };
  const Case cases[] = {
      {"Z-nonexistent-dir", "unable to open /dev/sr0"},
      {"M-nonexistent-dir", "unable to open /dev/sr0"},
      {"Z-nonexistent-image",
       ":-( \"/dev/nonexistent=image.iso\": unexpected errno:No such file or directory"},
      // The spare-area switch of a BD write is taken as any other option.
      {"Z-nonexistent-image-spare-none",
       ":-( \"/dev/nonexistent=image.iso\": unexpected errno:No such file or directory"},
      // The hint on the second line is no second message.
      {"M-regular-dir", ":-( unable to pread64(2) primary volume descriptor: Input/output error"},
      // Refusals without a sad face fail with the exit code alone.
      {"Z-regular-no-options", "growisofs failed"},
      {"no-device", "growisofs failed"},
      {"help", "growisofs failed"},
      {"Z-devnull-dir", nullptr},
      {"version", nullptr},
  };
  for (const Case& c : cases) {
    const Transcript captured = capturedRun(c.transcript);
    // Without this check an empty transcript with exit code 0 would pass as a success and prove
    // nothing.
    ASSERT_FALSE(captured.lines.empty()) << c.transcript;
    Feeder run;
    run.feed(captured.lines);
    const std::optional<String> failure = run.parser.failure(captured.exitCode);
    if (c.failure == nullptr) {
      // The message after << is evaluated only when the expectation fails, that is, when there is
      // a failure to dereference.
      EXPECT_FALSE(failure) << c.transcript << ": " << failure->str();
    } else {
      // "(success)" equals none of the expected messages, so a run that wrongly counts as
      // successful is reported as such.
      EXPECT_EQ(failure.value_or("(success)").str(), c.failure) << c.transcript;
    }
    // Only a drive that would not open makes the write try again.
    const bool notOpened = c.failure != nullptr && std::string(c.failure).starts_with("unable");
    // The expected text must begin with "unable", which is the reworded open failure.
    // "M-regular-dir" has the word too, but after its sad face, and so does not count as a drive
    // that was not opened.
    EXPECT_EQ(run.parser.driveNotOpened(), notOpened) << c.transcript;
  }
}

TEST(GrowisofsTest, EveryExitCodeButZeroFails) {
  // A complaint growisofs worked around does not fail a run that exits with 0.
  Feeder worked;
  worked.feed({":-( can't control writing velocity, -speed option is ignored",
               "/dev/sr0: closing session"});
  // The exit code is judged before the complaint: with 0 the remembered complaint is ignored,
  // while 5 on the same parser brings it back. Asking does not use it up.
  EXPECT_FALSE(worked.parser.failure(0));
  EXPECT_EQ(worked.parser.failure(5).value_or("").str(),
            ":-( can't control writing velocity, -speed option is ignored");

  Feeder silent;
  // No line was fed, so there is no complaint to report and the general message must do for every
  // code in the list.
  for (int code : {1, 5, 28, 130, 150, 252, 255, 1015}) {
    EXPECT_EQ(silent.parser.failure(code).value_or("").str(), "growisofs failed") << code;
  }
  // Stopped this side after a silence while closing: what it wrote is on the disc.
  EXPECT_FALSE(silent.parser.failure(1015, true));
  EXPECT_FALSE(silent.parser.failure(0, true));
}

// Puts one space between arguments for comparing them as text. The borders between arguments are
// lost: one with a space inside would look like two.
std::string joined(const std::vector<String>& args) {
  std::string text;
  for (const String& arg : args) text += (text.empty() ? "" : " ") + arg.str();
  return text;
}

// The directories made first differ in what the video check looks at: a VIDEO_TS directory in
// capital or small letters counts, a regular file of that name does not, and "files" has neither.
TEST(GrowisofsArgsTest, WriteCommandLines) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("files"));
  std::filesystem::create_directories(dir.file("video/VIDEO_TS"));
  std::filesystem::create_directories(dir.file("lower/video_ts"));
  std::filesystem::create_directories(dir.file("plain"));
  ::diduvuvir::testing::writeFile(dir.file("plain/VIDEO_TS"), "not a directory");

  struct Case {
    const char* what;
    GrowisofsRequest request;
    std::string expected;
  };
  // The request the cases start from: a directory to write, with the blank state as the one
  // variable. Fields not set here keep their defaults.
  auto files = [&](int blank) {
    GrowisofsRequest r;
    r.firstTrack = dir.file("files");
    r.firstTrackIsDirectory = true;
    r.writerBlank = blank;
    r.rawDevice = "/dev/sr0";
    return r;
  };
  // Takes the request by value and returns the changed copy, so a case spells out just what sets
  // it apart and cannot affect another.
  auto with = [](GrowisofsRequest r, auto change) {
    change(r);
    return r;
  };
  // No such file is made: the command line is built from the path alone.
  const std::string image = dir.file("track001.iso");
  // A disc known to be blank (1) gets -Z; used (0) and unknown (-1) get -M. Blanking the TOC or
  // formatting turns a used disc's -M into -Z and adds "tty". An image takes -Z with its path
  // after "=", even on a used disc, and ignores the video wish. A directory's path does not appear
  // in these arguments.
  const std::vector<Case> cases = {
      {"blank disc", files(1), "-Z /dev/sr0 -use-the-force-luke=notray"},
      {"used disc", files(0), "-M /dev/sr0 -use-the-force-luke=notray"},
      {"unknown disc", files(-1), "-M /dev/sr0 -use-the-force-luke=notray"},
      {"blank TOC", with(files(0), [](GrowisofsRequest& r) { r.blankTOC = true; }),
       "-Z /dev/sr0 -use-the-force-luke=notray,tty"},
      {"format", with(files(0), [](GrowisofsRequest& r) { r.format = true; }),
       "-Z /dev/sr0 -use-the-force-luke=notray,tty"},
      {"image",
       with(files(0),
            [&](GrowisofsRequest& r) {
              r.firstTrack = image;
              r.firstTrackIsDirectory = false;
              r.dvdVideo = true;
            }),
       "-Z /dev/sr0=" + image + " -use-the-force-luke=notray"},
      {"all options",
       with(files(1),
            [](GrowisofsRequest& r) {
              r.dryRun = true;
              r.overburn = true;
              r.speed = 4;
            }),
       "-Z /dev/sr0 -use-the-force-luke=notray -dry-run -overburn -speed=4"},
      {"video",
       with(files(1),
            [&](GrowisofsRequest& r) {
              r.firstTrack = dir.file("video/");
              r.dvdVideo = true;
            }),
       "-Z /dev/sr0 -use-the-force-luke=notray -dvd-video"},
      {"video, small letters",
       with(files(1),
            [&](GrowisofsRequest& r) {
              r.firstTrack = dir.file("lower");
              r.dvdVideo = true;
            }),
       "-Z /dev/sr0 -use-the-force-luke=notray -dvd-video"},
      {"video asked, none there", with(files(1), [](GrowisofsRequest& r) { r.dvdVideo = true; }),
       "-Z /dev/sr0 -use-the-force-luke=notray"},
      {"VIDEO_TS a file",
       with(files(1),
            [&](GrowisofsRequest& r) {
              r.firstTrack = dir.file("plain");
              r.dvdVideo = true;
            }),
       "-Z /dev/sr0 -use-the-force-luke=notray"},
      {"video there, not asked",
       with(files(1), [&](GrowisofsRequest& r) { r.firstTrack = dir.file("video"); }),
       "-Z /dev/sr0 -use-the-force-luke=notray"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(joined(GrowisofsArgs::write(c.request)), c.expected) << c.what;
}

// Blanking means writing over the disc with -Z: "all" takes /dev/zero as the image, while "fast"
// and "session" put the given file's path after the device.
TEST(GrowisofsArgsTest, BlankCommandLines) {
  GrowisofsRequest request;
  request.rawDevice = "/dev/sr1";
  EXPECT_EQ(joined(GrowisofsArgs::blank(request, "all", "")),
            "-Z /dev/sr1=/dev/zero -use-the-force-luke");
  EXPECT_EQ(joined(GrowisofsArgs::blank(request, "fast", "/spool/.empty")),
            "-Z /dev/sr1 /spool/.empty -use-the-force-luke");
  // The same request is used again, so the options set here would also show up in any call added
  // below. They follow the fixed arguments, dry run before speed.
  request.dryRun = true;
  request.speed = 2;
  EXPECT_EQ(joined(GrowisofsArgs::blank(request, "session", "/spool/.empty")),
            "-Z /dev/sr1 /spool/.empty -use-the-force-luke -dry-run -speed=2");
}

}  // namespace
}  // namespace diduvuvir
