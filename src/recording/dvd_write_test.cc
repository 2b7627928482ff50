// DVD writing, formatting, blanking and the medium report with the virtual drive's DVD
// tools and the real image tool (genisoimage as mkisofs), on a private VDRIVE_DIR; a few
// stand-in scripts for growisofs play the moments the virtual drive does not.
#include "recording/dvd_write.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/process.h"
#include "config/config.h"
#include "recording/drive_control.h"
#include "recording/dvd_media.h"
#include "recording/job_context.h"
#include "recording/recording_channel_fake.h"
#include "spool/session.h"
#include "spool/spool_test_util.h"
#include "spool/store.h"
#include "testing/test_support.h"
#include "testing/tool_transcripts.h"
#include "testing/virtual_drives.h"
#include "writers/writer_queues.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using ::diduvuvir::testing::readFile;
using ::diduvuvir::testing::RecordingChannel;
using ::diduvuvir::testing::TempDir;
using ::diduvuvir::testing::thrownMessage;
using ::diduvuvir::testing::VirtualDrives;
using ::diduvuvir::testing::writeFile;

const std::string kBin = VirtualDrives::binDir();
constexpr const char* kMkisofs = "/usr/bin/genisoimage";
constexpr const char* kIsoinfo = "/usr/bin/isoinfo";
constexpr int kDvd = Growisofs::kDvdBlocks;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// True when the test process has no child left, running or unreaped.
bool noChildren() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The smallest DVD-Video layout the image tool accepts: a video manager and one title
// set, each an information file (two sectors) and its backup, and no video at all.
void writeVideoTs(const std::string& dir) {
  fs::create_directories(dir);
  auto put32 = [](std::string& s, std::size_t at, unsigned value) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  std::string vmg(4096, '\0');
  vmg.replace(0, 12, "DVDVIDEO-VMG");
  put32(vmg, 12, 3);   // last sector of the manager: information file and backup
  put32(vmg, 28, 1);   // last sector of its information file
  vmg[63] = 1;         // one title set
  put32(vmg, 196, 1);  // title table at sector 1
  vmg[2049] = 1;       // one title
  put32(vmg, 2052, 19);
  vmg[2057] = 1;        // one angle
  vmg[2059] = 1;        // one chapter
  vmg[2062] = 1;        // title set 1
  vmg[2063] = 1;        // its title 1
  put32(vmg, 2064, 4);  // where title set 1 starts
  std::string vts(4096, '\0');
  vts.replace(0, 12, "DVDVIDEO-VTS");
  put32(vts, 12, 3);
  put32(vts, 28, 1);
  writeFile(dir + "/VIDEO_TS.IFO", vmg);
  writeFile(dir + "/VIDEO_TS.BUP", vmg);
  writeFile(dir + "/VTS_01_0.IFO", vts);
  writeFile(dir + "/VTS_01_0.BUP", vts);
}

class DvdWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kMkisofs, X_OK) != 0 || ::access(kIsoinfo, X_OK) != 0) {
      GTEST_SKIP() << "genisoimage and isoinfo are needed";
    }
    config_.createItems();
    set("simulation", "on");
    for (const char* item : {"growisofsPath", "growisofsSimulationPath"})
      set(item, kBin + "/growisofs-dummy");
    for (const char* item : {"dvd+rw-formatPath", "dvd+rw-formatSimulationPath"})
      set(item, kBin + "/dvd+rw-format-dummy");
    set("dvd+rw-mediainfoPath", kBin + "/dvd+rw-mediainfo-dummy");
    set("mkisofsInternalPath", kMkisofs);
    set("defaultFilesDir", "");
    fs::create_directories(spool());
    set("spoolDir", spool());
    config_.writers[0].device = "0,0,0";
    config_.writers[0].rawDevice = "/dev/sr0";
    config_.writerCount = 1;
  }
  void TearDown() override {
    session_.reset();
    store_.reset();
  }

  std::string spool() const { return root_.file("spool"); }
  std::string disc() const { return drives_.discFile(0); }

  void set(const char* name, const std::string& value) {
    config_.item(name).setFileValue(value.c_str());
    config_.item(name).activate();
  }

  void vdrive(const std::vector<std::string>& args) { drives_.vdrive(args); }

  // The lines of `program` run to its end.
  static std::vector<std::string> output(const std::string& program,
                                         const std::vector<std::string>& args) {
    Process process{String(program)};
    for (const std::string& arg : args) process.addArg(String(arg));
    process.start(nullptr);
    std::vector<std::string> lines;
    while (const char* line = process.nextLine(0)) lines.emplace_back(line);
    EXPECT_EQ(process.getResult(), 0) << program;
    return lines;
  }

  std::string status() { return drives_.statusOf(0); }

  // The files in the file tree that starts at sector `session` of the disc.
  std::vector<std::string> files(int session = 0) {
    std::vector<std::string> args = {"-i", disc(), "-f", "-R"};
    if (session > 0) args.insert(args.end(), {"-T", std::to_string(session)});
    return output(kIsoinfo, args);
  }

  void addDvdWriter(const std::string& medium) {
    vdrive({"add", "--writes", "DVD-R,DVD-RW,DVD+R,DVD+RW", "--medium", medium});
  }

  // A directory of one small file and one of `megabytes`.
  std::string tree(const std::string& name, int megabytes) {
    const std::string dir = root_.file(name);
    fs::create_directories(dir);
    writeFile(dir + "/" + name + ".txt", "the " + name + " session\n");
    std::string data(static_cast<std::size_t>(megabytes) << 20, '\0');
    for (std::size_t i = 0; i < data.size(); i += 512) data[i] = static_cast<char>(i / 512);
    writeFile(dir + "/" + name + ".bin", data);
    return dir;
  }

  // The image request of the job for `dir`, on a DVD writer: no "-o", no "-C".
  MkisofsRequest image(const std::string& dir) {
    MkisofsRequest request;
    request.sessionDirectory = dir;
    request.volumeID = "DVDWRITE";
    request.now = 1057309533;
    request.connectionOpened = 1057309500;
    request.userName = "anna";
    request.preparer = Mkisofs::kPreparer;
    request.joliet = true;
    request.rockRidge = true;
    request.writer = MkisofsWriter{};
    request.writer->mediumType = writer_.mediumType();
    return request;
  }

  GrowisofsRequest request(const std::string& track, bool directory = true) {
    GrowisofsRequest request;
    request.firstTrack = track;
    request.firstTrackIsDirectory = directory;
    request.writerBlank = writer_.blank;
    request.rawDevice = "/dev/sr0";
    return request;
  }

  DvdWrite job(const Timing& timing = Timing()) {
    return DvdWrite(config_, 0, writer_, channel_, timing);
  }

  // Asks the drive what disc it holds, as the medium checks do before a write (with no
  // medium asked for, simulation or not).
  void mediainfo() { job().run_DVDplusRW_mediainfo(""); }

  std::vector<std::string> hints() const { return channel_.lines("HINT"); }
  std::vector<std::string> toolLines() const { return channel_.lines("MKISOFS"); }
  int count(const std::vector<std::string>& lines, const std::string& line) const {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  std::string firstToolLineWith(const std::string& part) const {
    for (const std::string& line : toolLines()) {
      if (contains(line, part)) return line;
    }
    return "";
  }

  // A stand-in for growisofs: a shell script with `body`.
  void fakeGrowisofs(const std::string& body) {
    const std::string path = root_.file("growisofs");
    writeFile(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    set("growisofsSimulationPath", path);
  }

  VirtualDrives drives_;
  TempDir root_;
  Config config_;
  WriterStates states_;
  WriterState& writer_ = states_.at(0);
  RecordingChannel channel_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Session> session_;
};

TEST_F(DvdWriteTest, ANewDvdPlusRWIsFormattedThenWrittenWithZ) {
  addDvdWriter("DVD+RW");
  mediainfo();
  ASSERT_EQ(writer_.mediumType(), "DVD+RW");
  ASSERT_EQ(writer_.blank, 1);

  const std::string dir = tree("one", 3);
  const String volumeID = job().writeDVD(request(dir), image(dir));
  EXPECT_EQ(volumeID, "DVDWRITE");

  const std::vector<std::string> sent = hints();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "dvd-format started");
  EXPECT_EQ(count(sent, "percentDone 100.000000"), 1);  // the format's last step
  EXPECT_EQ(count(sent, "growisofs started"), 1);
  // growisofs runs the configured image maker, told through its own environment only.
  const std::string executing = firstToolLineWith("Executing");
  EXPECT_EQ(executing.rfind(std::string("Executing '") + kMkisofs + " -joliet", 0), 0u)
      << executing;
  EXPECT_TRUE(contains(executing, "-volid DVDWRITE")) << executing;
  EXPECT_EQ(std::getenv("MKISOFS"), nullptr);
  // mkisofs's percentages, its size, the lead-out, then the capacity.
  EXPECT_GE(count(sent, "percentDone 100"), 1);
  EXPECT_EQ(count(sent, "fixating"), 1);
  EXPECT_TRUE(contains(sent.back(), "capacity 4590208 4590208 ")) << sent.back();
  EXPECT_GT(writer_.imageKB, 3 * 1024);
  EXPECT_EQ(writer_.blocksRemaining, kDvd - writer_.imageKB / 2);
  EXPECT_EQ(writer_.activity, WriterState::kFixating);

  EXPECT_EQ(files(), (std::vector<std::string>{"/one.bin", "/one.txt"}));
  EXPECT_TRUE(noChildren());
}

TEST_F(DvdWriteTest, ASecondSessionOnDvdPlusRIsWrittenWithM) {
  addDvdWriter("DVD+R");
  mediainfo();
  ASSERT_EQ(writer_.mediumType(), "DVD+R");
  const std::string first = tree("one", 1);
  job().writeDVD(request(first), image(first));
  // No format for a write-once disc.
  EXPECT_EQ(count(hints(), "dvd-format started"), 0);

  mediainfo();
  ASSERT_EQ(writer_.blank, 0);
  channel_.clear();
  const std::string second = tree("two", 4);
  job().writeDVD(request(second), image(second));

  const std::string executing = firstToolLineWith("Executing");
  int last = -1, next = -1;
  ASSERT_EQ(std::sscanf(executing.c_str() + executing.find(" -C "), " -C %d,%d", &last, &next), 2)
      << executing;
  EXPECT_EQ(last, 0);
  EXPECT_EQ(writer_.blocksCurrent, kDvd - next);
  // mkisofs counts over the whole disc; the client sees this session go from 0 to 100.
  std::vector<double> percents;
  for (const std::string& hint : hints()) {
    double percent = 0;
    if (hint != "percentDone 100" && std::sscanf(hint.c_str(), "percentDone %lf", &percent) == 1) {
      percents.push_back(percent);
    }
  }
  ASSERT_GE(percents.size(), 3u);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_GT(percents[1], 0);
  EXPECT_LE(percents.back(), 100);

  EXPECT_EQ(files(next),
            (std::vector<std::string>{"/one.bin", "/one.txt", "/two.bin", "/two.txt"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"/one.bin", "/one.txt"}));
}

TEST_F(DvdWriteTest, AnImageIsWrittenAsItIs) {
  addDvdWriter("DVD-R");
  const std::string track = root_.file("track001.iso");
  output(kMkisofs, {"-quiet", "-R", "-o", track, tree("one", 2)});
  writer_.blank = 0;  // an image goes on with "-Z" whatever the disc holds

  EXPECT_EQ(job().writeDVD(request(track, false), image("")), "");
  EXPECT_EQ(firstToolLineWith("Executing"),
            "Executing 'builtin_dd if=" + track + " of=/dev/sr0 obs=32k seek=0'");
  EXPECT_EQ(firstToolLineWith("extents written"), "");  // no image maker involved
  const std::vector<std::string> sent = hints();
  EXPECT_EQ(sent.front(), "growisofs started");
  EXPECT_GE(sent.size(), 4u);  // growisofs's byte counters
  EXPECT_EQ(count(sent, "percentDone 100.000000"), 1);
  EXPECT_EQ(writer_.blocksRemaining, kDvd - static_cast<int>(fs::file_size(track) / 2048));
  EXPECT_EQ(::diduvuvir::testing::readFile(disc()), ::diduvuvir::testing::readFile(track));

  // With the laser off everything happens but the disc keeps what it had.
  vdrive({"insert", "0", "DVD-R"});
  GrowisofsRequest dry = request(track, false);
  dry.dryRun = true;
  job().writeDVD(dry, image(""));
  EXPECT_TRUE(contains(firstToolLineWith("Executing"), "builtin_dd if="));
  EXPECT_EQ(status(), "0 closed DVD-R blank 0");
}

TEST_F(DvdWriteTest, DvdVideoOnlyForAVideoTsDirectory) {
  addDvdWriter("DVD+R");
  writer_.blank = 1;
  const std::string plain = tree("plain", 1);
  GrowisofsRequest asked = request(plain);
  asked.dvdVideo = true;
  job().writeDVD(asked, image(plain));
  EXPECT_FALSE(contains(firstToolLineWith("Executing"), "-dvd-video"));

  vdrive({"insert", "0", "DVD+R"});
  channel_.clear();
  const std::string movie = tree("movie", 1);
  writeVideoTs(movie + "/VIDEO_TS");
  GrowisofsRequest video = request(movie);
  video.dvdVideo = true;
  job().writeDVD(video, image(movie));
  EXPECT_TRUE(contains(firstToolLineWith("Executing"), " -dvd-video "))
      << firstToolLineWith("Exec");
  // A video disc is closed for the players.
  mediainfo();
  EXPECT_EQ(writer_.blank, 0);
  const std::vector<std::string> listed = files();
  EXPECT_NE(std::find(listed.begin(), listed.end(), "/VIDEO_TS/VIDEO_TS.IFO"), listed.end());
}

TEST_F(DvdWriteTest, BlankingRewritableDvds) {
  addDvdWriter("DVD-RW");
  const std::string dir = tree("one", 1);
  writer_.blank = 1;
  job().writeDVD(request(dir), image(dir));
  ASSERT_TRUE(contains(status(), "written"));

  // Fast: an empty session over the old one.
  channel_.clear();
  GrowisofsRequest blank = request("");
  job().blankDVD(blank, "fast");
  EXPECT_EQ(writer_.activity, WriterState::kBlanking);
  EXPECT_EQ(hints().front(), "growisofs started");
  // From an empty directory of this blank's own in the spool, gone once it is done.
  const std::string executing = firstToolLineWith("Executing");
  EXPECT_TRUE(contains(executing, " " + spool() + "/.DIDuvuvir-blank-")) << executing;
  EXPECT_TRUE(contains(executing, " | builtin_dd of=/dev/sr0")) << executing;
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(fs::is_empty(spool()));

  // All: zeros up to the disc's end, where the drive refuses the next sector: that ends
  // the blank as done.
  channel_.clear();
  job().blankDVD(blank, "all");
  EXPECT_EQ(firstToolLineWith("Executing"),
            "Executing 'builtin_dd if=/dev/zero of=/dev/sr0 obs=32k seek=0'");
  EXPECT_TRUE(contains(firstToolLineWith(":-[ WRITE@LBA="),
                       "SK=5h/ASC=21h/ACQ=00h]: No space left on device"));
  EXPECT_EQ(hints().back(), "percentDone 100.000000");
  EXPECT_EQ(writer_.percent, 100);
  EXPECT_EQ(status(), "0 closed DVD-RW blank 0");
  EXPECT_TRUE(noChildren());
}

TEST_F(DvdWriteTest, UnableToOpenIsTriedThreeTimes) {
  addDvdWriter("DVD+R");
  const std::string dir = tree("one", 1);
  writer_.blank = 1;
  GrowisofsRequest elsewhere = request(dir);
  elsewhere.rawDevice = "/dev/sr7";
  EXPECT_EQ(thrownMessage([&] { job().writeDVD(elsewhere, image(dir)); }),
            "unable to open /dev/sr7");
  EXPECT_EQ(count(hints(), "growisofs started"), 3);

  // A drive busy for a moment: the second run writes.
  channel_.clear();
  const std::string marker = root_.file("tried");
  fakeGrowisofs("if [ ! -e " + marker + " ]; then\n  touch " + marker +
                "\n  echo ':-( unable to open64(\"/dev/sr0\",O_RDONLY): Device or resource "
                "busy'\n  exit 144\nfi\nexec " +
                kBin + "/growisofs-dummy \"$@\"\n");
  job().writeDVD(request(dir), image(dir));
  EXPECT_EQ(count(hints(), "growisofs started"), 2);
  EXPECT_EQ(files(), (std::vector<std::string>{"/one.bin", "/one.txt"}));
}

TEST_F(DvdWriteTest, FailuresEndTheWrite) {
  addDvdWriter("DVD+R");
  const std::string dir = tree("one", 1);

  // A further session asked for on a blank disc: one run, its message.
  writer_.blank = 0;
  EXPECT_EQ(thrownMessage([&] { job().writeDVD(request(dir), image(dir)); }),
            ":-( unable to pread64(2) primary volume descriptor: Input/output error");
  EXPECT_EQ(count(hints(), "growisofs started"), 1);

  writer_.blank = 1;
  vdrive({"fault", "0", "media-error", "50"});
  EXPECT_TRUE(thrownMessage([&] {
                job().writeDVD(request(dir), image(dir));
              }).starts_with(":-[ WRITE@LBA="));
  vdrive({"clear", "0"});

  // The image maker fails: growisofs says so and ends with 1.
  MkisofsRequest wrong = image(dir);
  wrong.mkisofsArgs = "-no-such-option";
  EXPECT_TRUE(
      contains(thrownMessage([&] { job().writeDVD(request(dir), wrong); }), " has failed: "));

  // A hung drive: stopped after the silence.
  vdrive({"fault", "0", "hang"});
  Timing quick;
  quick.growisofsSilence = std::chrono::seconds(1);
  EXPECT_EQ(thrownMessage([&] { job(quick).writeDVD(request(dir), image(dir)); }),
            "growisofs timeout");
  EXPECT_EQ(status(), "0 closed DVD+R blank 0 faults=hang");
  EXPECT_TRUE(noChildren());
}

TEST_F(DvdWriteTest, SilenceWhileClosingTheSessionEndsTheOutput) {
  addDvdWriter("DVD+R");
  writer_.blank = 1;
  bool reloaded = false;
  fakeGrowisofs(
      "echo '    1048576/4194304 (25.0%) @4.0x, remaining 0:03 RBU 100.0% UBU  99.2%'\n"
      "echo '/dev/sr0: reloading tray'\n"
      "echo '/dev/sr0: closing session'\n"
      "exec sleep 30\n");
  // The silence allowed while writing bounds the start and the gaps between the first
  // lines, which a loaded machine can stretch past a second; below the sleep, it still
  // fails the run should it be the limit applied while closing.
  Timing limits;
  limits.growisofsSilence = std::chrono::seconds(10);
  limits.growisofsFixationSilence = std::chrono::seconds(1);
  DvdWrite run = job(limits);
  run.setTrayReloaded([&reloaded] { reloaded = true; });
  const std::string track = root_.file("track001.iso");
  writeFile(track, std::string(4194304, '\0'));
  // Stopped with SIGTERM while fixating: neither 0 nor 1, so the write counts as done.
  run.writeDVD(request(track, false), image(""));
  EXPECT_TRUE(reloaded);
  EXPECT_EQ(hints(), (std::vector<std::string>{"growisofs started", "percentDone 25.000000",
                                               "fixating", "capacity 4590208 4590208 4586112"}));
  EXPECT_EQ(writer_.activity, WriterState::kFixating);
  EXPECT_TRUE(noChildren());
}

// A stand-in growisofs that prints `out` on its standard output and `err` on its
// standard error, and exits with `code`, whatever it is asked.
std::string replay(const std::string& out, const std::string& err, int code) {
  return "cat <<'EOF'\n" + out + "EOF\ncat >&2 <<'EOF'\n" + err + "EOF\nexit " +
         std::to_string(code) + "\n";
}

// The same for a run of the installed growisofs captured as a transcript.
std::string replayCaptured(const std::string& name) {
  const std::string base = std::string(TRANSCRIPTS_DIR) + "/growisofs/" + name;
  const std::string exit = readFile(base + ".exit");
  return "cat " + base + ".out\ncat " + base + ".err >&2\nexit " +
         exit.substr(exit.find("exit ") + 5);
}

TEST_F(DvdWriteTest, EveryFailingExitFailsTheWriteWithItsFirstComplaint) {
  addDvdWriter("DVD-R");
  writer_.blank = 1;
  const std::string track = root_.file("track001.iso");
  writeFile(track, std::string(4194304, '\0'));
  struct Case {
    const char* what;
    std::string script;
    const char* failure;
  } cases[] = {
      {"no recordable disc",
       replay("", ":-( /dev/sr0: media is not recognized as recordable DVD: 9\n", 252),
       ":-( /dev/sr0: media is not recognized as recordable DVD: 9"},
      {"write error after a warning",
       replay("Executing 'builtin_dd if=x of=/dev/sr0 obs=32k seek=0'\n"
              "    1048576/4194304 (25.0%) @4.0x, remaining 0:03 RBU 100.0% UBU  99.2%\n",
              ":-( can't control writing velocity, -speed option is ignored\n"
              ":-[ WRITE@LBA=1a2b0h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error\n",
              130),
       ":-( can't control writing velocity, -speed option is ignored"},
      {"captured: no such device", replayCaptured("Z-nonexistent-image"),
       ":-( \"/dev/nonexistent=image.iso\": unexpected errno:No such file or directory"},
      {"captured: no image maker options", replayCaptured("Z-regular-no-options"),
       "growisofs failed"},
  };
  for (const Case& c : cases) {
    channel_.clear();
    fakeGrowisofs(c.script);
    EXPECT_EQ(thrownMessage([&] { job().writeDVD(request(track, false), image("")); }), c.failure)
        << c.what;
    EXPECT_EQ(count(hints(), "growisofs started"), 1) << c.what;
  }
  // A complaint growisofs worked around spoils nothing when it exits with 0.
  channel_.clear();
  fakeGrowisofs(replay("", ":-( can't control writing velocity, -speed option is ignored\n", 0));
  job().writeDVD(request(track, false), image(""));
  EXPECT_TRUE(noChildren());
}

TEST_F(DvdWriteTest, TheInstalledGrowisofsIsToldTheConfiguredImageMaker) {
  if (::access("/usr/bin/growisofs", X_OK) != 0) GTEST_SKIP() << "growisofs is not installed";
  addDvdWriter("DVD-R");
  writer_.blank = 1;
  // The real tool names the image maker it would run in its version text.
  fakeGrowisofs("exec /usr/bin/growisofs -version\n");
  const std::string track = root_.file("track001.iso");
  writeFile(track, std::string(2048, '\0'));
  job().writeDVD(request(track, false), image(""));
  EXPECT_EQ(firstToolLineWith("  front-ending to ")
                .rfind(std::string("  front-ending to ") + kMkisofs + ": ", 0),
            0u)
      << firstToolLineWith("front-ending");
}

TEST_F(DvdWriteTest, ClosingADvdRTrackIsFixation) {
  addDvdWriter("DVD-R");
  writer_.blank = 1;
  // Closing the track takes longer than the silence allowed while writing, and no longer
  // than the one allowed while fixating. A sleep only ever runs long, so it outlasts the
  // write's limit on any machine; the limit gives the start and the lines before it
  // seconds, not one, as a loaded machine may need.
  fakeGrowisofs(
      "echo '    4194304/4194304 (100.0%) @4.0x, remaining 0:00 RBU   0.0% UBU  99.2%'\n"
      "echo '/dev/sr0: flushing cache' >&2\n"
      "echo '/dev/sr0: closing track' >&2\n"
      "sleep 4\n"
      "echo '/dev/sr0: closing disc' >&2\n");
  Timing limits;
  limits.growisofsSilence = std::chrono::seconds(3);
  limits.growisofsFixationSilence = std::chrono::seconds(60);
  const std::string track = root_.file("track001.iso");
  writeFile(track, std::string(4194304, '\0'));
  job(limits).writeDVD(request(track, false), image(""));
  EXPECT_EQ(hints(), (std::vector<std::string>{"growisofs started", "percentDone 100.000000",
                                               "fixating", "capacity 4590208 4590208 4586112"}));
  EXPECT_EQ(writer_.activity, WriterState::kFixating);
}

TEST_F(DvdWriteTest, AFailedEmptySessionIsNoBlankDisc) {
  addDvdWriter("DVD-RW");
  GrowisofsRequest blank = request("");
  fakeGrowisofs(replay("", ":-( /dev/sr0: media is not recognized as recordable DVD: 0\n", 252));
  for (const char* mode : {"fast", "all"}) {
    channel_.clear();
    EXPECT_EQ(thrownMessage([&] { job().blankDVD(blank, mode); }),
              ":-( /dev/sr0: media is not recognized as recordable DVD: 0")
        << mode;
  }
  fakeGrowisofs(replay("", "", 150));
  EXPECT_EQ(thrownMessage([&] { job().blankDVD(blank, "fast"); }), "growisofs failed");
}

TEST_F(DvdWriteTest, FormatAndMediainfo) {
  addDvdWriter("DVD+RW");
  job().run_DVDplusRW_format(false);
  EXPECT_EQ(hints().front(), "dvd-format started");
  EXPECT_EQ(hints().back(), "percentDone 100.000000");
  EXPECT_EQ(writer_.percent, 100);
  EXPECT_EQ(writer_.activity, WriterState::kWriting);
  EXPECT_EQ(firstToolLineWith("* formatting"), "* formatting 0.0%");
  // Formatted already: the tool refuses without -force, which only the log learns.
  channel_.clear();
  job().run_DVDplusRW_format(false);
  EXPECT_EQ(firstToolLineWith("already formatted"),
            "- media is already formatted, lead-out is currently at");
  EXPECT_EQ(count(hints(), "percentDone 100.000000"), 0);
  channel_.clear();
  job().run_DVDplusRW_format(true);
  EXPECT_EQ(count(hints(), "percentDone 100.000000"), 1);

  struct Case {
    std::vector<std::string> insert;
    const char* type;
    int blank;
  } discs[] = {
      {{"DVD-RW"}, "DVD-RW", 1},
      {{"DVD-R"}, "DVD-R", 1},
      {{"DVD+RW"}, "DVD+RW", 1},
      // A CD leaves the type alone.
      {{"CD-R"}, "DVD+RW", 1},
  };
  for (const Case& c : discs) {
    std::vector<std::string> args = {"insert", "0"};
    args.insert(args.end(), c.insert.begin(), c.insert.end());
    vdrive(args);
    mediainfo();
    EXPECT_EQ(writer_.mediumType(), c.type) << c.insert[0];
    EXPECT_EQ(writer_.blank, c.blank) << c.insert[0];
  }
  // Nothing goes to the client.
  channel_.clear();
  mediainfo();
  EXPECT_TRUE(toolLines().empty());

  // In simulation the disc is what the session wants, but whether it is blank comes
  // from the drive: it decides between a first and a further session.
  vdrive({"insert", "0", "DVD+R"});
  job().run_DVDplusRW_mediainfo("DVD-R");
  EXPECT_EQ(writer_.mediumType(), "DVD-R");
  EXPECT_EQ(writer_.blank, 1);
  const std::string written = root_.file("written.iso");
  writeFile(written, std::string(65536, 'w'));
  vdrive({"insert", "0", "DVD+R", "--image", written});
  job().run_DVDplusRW_mediainfo("");
  EXPECT_EQ(writer_.mediumType(), "DVD+R");
  EXPECT_EQ(writer_.blank, 0);
  // A setup without the tool still writes: the session's medium is the disc's type.
  set("dvd+rw-mediainfoPath", "/no/such/tool");
  job().run_DVDplusRW_mediainfo("DVD-RW");
  EXPECT_EQ(writer_.mediumType(), "DVD-RW");

  set("dvd+rw-mediainfoPath", kBin + "/dvd+rw-mediainfo-dummy");
  vdrive({"insert", "0", "DVD+RW"});
  vdrive({"fault", "0", "hang"});
  Timing quick;
  quick.growisofsSilence = std::chrono::seconds(1);
  set("simulation", "off");
  EXPECT_EQ(thrownMessage([&] { job(quick).run_DVDplusRW_mediainfo(""); }),
            "run_DVDplusRW_mediainfo timeout");
  set("simulation", "on");
  EXPECT_EQ(thrownMessage([&] { job(quick).run_DVDplusRW_format(true); }),
            "run_DVDplusRW_format timeout");
  EXPECT_TRUE(noChildren());
}

TEST_F(DvdWriteTest, HooksWriteTheSessionAndBlank) {
  addDvdWriter("DVD+RW");
  StoreSettings settings;
  fs::create_directories(root_.file("spool"));
  settings.spoolDir = root_.file("spool").c_str();
  store_ = std::make_unique<Store>(settings);
  ::diduvuvir::testing::FakeWaiter waiter;
  session_ = store_->createSession(waiter, 7, "user", "dvd", true);
  ASSERT_TRUE(session_);
  ::diduvuvir::testing::StringSource source("hello, DVD\n");
  session_->putFile("hello.txt", source, 11, 0644, std::time(nullptr));

  WriterQueues queues(std::span<const WriterRecord>(config_.writers.data(), 1));
  SessionOptions options;
  options.medium = "DVD+RW";
  std::mutex lock;
  JobContext context{.config = config_,
                     .writers = states_,
                     .queues = queues,
                     .channel = channel_,
                     .options = options,
                     .session = session_.get(),
                     .user = "user"};
  context.sharedLock = &lock;
  const DvdHooks hooks = DvdWrite::hooks(context);
  context.writeDVD = hooks.writeDVD;
  context.blankDVD = hooks.blankDVD;

  writer_.setMediumType("DVD+RW");
  writer_.blank = 1;
  DriveControl drive(config_, 0, writer_, channel_);
  JobHooks::writeDVD(context, drive);
  EXPECT_EQ(count(hints(), "dvd-format started"), 1);
  // The image got the date as its volume ID; the session keeps it for further copies.
  EXPECT_FALSE(options.volumeID.isEmpty());
  EXPECT_TRUE(contains(firstToolLineWith("Executing"), "-volid " + options.volumeID.str()));
  EXPECT_EQ(files(), (std::vector<std::string>{"/hello.txt"}));

  // Blanking a DVD+RW session goes to the hook, laser off as the options say.
  channel_.clear();
  options.laserOff = true;
  JobHooks::blank(context, drive, "all");
  EXPECT_TRUE(contains(firstToolLineWith(":-[ WRITE@LBA="),
                       "SK=5h/ASC=21h/ACQ=00h]: No space left on device"));
  EXPECT_EQ(files(), (std::vector<std::string>{"/hello.txt"}));  // a dry run
}

TEST(DvdMediaTest, SupportedMediaAndTheFeatureCheck) {
  Config config;
  config.createItems();
  EXPECT_EQ(DvdMedia::getSupportedMedia(config), "");
  config.writerCount = 2;
  config.writers[0].speedDVDR = 8;
  config.writers[0].speedDVDRW = 4;
  config.writers[1].speedDVDR = 16;
  config.writers[1].speedDVDplusRW = 4;
  EXPECT_EQ(DvdMedia::getSupportedMedia(config), "DVD-R DVD-RW DVD-R DVD+RW");
  DvdMedia::checkFeature(config, "DVD-R");
  DvdMedia::checkFeature(config, "DVD+RW");
  for (const char* name : {"DVD+R", "DVD", "R", "DVD-R DVD-RW", ""}) {
    EXPECT_EQ(thrownMessage([&] { DvdMedia::checkFeature(config, name); }),
              std::string("No ") + name + " writer available!");
  }
}

// The medium a "Mounted Media:" line names, for every profile name the installed
// dvd+rw-mediainfo has in its table (tests/transcripts/dvd+rw-mediainfo/FORMATS.txt has
// the line's format), with the numbers it prints them with.
TEST(DvdMediaTest, MountedMediumOfEveryProfile) {
  ASSERT_TRUE(testing::hasFormat("dvd+rw-mediainfo", "stdout\t Mounted Media:         %Xh, %s"));
  struct Case {
    const char* profile;
    const char* type;  // null: none
  } cases[] = {
      {"1Ah, DVD+RW", "DVD+RW"},
      {"2Ah, DVD+RW Double Layer", "DVD+RW"},
      {"1Bh, DVD+R", "DVD+R"},
      {"2Bh, DVD+R Double Layer", "DVD+R"},
      {"13h, DVD-RW Restricted Overwrite", "DVD-RW"},
      {"14h, DVD-RW Sequential", "DVD-RW"},
      {"11h, DVD-R Sequential", "DVD-R"},
      {"15h, DVD-R Dual Layer Sequential", "DVD-R"},
      {"16h, DVD-R Dual Layer Jump", "DVD-R"},
      {"41h, BD-R SRM", "BD-R"},
      {"41h, BD-R SRM+POW", "BD-R"},
      {"42h, BD-R RRM", "BD-R"},
      {"43h, BD-RE", "BD-RE"},
      // Nothing to write on, or not a name of the tool's.
      {"40h, BD-ROM", nullptr},
      {"10h, DVD-ROM", nullptr},
      {"12h, DVD-RAM", nullptr},
      {"9h, CD-R", nullptr},
      {"43h, BD-RE XL", nullptr},
      {"43h BD-RE", nullptr},
  };
  for (const Case& c : cases) {
    const std::string line = std::string(" Mounted Media:         ") + c.profile;
    const std::optional<String> type = DvdMedia::mountedMedium(line);
    EXPECT_EQ(type.has_value(), c.type != nullptr) << line;
    if (type && c.type) {
      EXPECT_TRUE(testing::matchesFormat(line, " Mounted Media:         %Xh, %s")) << line;
      EXPECT_EQ(type->str(), c.type) << line;
    }
  }
  EXPECT_FALSE(DvdMedia::mountedMedium(" Disc status:           blank"));
  // The writer's record is left as it was: a BD is not yet a type a writer takes.
  WriterStates states;
  WriterState& writer = states.at(0);
  writer.setMediumType("DVD+R");
  DvdMedia::mediainfoLine(" Mounted Media:         43h, BD-RE", writer);
  EXPECT_EQ(writer.mediumType(), "DVD+R");
}

TEST(DvdMediaTest, FormatAndMediainfoLines) {
  EXPECT_EQ(DvdMedia::formatPercent("* formatting  12.5%"), 12.5);
  EXPECT_EQ(DvdMedia::formatPercent("* formatting 100.0%"), 100.0);
  EXPECT_EQ(DvdMedia::formatPercent("* 4.7GB DVD+RW media detected."), std::nullopt);
  EXPECT_EQ(DvdMedia::formatPercent("* blanking 12.5%"), std::nullopt);

  WriterStates states;
  WriterState& writer = states.at(0);
  struct Case {
    const char* line;
    const char* type;
    int blank;
  } cases[] = {
      {" Mounted Media:         1Ah, DVD+RW", "DVD+RW", -1},
      {" Mounted Media:         1Bh, DVD+R", "DVD+R", -1},
      {" Mounted Media:         13h, DVD-RW Restricted Overwrite", "DVD-RW", -1},
      {" Mounted Media:         11h, DVD-R Sequential", "DVD-R", -1},
      {" Mounted Media:         9h, CD-R", "DVD-R", -1},
      {" Disc status:           blank", "DVD-R", 1},
      {" Disc status:           appendable", "DVD-R", 0},
      {" State of Last Session: empty", "DVD-R", 0},
  };
  for (const Case& c : cases) {
    DvdMedia::mediainfoLine(c.line, writer);
    EXPECT_EQ(writer.mediumType(), c.type) << c.line;
    EXPECT_EQ(writer.blank, c.blank) << c.line;
  }
}

}  // namespace
}  // namespace diduvuvir
