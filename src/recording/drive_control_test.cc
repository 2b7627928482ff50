// The drive queries against the virtual drive's cdrecord on a private VDRIVE_DIR. The
// configuration runs cdrecord through a small wrapper that notes every command line,
// so a test sees which runs a query made, not only what it concluded.
#include "recording/drive_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "recording/recording_channel_fake.h"
#include "testing/test_support.h"
#include "testing/virtual_drives.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::readFile;
using ::diduvuvir::testing::RecordingChannel;
using ::diduvuvir::testing::TempDir;
using ::diduvuvir::testing::VirtualDrives;
using ::diduvuvir::testing::writeFile;
using Strings = std::vector<std::string>;

const std::string kBin = VirtualDrives::binDir();
const std::string kInquiry = "dev=0,0,0 -inq -V";
const std::string kEject = "dev=0,0,0 -eject";

void setItem(Config& config, const char* name, const std::string& value) {
  ConfigItem& item = config.item(String(name));
  item.setFileValue(value.c_str());
  item.activate();
}

class DriveControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string wrapper = files_.file("cdrecord");
    writeFile(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + runsFile() + "'\nexec '" + kBin +
                           "/cdrecord-dummy' \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);

    config_.createItems();
    setItem(config_, "simulation", "true");
    setItem(config_, "cdrecordSimulationPath", wrapper);
    config_.writerCount = 2;
    config_.writers[0].device = "0,0,0";
    config_.writers[0].name = "VDRIVE CD-RW 48X 1.0";
    config_.writers[0].imageFile = String(files_.file("cdimage0.iso"));
    config_.writers[1].device = "0,1,0";
    config_.waitForCDFile = String(files_.file("waitForCD"));
    drive_.setSleep([this](int seconds) {
      sleeps_.push_back(seconds);
      if (onSleep_) onSleep_();
    });
  }
  std::string runsFile() const { return files_.file("runs"); }

  void vdrive(const Strings& args) { drives_.vdrive(args); }

  // The drive's line of "vdrive status": "N open|closed TYPE blank|written SECTORS".
  std::string status(int drive = 0) { return drives_.statusOf(drive); }

  // "open" or "closed".
  std::string tray(int drive = 0) {
    std::istringstream words(status(drive));
    std::string number, tray;
    words >> number >> tray;
    return tray;
  }

  // The cdrecord command lines run so far (without the program), and forgets them.
  Strings takeRuns() {
    Strings runs;
    std::istringstream in(readFile(runsFile()));
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    ::unlink(runsFile().c_str());
    return runs;
  }

  // A drive holding a disc written with one session of `sectors` sectors.
  void insertWritten(int sectors) {
    const std::string image = files_.file("written.iso");
    writeFile(image, std::string(2048 * static_cast<std::size_t>(sectors), 'w'));
    vdrive({"insert", "0", "CD-R", "--image", image});
  }

  // Without pauses: the loader's spin-up after "-load" is over before the next query looks.
  VirtualDrives drives_;
  TempDir files_;
  Config config_;
  WriterStates states_;
  WriterState& writer_ = states_.at(0);
  RecordingChannel channel_;
  DriveControl drive_{config_, 0, writer_, channel_};
  std::vector<int> sleeps_;
  std::function<void()> onSleep_;
};

TEST_F(DriveControlTest, NoDiscAsksAgainOnlyWhereTheDriveMayStillChange) {
  struct Case {
    const char* name;
    Strings add;  // arguments of "vdrive add"
    bool open;    // tray opened before the query
    bool ejectIfEmpty;
    int result;
    Strings runs;
    std::vector<int> sleeps;
    const char* trayAfter;
  } cases[] = {
      // An open empty tray is waiting for the user: one look is enough.
      {"open empty", {"--medium", "none"}, true, true, 1, {kInquiry}, {}, "open"},
      // A closed empty tray may only just have closed: a second look after a second.
      {"closed empty", {"--medium", "none"}, false, false, 1, {kInquiry, kInquiry}, {1}, "closed"},
      // Asked to, the second empty answer opens the tray for the user.
      {"closed empty, eject",
       {"--medium", "none"},
       false,
       true,
       1,
       {kInquiry, kInquiry, kInquiry, kEject},
       {1},
       "open"},
      {"disc", {}, false, true, 0, {kInquiry}, {}, "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drives_.removeDrives();
    Strings add = {"add"};
    add.insert(add.end(), c.add.begin(), c.add.end());
    vdrive(add);
    if (c.open) vdrive({"eject", "0"});
    takeRuns();
    sleeps_.clear();

    EXPECT_EQ(drive_.noDisc(c.ejectIfEmpty), c.result);
    EXPECT_EQ(takeRuns(), c.runs);
    EXPECT_EQ(sleeps_, c.sleeps);
    EXPECT_EQ(tray(), c.trayAfter);
  }
}

TEST_F(DriveControlTest, NoDiscWaitsForADriveBecomingReady) {
  vdrive({"add"});
  vdrive({"fault", "0", "not-ready"});
  // The disc is ready by the time the wait is over.
  onSleep_ = [this] { vdrive({"clear", "0", "not-ready"}); };
  EXPECT_EQ(drive_.noDisc(false), 0);
  EXPECT_EQ(sleeps_, std::vector<int>({2}));
  EXPECT_EQ(takeRuns(), Strings({kInquiry, kInquiry}));
}

TEST_F(DriveControlTest, NoDiscGivesUpOnADriveThatNeverGetsReady) {
  vdrive({"add"});
  vdrive({"fault", "0", "not-ready"});
  EXPECT_EQ(drive_.noDisc(true), 1);
  EXPECT_EQ(takeRuns(), Strings(DriveControl::kMaxInquiries, kInquiry));
  EXPECT_EQ(sleeps_, std::vector<int>(DriveControl::kMaxInquiries, 2));
}

TEST_F(DriveControlTest, NoDiscAfterLoadingTheTrayFindsTheLoadedDisc) {
  vdrive({"add"});
  vdrive({"eject", "0"});
  ASSERT_EQ(status(), "0 open none - 0");
  drive_.loadTray();
  EXPECT_EQ(status(), "0 closed CD-R blank 0");
  takeRuns();
  EXPECT_EQ(drive_.noDisc(false), 0);
}

TEST_F(DriveControlTest, EjectLeavesAnOpenEmptyTrayAlone) {
  vdrive({"add", "--medium", "none"});
  vdrive({"eject", "0"});
  takeRuns();
  drive_.eject();
  EXPECT_EQ(takeRuns(), Strings({kInquiry}));

  vdrive({"insert", "0", "CD-R"});
  takeRuns();
  drive_.eject();
  EXPECT_EQ(takeRuns(), Strings({kInquiry, kEject}));
  EXPECT_EQ(status(), "0 open CD-R blank 0");
}

TEST_F(DriveControlTest, TrayCommandsOnAMissingDriveFail) {
  // No drive 0 at all: the inquiry's failure is passed over, the eject's is not.
  EXPECT_THROW_MESSAGE(drive_.eject(), "cdrecord -eject failed");
  EXPECT_EQ(takeRuns(), Strings({kInquiry, kEject}));
  EXPECT_THROW_MESSAGE(drive_.loadTray(), "cdrecord -load failed");
  EXPECT_THROW_MESSAGE(drive_.ejectReader(1), "cdrecord -eject failed");
}

TEST_F(DriveControlTest, EjectReaderOpensTheReadersTray) {
  vdrive({"add"});
  vdrive({"add"});
  drive_.ejectReader(1);
  EXPECT_EQ(takeRuns(), Strings({"dev=0,1,0 -eject"}));
  EXPECT_EQ(tray(1), "open");
  EXPECT_EQ(tray(0), "closed");
}

TEST(ParseMsinfoTest, FirstLineToSessionStarts) {
  struct Case {
    const char* line;
    int last, next;
  } cases[] = {
      {"0,12345", 0, 12345},
      {"11400,17850", 11400, 17850},
      {"7,7", 7, 7},
      // Not two numbers: a blank disc's complaint, one number, none, too large a number.
      {"cdrecord: Cannot read session offset", 0, 0},
      {"12345", 0, 0},
      {"12345,", 0, 0},
      {"", 0, 0},
      {"0,99999999999", 0, 0},
  };
  for (const Case& c : cases) {
    SessionStarts starts = parseMsinfo(c.line);
    EXPECT_EQ(starts.last, c.last) << c.line;
    EXPECT_EQ(starts.next, c.next) << c.line;
  }
  EXPECT_THROW_MESSAGE(parseMsinfo("12346,12345"), "invalid session offset");
}

TEST_F(DriveControlTest, ReadMsinfoSendsTheStartsInKilobytes) {
  vdrive({"add"});
  writer_.lastSessionStart = -1;
  writer_.nextSessionStart = -1;
  drive_.readMsinfo();
  EXPECT_EQ(writer_.lastSessionStart, 0);
  EXPECT_EQ(writer_.nextSessionStart, 0);

  insertWritten(100);
  drive_.readMsinfo();
  // One session from sector 0; the next starts after the first session's lead-out.
  EXPECT_EQ(writer_.lastSessionStart, 0);
  const int next = writer_.nextSessionStart;
  EXPECT_GT(next, 100);
  EXPECT_EQ(channel_.lines("HINT"),
            Strings({"msinfo 0 0", "msinfo 0 " + std::to_string(2 * next)}));
  EXPECT_EQ(channel_.toolLogs().size(), 2u);
}

TEST_F(DriveControlTest, ReadMsinfoOfAFullDiscFails) {
  vdrive({"add"});
  insertWritten(10);
  vdrive({"fault", "0", "full"});
  EXPECT_THROW_MESSAGE(drive_.readMsinfo(), "can't read first writable address");
  EXPECT_TRUE(channel_.lines("HINT").empty());
}

TEST_F(DriveControlTest, ReadTOCTellsBlankFromWrittenAndEchoesToTheToolLog) {
  vdrive({"add"});
  writer_.blank = -1;
  writer_.burnFree = false;
  // cdrecord fails on an empty disc, which has no TOC: only the missing track lines count.
  drive_.readTOC();
  EXPECT_EQ(writer_.blank, 1);
  EXPECT_TRUE(writer_.burnFree);

  // Tool logs are written at the log level that asks for them.
  Log& log = theLog();
  const int level = log.logLevel();
  log.setLogLevel(10);
  channel_.setToolLogDir(files_.path());
  insertWritten(10);
  drive_.readTOC();
  log.setLogLevel(level);
  EXPECT_EQ(writer_.blank, 0);
  ASSERT_EQ(channel_.toolLogs().size(), 2u);
  const std::string echoed = readFile(channel_.toolLogs()[1]);
  EXPECT_NE(echoed.find("\ntrack:   1 lba:"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("Driver flags"), std::string::npos) << echoed;
}

TEST_F(DriveControlTest, ReadATIPRecordsTheMedium) {
  vdrive({"add"});
  vdrive({"insert", "0", "CD-RW"});
  writer_.erasable = 0;
  drive_.readATIP();
  EXPECT_EQ(writer_.erasable, 1);
  EXPECT_EQ(writer_.manufacturerIndex, 9);
  EXPECT_EQ(takeRuns(), Strings({"dev=0,0,0 -atip"}));
  EXPECT_EQ(channel_.toolLogs().size(), 1u);
}

TEST_F(DriveControlTest, ReadLeadOutIsWhatABlankCDHolds) {
  vdrive({"add"});
  vdrive({"insert", "0", "CD-R", "--capacity", "11500"});
  EXPECT_EQ(drive_.readLeadOut(), 11500);
  // A pressed disc has no ATIP to tell it.
  const std::string image = files_.file("pressed.iso");
  writeFile(image, std::string(2048 * 20, 'p'));
  vdrive({"insert", "0", "CD-ROM", "--image", image});
  EXPECT_EQ(drive_.readLeadOut(), -1);
}

TEST_F(DriveControlTest, IsMediumOKRefusesAWrittenDiscOnlyWhenAskedTo) {
  vdrive({"add"});
  insertWritten(10);
  takeRuns();
  // Without the option nothing is even asked.
  EXPECT_TRUE(drive_.isMediumOK(false));
  EXPECT_TRUE(takeRuns().empty());

  EXPECT_FALSE(drive_.isMediumOK(true));
  EXPECT_EQ(channel_.lines("HINT"), Strings({"not empty -> eject"}));
  EXPECT_EQ(takeRuns(), Strings({"dev=0,0,0 -toc", kInquiry, kEject}));
  EXPECT_EQ(tray(), "open");

  channel_.clear();
  vdrive({"insert", "0", "CD-R"});
  EXPECT_TRUE(drive_.isMediumOK(true));
  EXPECT_TRUE(channel_.lines("HINT").empty());
  EXPECT_EQ(tray(), "closed");
}

TEST(FillReservationLineTest, FirstOccurrenceOfEachPlaceholder) {
  const String name = "VDRIVE CD-RW 48X 1.0";
  struct Case {
    const char* line;
    const char* medium;
    const char* expected;
  } cases[] = {
      {"Insert a CD-R(W) into writer $writerNo ($writerType) within %d minutes.", "CD-R",
       "Insert a CD-R(W) into writer 1 (VDRIVE CD-RW 48X 1.0) within 10 minutes."},
      {"Insert a CD-R(W) within $reservedMinutes minutes.", "DVD+R",
       "Insert a DVD+R within 10 minutes."},
      // A second occurrence stays as it is.
      {"%d %d $writerNo $writerNo $reservedMinutes $reservedMinutes", "CD-R",
       "10 %d 1 $writerNo 10 $reservedMinutes"},
      {"CD-R(W) or CD-R(W)", "DVD-RW", "DVD-RW or CD-R(W)"},
      {"$writerType/$writerType", "CD-RW", "VDRIVE CD-RW 48X 1.0/$writerType"},
      {"no placeholders here", "DVD+RW", "no placeholders here"},
      {"", "CD-R", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fillReservationLine(c.line, 10, 1, name, c.medium).str(), c.expected) << c.line;
  }
  // What is inserted is not searched again.
  EXPECT_EQ(
      fillReservationLine("$writerType, CD-R(W), $writerNo", 10, 3, "$writerNo CD-R(W)", "DVD-R")
          .str(),
      "$writerNo CD-R(W), DVD-R, 3");
}

TEST_F(DriveControlTest, AskForMediumSendsTheMessageFileLineByLine) {
  const std::string longLine(DriveControl::kMaxMessagePiece + 7, 'x');
  const std::string fullPiece(DriveControl::kMaxMessagePiece, 'y');
  writeFile(config_.waitForCDFile.str(), "Writer $writerNo: $writerType\n\nwithin %d minutes\n" +
                                             longLine + "\n" + fullPiece + "\nlast line");
  config_.waitForCD = 3;
  drive_.askForMedium("");
  EXPECT_EQ(channel_.lines("INFO"),
            Strings({"Writer 1: VDRIVE CD-RW 48X 1.0", "", "within 3 minutes",
                     std::string(DriveControl::kMaxMessagePiece, 'x'), "xxxxxxx", fullPiece,
                     "last line"}));
}

TEST_F(DriveControlTest, AskForMediumWithoutTheFileNamesTheMedium) {
  drive_.askForMedium("");
  drive_.askForMedium("DVD+R");
  EXPECT_EQ(channel_.lines("INFO"), Strings({"Please insert a CD-R!", "Please insert a DVD+R!"}));
}

class TruncateImageTest : public DriveControlTest {
 protected:
  void SetUp() override {
    DriveControlTest::SetUp();
    config_.removeSessions = true;
    config_.imageOnTheFly = false;
    image_ = config_.writers[0].imageFile.str();
    victim_ = files_.file("victim");
    writeFile(victim_, "keep me");
  }
  std::string image_;
  std::string victim_;
};

TEST_F(TruncateImageTest, EmptiesTheImageOnlyWhenSessionsAreRemovedAndImagesKept) {
  struct Case {
    bool removeSessions, imageOnTheFly;
    const char* after;
  } cases[] = {
      {true, false, ""},
      {false, false, "image"},
      {true, true, "image"},
  };
  for (const Case& c : cases) {
    writeFile(image_, "image");
    config_.removeSessions = c.removeSessions;
    config_.imageOnTheFly = c.imageOnTheFly;
    drive_.truncateImage();
    EXPECT_EQ(readFile(image_), c.after) << c.removeSessions << c.imageOnTheFly;
  }
  // No image yet: nothing happens, and nothing is made.
  ::unlink(image_.c_str());
  drive_.truncateImage();
  EXPECT_NE(::access(image_.c_str(), F_OK), 0);
}

TEST_F(TruncateImageTest, LeavesWhatWasPlantedAtTheImagesName) {
  ASSERT_EQ(::symlink(victim_.c_str(), image_.c_str()), 0);
  drive_.truncateImage();
  EXPECT_EQ(readFile(victim_), "keep me");
  ::unlink(image_.c_str());

  ASSERT_EQ(::link(victim_.c_str(), image_.c_str()), 0);
  drive_.truncateImage();
  EXPECT_EQ(readFile(victim_), "keep me");
  ::unlink(image_.c_str());

  // A FIFO without a reader must not hang the job's clean-up.
  ASSERT_EQ(::mkfifo(image_.c_str(), 0600), 0);
  ::diduvuvir::testing::Watchdog watchdog(30, "truncateImage on a FIFO");
  drive_.truncateImage();
}

}  // namespace
}  // namespace diduvuvir
