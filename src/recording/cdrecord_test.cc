// Cdrecord runs as a real child: the virtual drive's cdrecord on a private VDRIVE_DIR,
// and a program that keeps saying the line that must stop a write.
#include "recording/cdrecord.h"

#include <signal.h>

#include <string>
#include <vector>

#include "recording/cdrecord_args.h"
#include "recording/cdrecord_parser_test_access.h"
#include "testing/test_support.h"
#include "testing/virtual_drives.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::TempDir;
using ::diduvuvir::testing::VirtualDrives;

const std::string kBin = VirtualDrives::binDir();

class CdrecordTest : public ::testing::Test {
 protected:
  void vdrive(const std::vector<std::string>& args) { drives_.vdrive(args); }

  // Runs the virtual cdrecord on drive `drive` with `args` to its end; returns its exit
  // code, or -2 when a line made the run fail (then `failure` holds the message).
  int run(Cdrecord& cdrecord, const std::vector<std::string>& args) {
    for (const std::string& arg : args) cdrecord.addArg(String(arg));
    cdrecord.start(nullptr);
    try {
      while (cdrecord.nextLine(0) != nullptr) {
      }
    } catch (const RestartWithoutMulti& e) {
      // The restart is a type of its own, so that the write can tell it from failures.
      failure = "<restart> " + e.message.str();
      return -2;
    } catch (const Exception& e) {
      failure = e.message.str();
      return -2;
    }
    return cdrecord.getResult();
  }

  // Children inherit the environment: this is how the virtual drive finds its state. The
  // drive keeps a real drive's pace, with its spin-up and tray times.
  VirtualDrives drives_{"1"};
  WriterStates states_;
  WriterState& medium_ = states_.at(0);
  std::string failure;
};

TEST_F(CdrecordTest, InquiryTraceTellsTheUnitAndTheTray) {
  vdrive({"add"});                      // ready: blank CD-R, tray closed
  vdrive({"add", "--medium", "none"});  // empty, tray closed
  vdrive({"add"});                      // tray open
  vdrive({"add"});                      // becoming ready
  vdrive({"eject", "2"});
  vdrive({"fault", "3", "not-ready"});
  struct Case {
    int drive;
    bool unitReady, becomingReady, mediumAbsent, trayClosed, trayOpenNoMedium;
  } cases[] = {
      {0, true, false, false, false, false},
      {1, false, false, true, true, false},
      {2, false, false, true, false, true},
      {3, false, true, false, false, false},
  };
  for (const Case& c : cases) {
    Cdrecord cdrecord(String(kBin + "/cdrecord-dummy"),
                      String("0," + std::to_string(c.drive) + ",0"), &medium_);
    EXPECT_EQ(run(cdrecord, {"-V", "-inq"}), 0) << c.drive;
    EXPECT_EQ(cdrecord.unitReady(), c.unitReady) << c.drive;
    EXPECT_EQ(cdrecord.becomingReady(), c.becomingReady) << c.drive;
    EXPECT_EQ(cdrecord.mediumAbsent(), c.mediumAbsent) << c.drive;
    EXPECT_EQ(cdrecord.trayClosed(), c.trayClosed) << c.drive;
    EXPECT_EQ(cdrecord.trayOpenNoMedium(), c.trayOpenNoMedium) << c.drive;
  }
}

TEST_F(CdrecordTest, MediumFactsAndErrorsOfTheVirtualDrive) {
  TempDir images;
  const std::string image = images.file("image");
  ::diduvuvir::testing::writeFile(image, std::string(2048 * 10, 'i'));
  vdrive({"add"});
  vdrive({"add"});
  vdrive({"add"});
  vdrive({"insert", "0", "CD-RW"});
  vdrive({"insert", "1", "CD-R", "--image", image});
  vdrive({"fault", "1", "bad-toc"});
  vdrive({"insert", "2", "CD-R", "--image", image});
  vdrive({"fault", "2", "full"});

  {
    Cdrecord cdrecord(String(kBin + "/cdrecord-dummy"), String("0,0,0"), &medium_);
    EXPECT_EQ(run(cdrecord, {"-atip"}), 0);
    EXPECT_EQ(medium_.erasable, 1);
    EXPECT_EQ(medium_.manufacturerIndex, 9);
    EXPECT_EQ(cdrecord.firstErrorMessage(), std::nullopt);
  }
  {
    // An unreadable TOC: the exit code fails the run, with the drive's own words.
    Cdrecord cdrecord(String(kBin + "/cdrecord-dummy"), String("0,1,0"), &medium_);
    EXPECT_NE(run(cdrecord, {"-toc"}), 0);
    EXPECT_TRUE(CdrecordParserTestAccess::tocUnreadable(cdrecord.parser()));
    EXPECT_EQ(CdrecordParserTestAccess::firstErrorCommand(cdrecord.parser()), 0x43);
    EXPECT_EQ(cdrecord.firstErrorMessage(), String("unrecovered read error"));
  }
  {
    // A full disc fails at the line that says so, before the exit code.
    Cdrecord cdrecord(String(kBin + "/cdrecord-dummy"), String("0,2,0"), &medium_);
    EXPECT_EQ(run(cdrecord, {"-msinfo"}), -2);
    EXPECT_EQ(failure, "can't read first writable address");
  }
}

TEST_F(CdrecordTest, ALineThatStopsTheWriteEndsTheChild) {
  // `yes` repeats its arguments for ever, and with them the warning before the write;
  // a record with no room left makes that the end of the run.
  Cdrecord cdrecord(String("yes"), String("x"), &medium_);
  EXPECT_EQ(run(cdrecord, {"Last", "chance", "to", "quit"}), -2);
  EXPECT_EQ(failure, "<restart> restartWithoutMulti");
  EXPECT_TRUE(cdrecord.lastLine().stop);
  EXPECT_EQ(cdrecord.getResult(), 1000 + SIGTERM);
}

// The write line the jobs build is one the drive takes: the image lands on the disc as
// it is, and the run's state follows the drive's lines.
TEST_F(CdrecordTest, TheBuiltWriteLineWritesTheImage) {
  drives_.setSpeed("0");
  TempDir images;
  const std::string image = images.file("session.iso");
  std::string bytes;
  for (int i = 0; i < 2048 * 300; ++i) bytes += static_cast<char>(i * 7 % 251);
  ::diduvuvir::testing::writeFile(image, bytes);
  vdrive({"add"});

  CdrecordRequest request;
  request.gracetime = 0;
  request.defaultSpeed = 8;
  request.firstTrackIsDirectory = true;
  request.imageOnTheFly = false;
  request.imageFile = String(image);
  Cdrecord cdrecord(String(kBin + "/cdrecord-dummy"), String("0,0,0"), &medium_);
  std::vector<std::string> args;
  for (const String& arg : CdrecordArgs::write(request).arguments) args.push_back(arg.str());
  EXPECT_EQ(run(cdrecord, args), 0) << failure;

  EXPECT_TRUE(CdrecordParserTestAccess::fixating(cdrecord.parser()));
  EXPECT_EQ(medium_.speed, 8);
  EXPECT_EQ(medium_.singleSession, 0);
  std::string written = ::diduvuvir::testing::readFile(drives_.discFile(0));
  EXPECT_EQ(written.substr(0, bytes.size()), bytes);
}

TEST_F(CdrecordTest, TakesToolAndDeviceFromTheConfiguration) {
  Config config;
  config.createItems();
  config.writers[3].device = "ATAPI:0,3,0";
  Cdrecord cdrecord(config, 3, nullptr);
  EXPECT_EQ(cdrecord.getArg(0), config.getToolPath("cdrecord"));
  EXPECT_EQ(cdrecord.getArg(1), String("dev=ATAPI:0,3,0"));
  EXPECT_THROW_MESSAGE(Cdrecord(config, Config::kMaxWriters, nullptr), "invalid writer index");
  EXPECT_THROW_MESSAGE(Cdrecord(config, -1, nullptr), "invalid writer index");
}

}  // namespace
}  // namespace diduvuvir
