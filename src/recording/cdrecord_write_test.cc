// Writes with the virtual drive's cdrecord and the real image tool (genisoimage as
// mkisofs), on a private VDRIVE_DIR, through a configuration in simulation mode.
#include "recording/cdrecord_write.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "config/config.h"
#include "recording/job_channel.h"
#include "recording/mkisofs_run.h"
#include "recording/recording_channel_fake.h"
#include "testing/test_support.h"
#include "testing/virtual_drives.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using ::diduvuvir::testing::readFile;
using ::diduvuvir::testing::TempDir;
using ::diduvuvir::testing::VirtualDrives;
using ::diduvuvir::testing::writeFile;

const std::string kBin = VirtualDrives::binDir();
constexpr const char* kImageTool = "/usr/bin/genisoimage";

using ::diduvuvir::testing::RecordingChannel;

// The image with the dates of its volume descriptors blanked: the only bytes in which two
// images of the same tree made at different moments differ.
std::string withoutVolumeDates(std::string image) {
  for (std::size_t sector = 16; (sector + 1) * 2048 <= image.size(); ++sector) {
    char* descriptor = image.data() + sector * 2048;
    if (static_cast<unsigned char>(descriptor[0]) == 255) break;
    std::fill(descriptor + 813, descriptor + 881, '\0');
  }
  return image;
}

// True when the test process has no child left, running or unreaped.
bool noChildren() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class CdrecordWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kImageTool, X_OK) != 0) GTEST_SKIP() << "genisoimage is not installed";

    config_.createItems();
    setItem("simulation", "on");
    setItem("cdrecordSimulationPath", kBin + "/cdrecord-dummy");
    setItem("mkisofsInternalPath", kImageTool);
    // The helper only notes what it was asked: the scheduler below always refuses.
    helperArgs_ = dir_.file("helper-args");
    writeScript("setScheduler", "echo \"$@\" > " + helperArgs_ + "\nexit 1\n");
    setItem("setSchedulerPath", dir_.file("setScheduler"));
    config_.writers[0].device = "0,0,0";

    fs::create_directories(dir_.file("session/sub"));
    writeFile(dir_.file("session/hello.txt"), "hello, disc\n");
    std::string data(3 * 1024 * 1024 + 1000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
    writeFile(dir_.file("session/sub/data.bin"), data);

    image_.sessionDirectory = dir_.file("session");
    image_.volumeID = "CDWRITE";
    image_.now = 1057309533;
    image_.connectionOpened = 1057309500;
    image_.userName = "anna";
    image_.preparer = Mkisofs::kPreparer;
    image_.joliet = true;
    image_.rockRidge = true;
    image_.writer = MkisofsWriter{};
    image_.writer->mediumType = "CD-R";
    image_.writer->imageFile = dir_.file("cdimage0.iso");

    request_.writer = 0;
    request_.gracetime = 0;
    request_.defaultSpeed = 8;
    request_.overburnSupportArgs = "-dao -overburn";
    request_.firstTrackIsDirectory = true;
    request_.imageFile = dir_.file("cdimage0.iso");
  }

  void setItem(const char* name, const std::string& value) {
    config_.item(name).setFileValue(value.c_str());
    config_.item(name).activate();
  }

  void writeScript(const std::string& name, const std::string& body) {
    writeFile(dir_.file(name), "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(dir_.file(name).c_str(), 0700), 0);
  }

  void vdrive(const std::vector<std::string>& args) { drives_.vdrive(args); }

  std::string status() { return drives_.statusOf(0); }

  std::string disc(int drive = 0) { return readFile(drives_.discFile(drive)); }

  // The size step of a write on the fly, or the image file when images are not made on
  // the fly, as the burn job runs it before the write.
  void makeImage(bool onTheFly) {
    image_.imageOnTheFly = onTheFly;
    request_.imageOnTheFly = onTheFly;
    MkisofsRun::run_mkisofs(String(kImageTool), image_, writer_, [](const char*, const String&) {});
    request_.totalExtents = writer_.totalExtents;
  }

  // The image the tool makes of the session now, into a file of its own.
  std::string referenceImage() {
    MkisofsRequest reference = image_;
    reference.imageOnTheFly = false;
    reference.writer->imageFile = dir_.file("reference.iso");
    MkisofsRun::run_mkisofs(String(kImageTool), reference, writer_,
                            [](const char*, const String&) {});
    return readFile(dir_.file("reference.iso"));
  }

  CdrecordWrite job(const Timing& timing = Timing()) {
    return CdrecordWrite(config_, 0, writer_, channel_, timing, [](int, int) { return false; });
  }

  TempDir dir_;
  VirtualDrives drives_;
  Config config_;
  std::string helperArgs_;
  WriterStates states_;
  WriterState& writer_ = states_.at(0);
  RecordingChannel channel_;
  MkisofsRequest image_;
  CdrecordRequest request_;
};

TEST_F(CdrecordWriteTest, OnTheFlyTheDiscHoldsTheImageTheToolMakes) {
  vdrive({"add"});
  makeImage(true);
  const int extents = writer_.totalExtents;
  ASSERT_GT(extents, CdrecordArgs::kMinimumTrackSectors);
  // The first read of a new file moves its access time, which Rock Ridge records: read
  // the tree once before the two images are made, or they may differ in it.
  referenceImage();
  writer_.totalExtents = extents;

  job().writeTracks(request_, image_);

  // A multisession write leaves the disc open, and the writer's record shows the end.
  EXPECT_EQ(writer_.singleSession, 0);
  EXPECT_EQ(writer_.activity, WriterState::kFixating);
  EXPECT_EQ(writer_.percent, 100);
  EXPECT_EQ(writer_.fifo, 100);
  EXPECT_EQ(writer_.speed, 8);
  EXPECT_GT(writer_.startTime, 0);

  const std::string written = disc();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(extents) * 2048);
  EXPECT_EQ(withoutVolumeDates(written), withoutVolumeDates(referenceImage()));
  EXPECT_EQ(status(), "0 closed CD-R written " + std::to_string(extents));

  // The hints come in the order of the write: the disc's room, the megabytes, fixation.
  std::vector<std::string> hints = channel_.lines("HINT");
  ASSERT_GE(hints.size(), 4u);
  const long long freeKB = 2LL * (359846 - extents - 11250);
  EXPECT_EQ(hints.front(), "capacity 719692 719692 " + std::to_string(freeKB));
  std::size_t at = 1;
  int lastDone = -1;
  std::smatch match;
  const std::regex progress("Track 01: (\\d+) of 3");
  for (; at < hints.size() && std::regex_match(hints[at], match, progress); ++at) {
    EXPECT_GE(std::stoi(match[1]), lastDone) << hints[at];
    lastDone = std::stoi(match[1]);
  }
  EXPECT_EQ(lastDone, 3);
  ASSERT_EQ(std::vector<std::string>(hints.begin() + static_cast<long>(at), hints.end()),
            (std::vector<std::string>{"fixating", "percentDone 100"}));
  EXPECT_FALSE(channel_.lines("CDRECORD").empty());

  // The system refused real-time scheduling, so the helper was asked for it.
  EXPECT_TRUE(std::regex_match(readFile(helperArgs_), std::regex("[0-9]+ RR 97\n")))
      << readFile(helperArgs_);
  EXPECT_TRUE(noChildren());
}

TEST_F(CdrecordWriteTest, FromTheImageFileAClosingWriteSaysSo) {
  vdrive({"add"});
  makeImage(false);
  const std::string image = readFile(dir_.file("cdimage0.iso"));
  ASSERT_FALSE(image.empty());
  request_.closeCD = true;

  job().writeTracks(request_, image_);

  EXPECT_EQ(disc(), image);
  EXPECT_EQ(status(), "0 closed CD-R written " + std::to_string(image.size() / 2048));
  std::vector<std::string> hints = channel_.lines("HINT");
  ASSERT_GE(hints.size(), 2u);
  EXPECT_EQ(hints[hints.size() - 2], "percentDone 100");
  EXPECT_EQ(hints.back(), "CD was closed");
  EXPECT_EQ(writer_.singleSession, 1);
  // No image tool ran for the write itself.
  EXPECT_FALSE(fs::exists(helperArgs_));
}

TEST_F(CdrecordWriteTest, AudioTracksLandOneByOne) {
  vdrive({"add"});
  std::vector<std::string> samples;
  for (const char* seconds : {"7", "2"}) {
    const std::string wav = dir_.file("track" + std::to_string(samples.size() + 1) + ".wav");
    Process sox(String("sox"));
    for (const char* arg : {"-n", "-r", "44100", "-c", "2", "-b", "16"}) sox.addArg(String(arg));
    sox.addArg(String(wav));
    for (const char* arg : {"synth", seconds, "sine", "440"}) sox.addArg(String(arg));
    ASSERT_EQ(sox.runToEnd(), 0);
    request_.trackFiles.emplace_back(wav);
    samples.push_back(readFile(wav).substr(44));  // after the header sox writes
  }
  request_.firstTrackIsDirectory = false;
  request_.dao = true;
  request_.closeCD = true;

  job().writeTracks(request_, image_);

  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string kept =
        readFile(drives_.driveDir(0) + "/track0" + std::to_string(i + 1) + ".cdda");
    EXPECT_EQ(kept.substr(0, samples[i].size()), samples[i]) << i;
  }
  std::vector<std::string> hints = channel_.lines("HINT");
  EXPECT_NE(std::find(hints.begin(), hints.end(), "Track 01: 1 of 1"), hints.end());
  EXPECT_EQ(hints.back(), "CD was closed");
  EXPECT_TRUE(noChildren());
}

// Failures of the write itself, each with the message the client gets; the disc keeps
// what it had and no child is left.
TEST_F(CdrecordWriteTest, FailedWritesReportWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> fault;
    bool onTheFly;
    const char* message;
  } cases[] = {
      {"media error on the fly", {"media-error", "50"}, true, "write error"},
      {"media error from the file", {"media-error", "50"}, false, "write error"},
      {"full disc without overburning", {"full"}, true, "may not fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir drives;
    vdrive({"add"});
    std::vector<std::string> fault = {"fault", "0"};
    fault.insert(fault.end(), c.fault.begin(), c.fault.end());
    vdrive(fault);
    makeImage(c.onTheFly);
    EXPECT_THROW_MESSAGE(job().writeSession(request_, image_), c.message);
    EXPECT_EQ(status().substr(0, 21), "0 closed CD-R blank 0");
    EXPECT_FALSE(fs::exists(drives.path() + "/0/medium.img"));
    EXPECT_TRUE(noChildren());
  }
}

// A multisession write that would leave no room for the next session's lead-in is
// stopped before it writes, and written again as the disc's last session.
TEST_F(CdrecordWriteTest, NoRoomForAnotherSessionClosesTheDisc) {
  vdrive({"add"});
  vdrive({"fault", "0", "full"});
  makeImage(true);
  // Only overburning lets the write past the full disc, and only a dummy write can
  // then succeed: enough to show the restart.
  request_.overburn = true;
  request_.dummy = true;
  ASSERT_FALSE(request_.closeCD);

  job().writeSession(request_, image_);

  EXPECT_TRUE(request_.closeCD);
  std::vector<std::string> starts;
  for (const std::string& line : channel_.lines("CDRECORD")) {
    if (line.starts_with("Starting to write")) starts.push_back(line);
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].find("multi session"), std::string::npos) << starts[0];
  EXPECT_NE(starts[1].find("single session"), std::string::npos) << starts[1];
  EXPECT_EQ(channel_.lines("HINT").back(), "CD was closed");
  EXPECT_TRUE(noChildren());
}

TEST_F(CdrecordWriteTest, AHungToolEndsAsTimeout) {
  testing::Watchdog watchdog(60, "a hung write");
  Timing limits;
  limits.cdrecordSilence = std::chrono::seconds(1);
  {
    SCOPED_TRACE("cdrecord");
    vdrive({"add"});
    vdrive({"fault", "0", "hang"});
    makeImage(true);
    EXPECT_THROW_MESSAGE(job(limits).writeTracks(request_, image_), "cdrecord timeout");
    EXPECT_TRUE(noChildren());
  }
  {
    SCOPED_TRACE("mkisofs");
    vdrive({"clear", "0"});
    // A hung image tool that, told to stop, closes its output at once and takes a second
    // to exit: cdrecord must have its own signal by then, or it takes the image's end for
    // the end of its input and writes the announced size as zeros.
    writeScript("hung-mkisofs",
                "trap 'kill $!; exec >/dev/null; sleep 1; exit 0' TERM\n"
                "sleep 600 >/dev/null &\nwait\n");
    setItem("mkisofsInternalPath", dir_.file("hung-mkisofs"));
    EXPECT_THROW_MESSAGE(job(limits).writeTracks(request_, image_), "cdrecord timeout");
    EXPECT_TRUE(noChildren());
    EXPECT_EQ(status(), "0 closed CD-R blank 0");
  }
}

// An image tool that fails after cdrecord took what it gave must not pass for a written
// disc: the image on it is cut short.
TEST_F(CdrecordWriteTest, AnImageToolThatFailsOnTheFlyFailsTheWrite) {
  testing::Watchdog watchdog(60, "a failing image tool");
  vdrive({"add"});
  makeImage(true);
  writeScript("failing-mkisofs", "head -c 65536 /dev/zero\necho 'read error' >&2\nexit 3\n");
  setItem("mkisofsInternalPath", dir_.file("failing-mkisofs"));
  EXPECT_THROW_MESSAGE(job().writeTracks(request_, image_), "can't make CD-image");
  EXPECT_TRUE(noChildren());
}

// cdrecord is silent while it fixates: each silent second shows the estimate's next step,
// and a fixation that outlasts its ticks is hung.
TEST_F(CdrecordWriteTest, FixationIsShownTickByTick) {
  testing::Watchdog watchdog(60, "a slow fixation");
  // The virtual drive fixates a first session in 20 s of its time: 4 s here. The
  // estimate for a CD-R at 8x is 25 s, so each tick adds 4 percent.
  drives_.setSpeed("5");
  vdrive({"add"});
  makeImage(false);
  job().writeTracks(request_, image_);
  std::vector<std::string> hints = channel_.lines("HINT");
  auto fixating = std::find(hints.begin(), hints.end(), "fixating");
  ASSERT_NE(fixating, hints.end());
  std::vector<std::string> ticks(fixating + 1, hints.end());
  ASSERT_GE(ticks.size(), 2u);
  EXPECT_EQ(ticks.back(), "percentDone 100");
  ticks.pop_back();
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i], "percentDone " + std::to_string(4 * (i + 1)));
  }

  vdrive({"insert", "0", "CD-R"});
  channel_.clear();
  Timing limits;
  limits.fixationLimit = std::chrono::seconds(1);
  EXPECT_THROW_MESSAGE(job(limits).writeTracks(request_, image_), "cdrecord timeout");
  hints = channel_.lines("HINT");
  ASSERT_GE(hints.size(), 2u);
  EXPECT_EQ(hints[hints.size() - 2], "fixating");
  EXPECT_EQ(hints.back(), "percentDone 4");
  EXPECT_TRUE(noChildren());
}

TEST_F(CdrecordWriteTest, CopiesTheReadersDisc) {
  vdrive({"add"});
  vdrive({"add", "--writes", "none"});
  makeImage(false);
  const std::string image = readFile(dir_.file("cdimage0.iso"));
  vdrive({"insert", "1", "CD-ROM", "--image", dir_.file("cdimage0.iso")});
  request_.readerRawDevice = "/dev/sr1";
  request_.closeCD = true;

  job().run_cdrecordCopy(request_);

  EXPECT_EQ(disc(), image);
  std::vector<std::string> hints = channel_.lines("HINT");
  ASSERT_GE(hints.size(), 3u);
  EXPECT_EQ(hints.front().substr(0, 9), "capacity ");
  EXPECT_EQ(hints[hints.size() - 3], "Track 01: 3 of 3");
  EXPECT_EQ(hints[hints.size() - 2], "fixating");
  EXPECT_EQ(hints.back(), "CD was closed");
  EXPECT_EQ(writer_.activity, WriterState::kFixating);

  // A reader without a disc: cdrecord fails without a SCSI error to name.
  vdrive({"eject", "1"});
  EXPECT_THROW_MESSAGE(job().run_cdrecordCopy(request_), "unknown cdrecord error");
  EXPECT_TRUE(noChildren());
}

}  // namespace
}  // namespace diduvuvir
