// Disc copies with the virtual drive's cdrdao between two virtual drives on a private
// VDRIVE_DIR, the copy's command line, and the readcd read test with stand-in scripts.
#include "recording/cdrdao_copy.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/process.h"
#include "config/config.h"
#include "config/config_item.h"
#include "recording/recording_channel_fake.h"
#include "recording/session_options.h"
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

const std::string kBin = VirtualDrives::binDir();
constexpr const char* kImageTool = "/usr/bin/genisoimage";
constexpr const char* kSox = "/usr/bin/sox";

bool noChildren() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class CdrdaoCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.createItems();
    set("simulation", "on");
    set("cdrdaoSimulationPath", kBin + "/cdrdao-dummy");
    for (int n = 0; n < 3; ++n) {
      WriterRecord& record = config_.writers[static_cast<std::size_t>(n)];
      record.device = String("0,") + n + ",0";
      record.key = String("device.VDRIVE-") + n;
    }
  }

  void set(const char* name, const std::string& value) {
    config_.item(name).setFileValue(value.c_str());
    config_.item(name).activate();
  }

  // A shell script in the test directory; returns its path.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_.file(name);
    writeFile(path, "#!/bin/sh\n" + body);
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
    return path;
  }

  static int run(const std::string& program, const std::vector<std::string>& args) {
    Process process{String(program)};
    for (const std::string& arg : args) process.addArg(String(arg));
    return process.runToEnd();
  }
  void vdrive(const std::vector<std::string>& args) { drives_.vdrive(args); }

  std::string drive(int n) const { return drives_.driveDir(n); }

  // The sessions and tracks of drive n's disc, as its state file lists them.
  std::vector<std::string> layout(int n) const {
    std::vector<std::string> out;
    const std::string state = readFile(drive(n) + "/state");
    for (std::size_t at = 0; at < state.size();) {
      std::size_t end = std::min(state.find('\n', at), state.size());
      std::string line = state.substr(at, end - at);
      if (line.rfind("session ", 0) == 0 || line.rfind("track ", 0) == 0) out.push_back(line);
      at = end + 1;
    }
    return out;
  }

  // An ISO image of a small tree with a few MB in it, so that the copy counts megabytes.
  std::string makeIso() {
    const std::string tree = dir_.file("tree");
    ::mkdir(tree.c_str(), 0700);
    writeFile(tree + "/hello.txt", "hello, copy\n");
    std::string data(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 251);
    writeFile(tree + "/data.bin", data);
    const std::string iso = dir_.file("master.iso");
    EXPECT_EQ(run(kImageTool, {"-quiet", "-o", iso, tree}), 0);
    return iso;
  }

  CdrdaoCopy job(const Timing& timing = Timing()) {
    return CdrdaoCopy(config_, 0, writer_, channel_, timing);
  }

  TempDir dir_;
  VirtualDrives drives_;
  Config config_;
  WriterStates states_;
  WriterState& writer_ = states_.at(0);
  RecordingChannel channel_;
  SessionOptions options_;
};

TEST_F(CdrdaoCopyTest, CopiesADataDiscAndMarksItsDataTrack) {
  if (::access(kImageTool, X_OK) != 0) GTEST_SKIP() << "genisoimage is not installed";
  vdrive({"add"});
  vdrive({"add", "--writes", "none"});
  const std::string iso = makeIso();
  vdrive({"insert", "1", "CD-ROM", "--image", iso});
  writer_.percent = 42;

  job().run_cdrdaoCopy(1, options_);

  EXPECT_EQ(readFile(drive(0) + "/medium.img"), readFile(iso));
  EXPECT_TRUE(writer_.firstTrackData);
  EXPECT_EQ(writer_.activity, WriterState::kWriting);
  EXPECT_EQ(writer_.percent, 100);
  EXPECT_EQ(writer_.fifo, 100);
  EXPECT_GT(writer_.startTime, 0);
  // Progress megabyte by megabyte, and every tool line for the client.
  std::vector<std::string> hints = channel_.lines("HINT");
  ASSERT_GE(hints.size(), 3u);
  EXPECT_EQ(hints.front(), "Track 01: 0 of 3");
  EXPECT_EQ(hints.back(), "Track 01: 3 of 3");
  std::vector<std::string> tool = channel_.lines("CDRECORD");
  EXPECT_TRUE(contains(tool, "On-the-fly CD copying finished successfully.")) << tool.size();
  EXPECT_TRUE(noChildren());
}

TEST_F(CdrdaoCopyTest, AnAudioDiscIsCopiedWithoutTheDataMark) {
  if (::access(kSox, X_OK) != 0) GTEST_SKIP() << "sox is not installed";
  // The master is an audio disc that a second writer burnt.
  vdrive({"add"});
  vdrive({"add"});
  std::vector<std::string> wavs;
  for (const char* seconds : {"1", "2"}) {
    wavs.push_back(dir_.file(std::string("t") + seconds + ".wav"));
    ASSERT_EQ(run(kSox, {"-n", "-r", "44100", "-c", "2", "-b", "16", wavs.back(), "synth", seconds,
                         "sine", "440"}),
              0);
  }
  ASSERT_EQ(run(kBin + "/cdrecord-dummy", {"dev=0,1,0", "gracetime=0", wavs[0], wavs[1]}), 0);
  writer_.firstTrackData = false;
  options_.speed = 4;

  job().run_cdrdaoCopy(1, options_);

  EXPECT_FALSE(writer_.firstTrackData);
  for (const char* track : {"/track01.cdda", "/track02.cdda"}) {
    const std::string copy = readFile(drive(0) + track);
    EXPECT_FALSE(copy.empty()) << track;
    EXPECT_EQ(copy, readFile(drive(1) + track)) << track;
  }
  EXPECT_EQ(layout(0), layout(1));
  EXPECT_EQ(layout(0),
            (std::vector<std::string>{"session 0 225", "track 0 75 audio", "track 75 150 audio"}));
  EXPECT_TRUE(contains(channel_.lines("CDRECORD"), "Starting on-the-fly CD copy at speed 4..."));
  EXPECT_EQ(writer_.percent, 100);
}

// cdrdao failing is no failure of the run: the copy is taken as done when its output
// ends, and what went wrong is in the tool's lines.
// A copy cdrdao could not make fails with cdrdao's reason, and leaves the disc blank.
TEST_F(CdrdaoCopyTest, AReaderWithoutADiscFailsTheCopy) {
  vdrive({"add"});
  vdrive({"add", "--writes", "none", "--medium", "none"});
  writer_.firstTrackData = false;

  EXPECT_THROW_MESSAGE(job().run_cdrdaoCopy(1, options_), "Unit not ready, giving up.");

  std::vector<std::string> tool = channel_.lines("CDRECORD");
  EXPECT_TRUE(contains(tool, "ERROR: Unit not ready, giving up.")) << tool.size();
  EXPECT_TRUE(channel_.lines("HINT").empty());
  EXPECT_EQ(writer_.percent, 0);
  EXPECT_FALSE(writer_.firstTrackData);
  EXPECT_EQ(readFile(drive(0) + "/state").find("written 1"), std::string::npos);
  EXPECT_TRUE(noChildren());
}

TEST(CdrdaoArgumentsTest, TheCopyCommandLine) {
  using Words = std::vector<std::string>;
  auto words = [](const CdrdaoRequest& request) {
    Words out;
    for (const String& arg : CdrdaoCopy::copyArguments(request)) out.push_back(arg.str());
    return out;
  };
  CdrdaoRequest request;
  request.cdrdaoArgs = "--source-driver generic-mmc-raw --driver generic-mmc";
  request.defaultSpeed = 8;
  request.readerDevice = "0,1,0";
  request.writerDevice = "ATAPI:0,0,0";
  EXPECT_EQ(words(request),
            (Words{"copy", "-n", "--on-the-fly", "--source-driver", "generic-mmc-raw", "--driver",
                   "generic-mmc", "--speed", "8", "-v", "2", "--source-device", "0,1,0", "--device",
                   "ATAPI:0,0,0"}));

  // The session's speed wins over the default; the configured words are split at runs
  // of blanks and tabs; a dummy copy simulates.
  request.cdrdaoArgs = " --buffers\t 64  ";
  request.sessionSpeed = 16;
  request.dummy = true;
  EXPECT_EQ(words(request),
            (Words{"copy", "-n", "--on-the-fly", "--buffers", "64", "--simulate", "--speed", "16",
                   "-v", "2", "--source-device", "0,1,0", "--device", "ATAPI:0,0,0"}));
  request.cdrdaoArgs = "";
  EXPECT_EQ(words(request).at(3), "--simulate");
}

// The run takes its words from the configuration and the options, and its figures from
// whatever lines the tool prints: a stand-in names its arguments and prints progress.
TEST_F(CdrdaoCopyTest, TheRunPassesItsWordsAndFollowsTheProgress) {
  set("cdrdaoSimulationPath", script("cdrdao",
                                     "for a in \"$@\"; do echo \"arg $a\"; done\n"
                                     "printf 'Wrote 35 of 700 MB (Buffer  98%%).\\r'\n"
                                     "printf 'Wrote 3 of 650 MB.\\n'\n"
                                     "printf 'Wrote 3 of 0 MB (Buffer  12%%).\\n'\n"));
  set("defaultSpeed", "6");
  set("cdrdaoArgs", "--driver generic-mmc");
  config_.laser = false;
  job().run_cdrdaoCopy(2, options_);

  std::vector<std::string> args;
  for (const std::string& line : channel_.lines("CDRECORD")) {
    if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
  }
  EXPECT_EQ(args, (std::vector<std::string>{"copy", "-n", "--on-the-fly", "--driver", "generic-mmc",
                                            "--simulate", "--speed", "6", "-v", "2",
                                            "--source-device", "0,2,0", "--device", "0,0,0"}));
  EXPECT_EQ(
      channel_.lines("HINT"),
      (std::vector<std::string>{"Track 01: 35 of 700", "Track 01: 3 of 650", "Track 01: 3 of 0"}));
  // The last line's figures: 3 of 0 MB is all of it.
  EXPECT_EQ(writer_.percent, 100);
  EXPECT_EQ(writer_.fifo, 12);

  // The figures after each line, one line a run.
  struct Case {
    const char* line;
    int percent;
    int fifo;
  } cases[] = {
      {"Wrote 35 of 700 MB (Buffer  98%).", 5, 98},
      {"Wrote 12 of 300 MB (Buffers  61%  99%).", 4, 61},
      {"Wrote 3 of 650 MB.", 0, 100},
      {"Wrote 3 of 0 MB", 100, 100},
      {"Copying finished.", 0, 100},
  };
  for (const Case& c : cases) {
    set("cdrdaoSimulationPath", script("line", std::string("echo '") + c.line + "'\n"));
    job().run_cdrdaoCopy(1, options_);
    EXPECT_EQ(writer_.percent, c.percent) << c.line;
    EXPECT_EQ(writer_.fifo, c.fifo) << c.line;
  }
  // A reader outside the table is refused before anything runs.
  EXPECT_THROW_MESSAGE(job().run_cdrdaoCopy(Config::kMaxWriters, options_), "invalid writer index");
  EXPECT_TRUE(noChildren());
}

class ReadcdTest : public CdrdaoCopyTest {
 protected:
  void SetUp() override {
    CdrdaoCopyTest::SetUp();
    set("simulation", "off");
    argsFile_ = dir_.file("readcd-args");
    // The reading speed of writer 2, as the configuration file's device lines make it.
    ASSERT_GE(config_.addItem(ConfigItem::makeInteger("device.VDRIVE-2.CD", 16)), 0);
  }

  void readcd(const std::string& body) {
    set("readcdInternalPath", script("readcd", "echo \"$@\" > " + argsFile_ + "\n" + body));
  }

  CdrdaoCopy writer2(const Timing& timing = Timing()) {
    return CdrdaoCopy(config_, 2, states_.at(2), channel_, timing);
  }

  std::string argsFile_;
};

TEST_F(ReadcdTest, ReadsTwoSectorsAtTheWritersReadingSpeed) {
  readcd("echo 'Read  speed:  7056 kB/s (CD  40x, DVD  5x).'\nexit 0\n");
  writer2().run_readcd();
  EXPECT_EQ(readFile(argsFile_), "dev=0,2,0 speed=16 sectors=0-1 f=/tmp/CD-2-S0\n");

  readcd("exit 3\n");
  EXPECT_THROW_MESSAGE(writer2().run_readcd(), "readcd failed");

  // A writer without a reading-speed item is refused before readcd runs.
  ::unlink(argsFile_.c_str());
  EXPECT_THROW_MESSAGE(job().run_readcd(), "device.VDRIVE-0.CD does not exist");
  EXPECT_FALSE(::access(argsFile_.c_str(), F_OK) == 0);

  // In simulation nothing runs.
  set("simulation", "on");
  writer2().run_readcd();
  EXPECT_FALSE(::access(argsFile_.c_str(), F_OK) == 0);
  EXPECT_TRUE(noChildren());
}

TEST_F(ReadcdTest, ASilentReadcdTimesOutAndIsEnded) {
  readcd("echo started\nexec sleep 60\n");
  Timing limits;
  limits.readcdSilence = std::chrono::seconds(1);
  EXPECT_THROW_MESSAGE(writer2(limits).run_readcd(), "timeout");
  EXPECT_TRUE(noChildren());
}

}  // namespace
}  // namespace diduvuvir
