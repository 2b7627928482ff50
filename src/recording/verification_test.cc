// The verification of a written disc: the real verifier on discs of the virtual drive
// (data sessions made by the real image tool, image files), and stand-in verifier
// scripts for what a real one rarely says (odd numbers, a silent failure, a run that
// only a cancel ends). The drive's cdrecord runs through a wrapper that notes every
// command line, so a test sees whether the tray was reloaded.
#include "recording/verification.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "config/config_item.h"
#include "recording/drive_control.h"
#include "recording/recording_channel_fake.h"
#include "recording/recording_counters.h"
#include "testing/test_support.h"
#include "testing/virtual_drives.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::readFile;
using ::diduvuvir::testing::RecordingChannel;
using ::diduvuvir::testing::TempDir;
using ::diduvuvir::testing::thrownMessage;
using ::diduvuvir::testing::VirtualDrives;
using ::diduvuvir::testing::writeFile;
using Strings = std::vector<std::string>;

const std::string kBin = VirtualDrives::binDir();
const std::string kVerifier = VERIFY_BIN;
constexpr const char* kImageTool = "/usr/bin/genisoimage";
constexpr const char* kNoException = "<no exception>";

TEST(VerificationPercent, IsTheShareOfWhatTheWriteReported) {
  struct Row {
    const char* what;
    long long mb;
    int sectorSize, blocksCurrent, blocksRemaining;
    int percent;
  };
  for (const Row& row : {
           Row{"10 MB written, 5 compared", 5, 2048, 5120, 0, 50},
           Row{"the remaining blocks count off", 5, 2048, 10240, 5120, 50},
           Row{"no capacity figures: against 100 MB", 20, 2048, 0, 0, 20},
           Row{"more remaining than current: against 100 MB", 20, 2048, 100, 200, 20},
           Row{"a write of less than a kilobyte: against 100 MB", 7, 512, 1, 0, 7},
           // 2352 / 512 is taken as 4: 8918 KB.
           Row{"audio-sized sectors count whole 512-byte units", 10, 2352, 4459, 0, 114},
           Row{"a small sector size gives nothing written", 3, 100, 5000, 0, 3},
           Row{"nothing compared yet", 0, 2048, 5120, 0, 0},
           Row{"more compared than written is not cut to 100", 30, 2048, 5120, 0, 300},
           Row{"a negative figure stays negative", -5, 2048, 5120, 0, -50},
           // Numbers a broken verifier may print: no overflow, cut to an int.
           Row{"the largest megabytes on a tiny write", INT_MAX, 2048, 2, 0, INT_MAX},
           Row{"the smallest megabytes on a tiny write", INT_MIN, 2048, 2, 0, INT_MIN},
           Row{"the largest capacity figures", INT_MAX, INT_MAX, INT_MAX, INT_MIN, 0},
           Row{"a negative sector size", 5, -2048, 5120, 0, 5},
       }) {
    EXPECT_EQ(
        Verification::percentDone(row.mb, row.sectorSize, row.blocksCurrent, row.blocksRemaining),
        row.percent)
        << row.what;
  }
}

TEST(VerificationJudge, CountedErrorsThenCancelThenExitCode) {
  struct Row {
    const char* what;
    int errors;
    bool directory, cancelled;
    int exitCode;
    const char* lastError;
    const char* thrown;  // kNoException: returns
  };
  for (const Row& row : {
           Row{"a match", 0, true, false, 0, "", kNoException},
           Row{"two differences of a data session, even with exit code 0", 2, true, false, 0,
               "error: /b", "2 verify errors"},
           Row{"differences of a data session count before a cancel", 1, true, true, 1000 + 15,
               "error: /a", "1 verify errors"},
           Row{"an image's differences: its last error line", 3, false, false, 1,
               "error: 3 sectors differ", "error: 3 sectors differ"},
           Row{"an image with an error line but exit code 0", 1, false, false, 0, "error: x",
               kNoException},
           Row{"a cancelled copy is a success", 2, false, true, 1000 + 15, "error: x",
               kNoException},
           Row{"a cancelled data session without differences", 0, true, true, 1000 + 9, "",
               kNoException},
           Row{"a failure without an error line: an empty message", 0, false, false, 2, "", ""},
           Row{"a data session the verifier could not compare", 0, true, false, 128, "", ""},
       }) {
    EXPECT_EQ(thrownMessage([&] {
                Verification::judge(row.errors, row.directory, row.cancelled, row.exitCode,
                                    String(row.lastError));
              }),
              row.thrown)
        << row.what;
  }
}

TEST(VerificationTracks, DirectoriesAndImagesAreVerified) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0700), 0);
  writeFile(dir.file("disc.iso"), "x");
  EXPECT_TRUE(Verification::verifiesTrack(String(dir.file("data"))));
  EXPECT_TRUE(Verification::verifiesTrack(String(dir.file("disc.iso"))));
  // The path is what tells an image; it need not exist (yet) for that.
  EXPECT_TRUE(Verification::verifiesTrack(String("/spool/s/track01.iso.part")));
  EXPECT_FALSE(Verification::verifiesTrack(String(dir.file("track01.wav"))));
  EXPECT_FALSE(Verification::verifiesTrack(String(dir.file("missing"))));
  EXPECT_FALSE(Verification::verifiesTrack(String()));
}

class VerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    theLog().setLogDir(files_.path().c_str());
    theLog().setLogLevel(5);
    theLog().open(false);

    const std::string wrapper = files_.file("cdrecord");
    writeFile(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + files_.file("runs") + "'\nexec '" +
                           kBin + "/cdrecord-dummy' \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    config_.createItems();
    set("simulation", "on");
    set("cdrecordSimulationPath", wrapper);
    set("verifySimulationPath", kVerifier);
    set("defaultFilesDir", files_.file("no-defaults"));
    config_.logLevel = 5;
    config_.writerCount = 2;
    for (int n = 0; n < 2; ++n) {
      WriterRecord& record = config_.writers[static_cast<std::size_t>(n)];
      record.device = String("0,") + n + ",0";
      record.key = String("device.VDRIVE-") + n;
      record.rawDevice = String("/dev/sr") + n;
      // The default loader: a reload closes the tray on the same disc.
      vdrive({"add"});
    }
    ASSERT_GE(config_.addItem(ConfigItem::makeInteger("device.VDRIVE-0.CD", 16)), 0);
  }
  void TearDown() override { theLog().setLogLevel(1); }

  void set(const char* name, const std::string& value) {
    config_.item(name).setFileValue(value.c_str());
    config_.item(name).activate();
  }

  static int run(const std::string& program, const Strings& args) {
    Process process{String(program)};
    for (const std::string& arg : args) process.addArg(String(arg));
    return process.runToEnd();
  }
  void vdrive(const Strings& args) { drives_.vdrive(args); }

  // A data session as a user uploads it, a directory `name`, and the written disc made
  // from it in drive 0; the writer's figures say how much was written.
  std::string writeSession(const std::string& name) {
    const std::string tree = files_.file(name);
    ::mkdir(tree.c_str(), 0700);
    writeFile(tree + "/hello.txt", "hello, verify\n");
    std::string data(2 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 253);
    writeFile(tree + "/data.bin", data);
    const std::string iso = files_.file(name + ".iso");
    EXPECT_EQ(run(kImageTool, {"-quiet", "-R", "-J", "-o", iso, tree}), 0);
    vdrive({"insert", "0", "CD-R", "--image", iso});
    writer().sectorSize = 2048;
    writer().blocksCurrent = 10240;  // 20 MB
    writer().blocksRemaining = 0;
    return tree;
  }

  // A stand-in verifier: `body` after a line that writes its arguments into "args", one
  // a line.
  void standIn(const std::string& body) {
    const std::string path = files_.file("verifier");
    writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                        files_.file("args") + "'\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    set("verifySimulationPath", path);
  }
  Strings standInArgs() const { return lines(readFile(files_.file("args"))); }

  static Strings lines(const std::string& text) {
    Strings out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The cdrecord command lines run so far, and forgets them.
  Strings takeRuns() {
    Strings runs = lines(readFile(files_.file("runs")));
    ::unlink(files_.file("runs").c_str());
    return runs;
  }
  std::string logText() const { return readFile(theLog().logFilePath().c_str()); }

  WriterState& writer() { return states_.at(0); }

  // Verifies the disc in drive 0 against `track`; the exception's message or
  // kNoException.
  std::string verify(const std::string& track, bool withSession = true, int readerIndex = -1) {
    VerifyRequest request;
    request.withSession = withSession;
    request.firstTrack = String(track);
    request.readerIndex = readerIndex;
    return verifyWith(request);
  }
  std::string verifyWith(const VerifyRequest& request) {
    return thrownMessage([&] {
      Verification(config_, 0, writer(), channel_, reload_, &counters_).verify(drive_, request);
    });
  }

  TempDir files_;
  VirtualDrives drives_;
  Config config_;
  WriterStates states_;
  RecordingChannel channel_;
  DriveControl drive_{config_, 0, states_.at(0), channel_};
  std::atomic<bool> reload_{true};
  RecordingCounters counters_;
};

TEST_F(VerificationTest, ADataSessionThatMatchesReloadsTheTrayAndShowsProgress) {
  const std::string tree = writeSession("session");
  writer().activity = WriterState::kWriting;
  writer().percent = 100;
  EXPECT_EQ(verify(tree), kNoException);
  EXPECT_EQ(counters_.verifyErrors, 0u);

  EXPECT_EQ(writer().activity, WriterState::kVerifying);
  const Strings hints = channel_.lines("HINT");
  ASSERT_FALSE(hints.empty());
  EXPECT_EQ(hints.front(), "verifying");
  // The verifier's last progress line: 2 of the 20 MB the write reported.
  EXPECT_EQ(hints.back(), "percentDone 10");
  EXPECT_EQ(writer().percent, 10);
  const Strings tool = channel_.lines("DIDazozod");
  EXPECT_FALSE(tool.empty());
  for (const std::string& line : tool) EXPECT_FALSE(line.empty());
  EXPECT_EQ(takeRuns(), (Strings{"dev=0,0,0 -inq -V", "dev=0,0,0 -eject", "dev=0,0,0 -load"}));
  EXPECT_TRUE(reload_);
  EXPECT_EQ(channel_.toolLogs().size(), 1u);
  const std::string log = logText();
  EXPECT_NE(log.find("Server::verify()"), std::string::npos) << log;
}

TEST_F(VerificationTest, ChangedFilesAreCountedAsVerifyErrors) {
  const std::string tree = writeSession("session");
  writeFile(tree + "/hello.txt", "HELLO, verify\n");
  writeFile(tree + "/new.txt", "not on the disc\n");
  EXPECT_EQ(verify(tree), "2 verify errors");
  Strings errors;
  for (const std::string& line : channel_.lines("DIDazozod")) {
    if (line.rfind("error:", 0) == 0) errors.push_back(line);
  }
  EXPECT_EQ(errors, (Strings{"error: missing on the disc: /new.txt",
                             "error: /hello.txt: differs at offset 0"}));
  // The next run adds its own to the process's count.
  EXPECT_EQ(counters_.verifyErrors, 2u);
  EXPECT_EQ(verify(tree), "2 verify errors");
  EXPECT_EQ(counters_.verifyErrors, 4u);
  // Logged too at this log level.
  EXPECT_NE(logText().find("error: /hello.txt: differs at offset 0"), std::string::npos);
}

TEST_F(VerificationTest, AnImageFailsWithTheVerifiersLastErrorLine) {
  writeSession("session");
  const std::string iso = files_.file("session.iso");
  EXPECT_EQ(verify(iso), kNoException);
  std::string bytes = readFile(iso);
  bytes[30 * 2048 + 1] ^= 1;
  writeFile(iso, bytes);
  channel_.clear();
  const std::string message = verify(iso);
  EXPECT_EQ(message.rfind("error: " + iso + ": differs from the disc at offset ", 0), 0u)
      << message;
  Strings errors;
  for (const std::string& line : channel_.lines("DIDazozod")) {
    if (line.rfind("error:", 0) == 0) errors.push_back(line);
  }
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), message);
}

// The server's default files are part of every data session's root: with the directory
// configured and present, the verifier is told where they came from.
TEST_F(VerificationTest, DefaultFilesOfTheImageAreComparedWithTheirDirectory) {
  const std::string defaults = files_.file("default_files");
  ASSERT_EQ(::mkdir(defaults.c_str(), 0700), 0);
  writeFile(defaults + "/README.txt", "written by our server\n");
  const std::string tree = files_.file("session");
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  writeFile(tree + "/mine.txt", "the user's file\n");
  const std::string iso = files_.file("merged.iso");
  ASSERT_EQ(run(kImageTool, {"-quiet", "-R", "-J", "-o", iso, defaults, tree}), 0);
  vdrive({"insert", "0", "CD-R", "--image", iso});

  EXPECT_EQ(verify(tree), "1 verify errors");  // README.txt is extra without them
  set("defaultFilesDir", defaults);
  EXPECT_EQ(verify(tree), kNoException);
  // An image carries its own root: nothing to add.
  standIn("exit 0\n");
  EXPECT_EQ(verify(iso), kNoException);
  EXPECT_EQ(standInArgs(), (Strings{"maxSpeed=16", iso, "/dev/sr0"}));
  EXPECT_EQ(verify(tree), kNoException);
  EXPECT_EQ(standInArgs(), (Strings{"maxSpeed=16", "defaults=" + defaults, tree, "/dev/sr0"}));
}

TEST_F(VerificationTest, TheArgumentsFollowTheReadingSpeedItemAndTheSource) {
  standIn("exit 0\n");
  const std::string tree = files_.file("dir");
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);

  EXPECT_EQ(verify(tree), kNoException);
  EXPECT_EQ(standInArgs(), (Strings{"maxSpeed=16", tree, "/dev/sr0"}));

  set("device.VDRIVE-0.CD", "0");
  EXPECT_EQ(verify(tree), kNoException);
  EXPECT_EQ(standInArgs(), (Strings{tree, "/dev/sr0"}));

  // A disc copy compares with the master in the reader.
  EXPECT_EQ(verify("", false, 1), kNoException);
  EXPECT_EQ(standInArgs(), (Strings{"/dev/sr1", "/dev/sr0"}));
  EXPECT_EQ(verify("", false, -1), "invalid writer index");

  // A writer whose reading-speed item is missing gets one, and no speed.
  config_.writers[0].key = "device.VDRIVE-NEW";
  ASSERT_LT(config_.find("device.VDRIVE-NEW.CD"), 0);
  EXPECT_EQ(verify(tree), kNoException);
  EXPECT_EQ(standInArgs(), (Strings{tree, "/dev/sr0"}));
  ASSERT_GE(config_.find("device.VDRIVE-NEW.CD"), 0);
  EXPECT_EQ(config_.getActiveInt("device.VDRIVE-NEW.CD"), 0);

  config_.writers[0].key = "device.TEXT";
  ASSERT_GE(config_.addItem(ConfigItem::makeString("device.TEXT.CD", "fast")), 0);
  EXPECT_EQ(verify(tree), "invalid item in getActiveInt");

  // A full table leaves the item out, not the comparison.
  config_.writers[0].key = "device.FULL";
  for (int n = 0; config_.itemCount() < Config::kMaxItems; ++n)
    config_.addItem(ConfigItem::makeInteger(String("filler.") + n, 0));
  EXPECT_EQ(verify(tree), kNoException);
  EXPECT_EQ(standInArgs(), (Strings{tree, "/dev/sr0"}));
  EXPECT_LT(config_.find("device.FULL.CD"), 0);
}

// A source path is handed over as one argument whatever it holds: no shell sees it.
TEST_F(VerificationTest, ASourcePathWithShellCharactersIsOneArgument) {
  const std::string odd = files_.file("a b;$(touch pwned)`touch pwned2` 'q\"|&*");
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  writeFile(odd + "/f.txt", "odd\n");
  const std::string iso = files_.file("odd.iso");
  ASSERT_EQ(run(kImageTool, {"-quiet", "-R", "-J", "-o", iso, odd}), 0);
  vdrive({"insert", "0", "CD-R", "--image", iso});
  EXPECT_EQ(verify(odd), kNoException);
  standIn("exit 0\n");
  EXPECT_EQ(verify(odd), kNoException);
  EXPECT_EQ(standInArgs(), (Strings{"maxSpeed=16", odd, "/dev/sr0"}));
  EXPECT_NE(::access("pwned", F_OK), 0);
  EXPECT_NE(::access(files_.file("pwned").c_str(), F_OK), 0);
}

TEST_F(VerificationTest, NothingIsComparedAfterASimulatedWriteOrForAudio) {
  standIn("touch '" + files_.file("ran") + "'\nexit 1\n");
  const std::string tree = files_.file("dir");
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  writeFile(files_.file("track01.wav"), "RIFF");
  struct Row {
    const char* what;
    bool laserOff;
    bool laser;
    std::string track;
  };
  for (const Row& row : {Row{"setLaserOff", true, true, tree},
                         Row{"laser off in the configuration", false, false, tree},
                         Row{"an audio session", false, true, files_.file("track01.wav")},
                         Row{"a session without tracks", false, true, ""}}) {
    config_.laser = row.laser;
    writer().activity = WriterState::kWriting;
    VerifyRequest request;
    request.laserOff = row.laserOff;
    request.withSession = true;
    request.firstTrack = String(row.track);
    EXPECT_EQ(verifyWith(request), kNoException) << row.what;
    EXPECT_EQ(writer().activity, WriterState::kWriting) << row.what;
    EXPECT_TRUE(channel_.sent().empty()) << row.what;
    EXPECT_TRUE(takeRuns().empty()) << row.what;
    EXPECT_NE(::access(files_.file("ran").c_str(), F_OK), 0) << row.what;
  }
  config_.laser = true;
}

// After a tool reloaded the tray itself, the verification leaves the tray alone once and
// asks for the reload again next time.
TEST_F(VerificationTest, AClearedReloadFlagSkipsTheTrayOnce) {
  standIn("exit 0\n");
  const std::string tree = files_.file("dir");
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  reload_ = false;
  EXPECT_EQ(verify(tree), kNoException);
  EXPECT_TRUE(takeRuns().empty());
  EXPECT_TRUE(reload_);
  EXPECT_EQ(verify(tree), kNoException);
  EXPECT_EQ(takeRuns(), (Strings{"dev=0,0,0 -inq -V", "dev=0,0,0 -eject", "dev=0,0,0 -load"}));
}

// A failing read test is logged and the comparison goes on. Outside simulation the
// server's own readcd runs.
TEST_F(VerificationTest, AFailingReadTestDoesNotStopTheComparison) {
  set("simulation", "off");
  const std::string readcd = files_.file("readcd");
  writeFile(readcd, "#!/bin/sh\necho 'readcd: no disc'\nexit 1\n");
  ASSERT_EQ(::chmod(readcd.c_str(), 0755), 0);
  set("readcdInternalPath", readcd);
  standIn("echo '1 MB, 100 %'\nexit 0\n");
  set("verifyPath", files_.file("verifier"));
  reload_ = false;  // the tray commands would run the real cdrecord now
  const std::string tree = files_.file("dir");
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  EXPECT_EQ(verify(tree), kNoException);
  EXPECT_EQ(channel_.lines("HINT").back(), "percentDone 1");
  const std::string log = logText();
  EXPECT_NE(log.find("run_readcd(): readcd failed"), std::string::npos) << log;
}

// What a verifier prints is not trusted: numbers beyond an int are no progress, an
// "error:" line with a good exit code is no failure of an image, and an exit code alone
// fails with an empty message.
TEST_F(VerificationTest, OddVerifierOutputIsTakenAsItIs) {
  writer().blocksCurrent = 0;
  writer().blocksRemaining = 0;
  const std::string iso = files_.file("x.iso");
  struct Row {
    const char* what;
    const char* script;
    std::string thrown;
    Strings hints;  // after "verifying"
  };
  for (const Row& row : {
           Row{"a number beyond an int is no progress line",
               "echo '99999999999 MB, 5 %'\necho '2147483648 MB, 1'\nexit 0\n",
               kNoException,
               {}},
           Row{"the largest int is cut, not wrapped", "echo '2147483647 MB, 1'\nexit 0\n",
               kNoException, Strings{"percentDone 2147483647"}},
           Row{"a progress line without its second number",
               "echo '5 MB'\nexit 0\n",
               kNoException,
               {}},
           Row{"blank and empty lines", "echo\necho '   '\necho ' 3 MB,7'\nexit 0\n", kNoException,
               Strings{"percentDone 3"}},
           Row{"an error line but exit code 0", "echo 'error: odd'\nexit 0\n", kNoException, {}},
           Row{"the last error line is the message",
               "echo 'error: one'\necho 'error: two'\nexit 1\n",
               "error: two",
               {}},
           Row{"an exit code without an error line", "echo 'no luck'\nexit 4\n", "", {}},
           Row{"a verifier that dies", "kill -9 $$\n", "", {}},
       }) {
    standIn(row.script);
    channel_.clear();
    reload_ = false;
    EXPECT_EQ(verify(iso), row.thrown) << row.what;
    Strings hints = channel_.lines("HINT");
    ASSERT_FALSE(hints.empty()) << row.what;
    hints.erase(hints.begin());
    EXPECT_EQ(hints, row.hints) << row.what;
  }
  // An empty line is not passed on.
  for (const std::string& line : channel_.lines("DIDazozod")) EXPECT_FALSE(line.empty());
}

// A cancel stops a verifier that would go on for ever; the comparison counts as done
// unless a data session's differences came before it.
TEST_F(VerificationTest, ACancelStopsTheVerifier) {
  const std::string tree = files_.file("dir");
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  reload_ = false;
  struct Row {
    const char* what;
    const char* script;
    std::string source;
    std::string thrown;
  };
  for (const Row& row : {
           Row{"an image", "while :; do echo '1 MB, 1 %'; sleep 0.05; done\n", files_.file("x.iso"),
               kNoException},
           Row{"a data session without differences so far",
               "while :; do echo '1 MB, 1 %'; sleep 0.05; done\n", tree, kNoException},
           Row{"a data session with a difference before the cancel",
               "echo 'error: /a: differs at offset 0'\n"
               "while :; do echo '1 MB, 1 %'; sleep 0.05; done\n",
               tree, "1 verify errors"},
           // One that does not stop on the signal is ended after the grace time.
           Row{"a verifier that ignores the stop request",
               "trap '' TERM\nwhile :; do echo '1 MB, 1 %'; sleep 0.05; done\n",
               files_.file("x.iso"), kNoException},
       }) {
    standIn(row.script);
    channel_.cancelQuestions = 0;
    channel_.cancelAfter = 3;
    EXPECT_EQ(verify(row.source), row.thrown) << row.what;
    // Asked once a line until the cancel, and no more.
    EXPECT_EQ(channel_.cancelQuestions, 3) << row.what;
  }
  channel_.cancelAfter = 0;
  const std::string log = logText();
  EXPECT_NE(log.find("cancelling DIDazozod..."), std::string::npos) << log;
}

}  // namespace
}  // namespace diduvuvir
