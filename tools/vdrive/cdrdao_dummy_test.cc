// Runs the built cdrdao-dummy (and the drive tools around it) as real child processes on a
// private VDRIVE_DIR, and reads its output the way the server's line reader cuts it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/tool_transcripts.h"
#include "testing/virtual_drives.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The output cut into lines at line feeds and carriage returns, as the server reads it.
std::vector<std::string> lines(std::string text) {
  std::replace(text.begin(), text.end(), '\r', '\n');
  std::vector<std::string> result;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

struct Result {
  int code = -1;
  std::string out;  // standard output and error in the order they were written
};

class CdrdaoDummyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cdrdao_dummy_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs `program` (a name in the build directory, or a path) with both streams in one
  // file, as the server reads them.
  Result run(const std::string& program, const std::vector<std::string>& args) {
    const std::string path = program.find('/') == std::string::npos
                                 ? std::string(VDRIVE_BIN_DIR) + "/" + program
                                 : program;
    const std::string outPath = root_ + "/out." + std::to_string(counter_++);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    Result result;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << path;
      posix_spawn_file_actions_destroy(&actions);
      return result;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    result.out = readFile(outPath);
    return result;
  }
  void vdrive(const std::vector<std::string>& args) { virtualDrives_.vdrive(args); }
  Result copy(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"copy",
                                  "-n",
                                  "--on-the-fly",
                                  "--source-driver",
                                  "generic-mmc-raw",
                                  "--driver",
                                  "generic-mmc",
                                  "-v",
                                  "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run("cdrdao-dummy", args);
  }
  std::string status() { return virtualDrives_.status(); }
  std::string statusOf(int n) {
    std::vector<std::string> all = lines(status());
    return static_cast<size_t>(n) < all.size() ? all[static_cast<size_t>(n)] : "";
  }
  std::string drive(int n) const { return virtualDrives_.driveDir(n); }

  // An ISO image of a few MB made now by the real image maker.
  std::string makeIso(const std::string& volume) {
    const std::string tree = root_ + "/tree." + std::to_string(counter_++);
    fs::create_directories(tree);
    std::ofstream(tree + "/" + volume + ".txt") << "the volume " << volume << "\n";
    std::string data(2600000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(tree + "/big.bin", std::ios::binary) << data;
    const std::string iso = root_ + "/" + volume + ".iso";
    EXPECT_EQ(run("/usr/bin/genisoimage", {"-quiet", "-r", "-V", volume, "-o", iso, tree}).code, 0);
    return iso;
  }
  std::string makeWav(const std::string& seconds) {
    const std::string wav = root_ + "/t" + std::to_string(counter_++) + ".wav";
    EXPECT_EQ(run("/usr/bin/sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                                   seconds, "sine", "440"})
                  .code,
              0);
    return wav;
  }

  // The "track:" lines of cdrecord-dummy's TOC of drive n.
  std::vector<std::string> toc(int n) {
    std::vector<std::string> tracks;
    for (const std::string& line :
         lines(run("cdrecord-dummy", {"dev=0," + std::to_string(n) + ",0", "-toc"}).out)) {
      if (line.rfind("track:", 0) == 0) tracks.push_back(line);
    }
    return tracks;
  }

  // Exported to every tool the test starts, a thousand times faster than a real drive.
  diduvuvir::testing::VirtualDrives virtualDrives_{"1000"};
  std::string root_;
  int counter_ = 0;
};

// The progress lines, as the server's rule reads them.
struct Progress {
  int written = -1;
  int total = -1;
  int fifo = -1;
};
std::vector<Progress> progress(const std::string& output) {
  std::vector<Progress> found;
  for (const std::string& line : lines(output)) {
    Progress p;
    if (std::sscanf(line.c_str(), "Wrote %d of %d MB (Buffers %d", &p.written, &p.total, &p.fifo) ==
        3) {
      found.push_back(p);
    }
  }
  return found;
}

// A pressed data disc, named in each of the ways the drives can be named: the table and
// the progress as the server parses them, the bytes as the recorder's disc, closed.
TEST_F(CdrdaoDummyTest, CopiesADataDiscOnTheFly) {
  if (::access("/usr/bin/genisoimage", X_OK) != 0) GTEST_SKIP() << "genisoimage is needed";
  vdrive({"add"});
  vdrive({"add", "--writes", "none"});
  const std::string iso = makeIso("MASTER");
  vdrive({"insert", "1", "CD-ROM", "--image", iso});
  const long sectors = static_cast<long>(fs::file_size(iso) / 2048);
  struct Case {
    const char* source;
    const char* device;
  } cases[] = {{"0,1,0", "0,0,0"}, {"/dev/sr1", "ATAPI:0,0,0"}, {"/dev/scd1", "/dev/sr0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    vdrive({"insert", "0", "CD-R"});
    Result result = copy({"--speed", "8", "--source-device", c.source, "--device", c.device});
    ASSERT_EQ(result.code, 0) << result.out;

    // Exactly one data row, track 1, from sector 0 over the whole volume.
    int dataRows = 0;
    for (const std::string& line : lines(result.out)) {
      int track = 0, flags = -1;
      if (std::sscanf(line.c_str(), "%d DATA %d", &track, &flags) == 2) {
        ++dataRows;
        EXPECT_EQ(track, 1);
        EXPECT_EQ(flags, 4);
        EXPECT_TRUE(contains(line, "00:00:00(     0)")) << line;
        EXPECT_TRUE(contains(line, "(" + std::string(6 - std::to_string(sectors).size(), ' ') +
                                       std::to_string(sectors) + ")"))
            << line;
      }
    }
    EXPECT_EQ(dataRows, 1) << result.out;
    EXPECT_TRUE(contains(result.out, "\nLeadout DATA    4      ")) << result.out;
    EXPECT_TRUE(contains(result.out, "Starting on-the-fly CD copy at speed 8...\n"));
    EXPECT_FALSE(contains(result.out, "Pausing"));  // -n

    // Megabyte by megabyte up to the whole, the last only after the table.
    std::vector<Progress> figures = progress(result.out);
    ASSERT_GE(figures.size(), 3u) << result.out;
    for (size_t i = 0; i < figures.size(); ++i) {
      EXPECT_EQ(figures[i].written, static_cast<int>(i));
      EXPECT_EQ(figures[i].total, figures.back().written);
      EXPECT_GE(figures[i].fifo, 0);
      EXPECT_LE(figures[i].fifo, 100);
    }
    EXPECT_LT(result.out.find("Leadout"), result.out.find("Wrote 0 of"));
    EXPECT_TRUE(contains(result.out, "\nWrote " + std::to_string(sectors) + " blocks."));
    EXPECT_TRUE(contains(result.out, "On-the-fly CD copying finished successfully.\n"));

    EXPECT_EQ(readFile(drive(0) + "/medium.img"), readFile(iso));
    EXPECT_EQ(statusOf(0), "0 closed CD-R written " + std::to_string(sectors));
    EXPECT_EQ(statusOf(1), "1 closed CD-ROM written " + std::to_string(sectors));
    std::vector<std::string> tracks = toc(0);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_TRUE(contains(tracks[0], "lba:         0 ") && contains(tracks[0], "control: 4"));
  }
}

// A disc of a data track and two audio tracks: each track where it was, the samples as
// the recorder's track files, the same TOC.
TEST_F(CdrdaoDummyTest, CopiesAMixedModeDiscTrackByTrack) {
  if (::access("/usr/bin/genisoimage", X_OK) != 0 || ::access("/usr/bin/sox", X_OK) != 0) {
    GTEST_SKIP() << "genisoimage and sox are needed";
  }
  vdrive({"add"});
  vdrive({"add"});
  const std::string iso = makeIso("MIXED");
  Result burn = run("cdrecord-dummy", {"dev=0,1,0", "gracetime=0", "-data", iso, "-audio",
                                       makeWav("1"), makeWav("2")});
  ASSERT_EQ(burn.code, 0) << burn.out;

  Result result = copy({"--source-device", "0,1,0", "--device", "0,0,0"});
  ASSERT_EQ(result.code, 0) << result.out;
  std::vector<std::string> rows;
  for (const std::string& line : lines(result.out)) {
    int track = 0, flags = -1;
    char mode[8] = "";
    if (std::sscanf(line.c_str(), "%d %7s %d", &track, mode, &flags) == 3) {
      rows.push_back(std::to_string(track) + " " + mode + " " + std::to_string(flags));
    }
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"1 DATA 4", "2 AUDIO 0", "3 AUDIO 0"})) << result.out;
  EXPECT_TRUE(contains(result.out, "\nLeadout AUDIO   0      ")) << result.out;
  EXPECT_TRUE(contains(result.out, "Writing track 02 (mode AUDIO/AUDIO )..."));

  EXPECT_EQ(readFile(drive(0) + "/medium.img"), readFile(drive(1) + "/medium.img"));
  for (const char* track : {"/track02.cdda", "/track03.cdda"}) {
    EXPECT_EQ(readFile(drive(0) + track).size(), readFile(drive(1) + track).size()) << track;
    EXPECT_TRUE(readFile(drive(0) + track) == readFile(drive(1) + track)) << track;
  }
  EXPECT_EQ(toc(0), toc(1));
  EXPECT_EQ(toc(0).size(), 4u);
  EXPECT_EQ(statusOf(0), statusOf(1).replace(0, 1, "0"));

  // Taken out, the copy keeps its samples beside its image, as any written disc does.
  vdrive({"eject", "0"});
  EXPECT_TRUE(fs::exists(drive(0) + "/discs/001.iso"));
  EXPECT_TRUE(fs::exists(drive(0) + "/discs/001-03.cdda"));
}

// A simulation records nothing; --multi leaves the disc open for a next session where
// the msinfo query says; --eject gives the copy out.
TEST_F(CdrdaoDummyTest, SimulationMultiAndEject) {
  if (::access("/usr/bin/genisoimage", X_OK) != 0) GTEST_SKIP() << "genisoimage is needed";
  vdrive({"add"});
  vdrive({"add", "--writes", "none"});
  const std::string iso = makeIso("OPTIONS");
  const long sectors = static_cast<long>(fs::file_size(iso) / 2048);
  vdrive({"insert", "1", "CD-ROM", "--image", iso});
  const std::vector<std::string> devices{"--source-device", "0,1,0", "--device", "0,0,0"};
  auto with = [&](std::vector<std::string> words) {
    words.insert(words.end(), devices.begin(), devices.end());
    return copy(words);
  };

  Result simulated = with({"--simulate"});
  ASSERT_EQ(simulated.code, 0) << simulated.out;
  EXPECT_TRUE(contains(simulated.out, "Starting on-the-fly CD copy simulation at speed 48..."));
  EXPECT_FALSE(progress(simulated.out).empty());
  EXPECT_EQ(statusOf(0), "0 closed CD-R blank 0");
  EXPECT_FALSE(fs::exists(drive(0) + "/medium.img"));

  Result multi = with({"--multi"});
  ASSERT_EQ(multi.code, 0) << multi.out;
  Result msinfo = run("cdrecord-dummy", {"dev=0,0,0", "-msinfo"});
  EXPECT_EQ(msinfo.out, "0," + std::to_string(sectors + 11400) + "\n");

  vdrive({"insert", "0", "CD-RW"});
  Result ejected = with({"--eject"});
  ASSERT_EQ(ejected.code, 0) << ejected.out;
  EXPECT_EQ(statusOf(0), "0 open CD-RW written " + std::to_string(sectors));
}

// Copies refused before the recorder's disc is touched: each says why, ends with code 1,
// and leaves the blank disc blank.
TEST_F(CdrdaoDummyTest, RefusedCopiesLeaveTheRecorderAlone) {
  if (::access("/usr/bin/genisoimage", X_OK) != 0) GTEST_SKIP() << "genisoimage is needed";
  vdrive({"add"});                                          // 0: the recorder
  vdrive({"add", "--writes", "none"});                      // 1: the master
  vdrive({"add", "--writes", "none", "--medium", "none"});  // 2: empty
  vdrive({"add", "--writes", "none", "--medium", "CD-R"});  // 3: a blank disc
  vdrive({"add", "--writes", "none"});                      // 4: an unreadable TOC
  vdrive({"add", "--writes", "none"});                      // 5: a DVD, which is no CD
  const std::string iso = makeIso("REFUSED");
  vdrive({"insert", "1", "CD-ROM", "--image", iso});
  vdrive({"insert", "4", "CD-ROM", "--image", iso});
  vdrive({"fault", "4", "bad-toc"});
  vdrive({"insert", "5", "DVD-ROM", "--image", iso});
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--device", "0,0,0"}, "Please use option '--source-device x,y,z'."},
      {{"--source-device", "0,0,0", "--device", "0,0,0"},
       "Two different device are required for on-the-fly copying."},
      {{"--source-device", "0,1,0"}, "Please use option '--device"},
      {{"--source-device", "0,7,0", "--device", "0,0,0"}, "Cannot setup device 0,7,0."},
      {{"--source-device", "0,1,0", "--device", "1,0,0"}, "Cannot setup device 1,0,0."},
      {{"--source-device", "0,2,0", "--device", "0,0,0"}, "ERROR: Unit not ready, giving up."},
      {{"--source-device", "0,3,0", "--device", "0,0,0"}, "Medium in source device is empty."},
      {{"--source-device", "0,4,0", "--device", "0,0,0"}, "Cannot read disk toc."},
      {{"--source-device", "0,5,0", "--device", "0,0,0"}, "Cannot read disk toc."},
      {{"--source-device", "0,1,0", "--device", "0,1,0"}, "Two different device"},
      {{"--source-device", "0,1,0", "--device", "0,4,0"}, "This drive cannot write CD-ROM"},
      {{"--session", "2", "--source-device", "0,1,0", "--device", "0,0,0"},
       "Session 2 is not on the source disc"},
      {{"--driver", "frobnic", "--source-device", "0,1,0", "--device", "0,0,0"},
       "frobnic: Illegal driver ID"},
      {{"--speed", "fast", "--source-device", "0,1,0", "--device", "0,0,0"},
       "Illegal value for option --speed: fast"},
      {{"--frobnicate", "--source-device", "0,1,0", "--device", "0,0,0"},
       "ERROR: Illegal option: --frobnicate"},
      {{"--source-device", "0,1,0", "--device"}, "Missing argument after: --device"},
  };
  for (const Case& c : cases) {
    Result result = copy(c.args);
    EXPECT_EQ(result.code, 1) << c.says;
    EXPECT_TRUE(contains(result.out, c.says)) << result.out;
  }
  EXPECT_EQ(statusOf(0), "0 closed CD-R blank 0");

  Result command = run("cdrdao-dummy", {"frobnicate"});
  EXPECT_EQ(command.code, 1);
  EXPECT_TRUE(contains(command.out, "ERROR: Illegal command: frobnicate")) << command.out;
  EXPECT_EQ(run("cdrdao-dummy", {}).code, 1);
  Result blank = run("cdrdao-dummy", {"blank", "--device", "0,0,0"});
  EXPECT_EQ(blank.code, 1);
  EXPECT_TRUE(contains(blank.out, "not available on this virtual drive")) << blank.out;

  // The recorder's disc decides too: written and closed, or too small for the copy.
  vdrive({"insert", "0", "CD-R", "--image", iso, "--closed"});
  Result closed = copy({"--source-device", "0,1,0", "--device", "0,0,0"});
  EXPECT_EQ(closed.code, 1);
  EXPECT_TRUE(contains(closed.out, "Medium in recorder device is not empty and not appendable."))
      << closed.out;
  vdrive({"insert", "0", "CD-R"});
  vdrive({"fault", "0", "full"});
  Result full = copy({"--source-device", "0,1,0", "--device", "0,0,0"});
  EXPECT_EQ(full.code, 1);
  EXPECT_TRUE(contains(full.out, "exceeds capacity of CD-R")) << full.out;
  EXPECT_EQ(statusOf(0), "0 closed CD-R blank 0 faults=full");
}

// Every line the stand-in prints in a copy and in the refusals the installed tool also
// has is one the real tool prints: a captured line, or one of its own formats (after the
// "ERROR: " or "WARNING: " its messages begin with). The banner is the stand-in's own, so
// that a simulated run is told apart in the tool log and on the About page.
TEST_F(CdrdaoDummyTest, EveryLineIsOneTheRealToolPrints) {
  if (::access("/usr/bin/genisoimage", X_OK) != 0) GTEST_SKIP() << "genisoimage is needed";
  diduvuvir::testing::ToolForms real(
      "cdrdao", {"cdrdao/usage.err", "cdrdao/bad_command.err", "cdrdao/copy_bad_option.err",
                 "cdrdao/copy_nonexistent.err"});
  // A row of the track table, and the start of the copy, come in two parts each.
  real.addComposite("cdrdao", {"%2d      %s   %x      %s(%6ld) ", "%s(%6ld)"});
  real.addComposite("cdrdao", {"Starting on-the-fly CD copy ", "at speed %d..."});
  vdrive({"add"});
  vdrive({"add", "--writes", "none"});
  vdrive({"add", "--writes", "none", "--medium", "CD-R"});
  vdrive({"insert", "1", "CD-ROM", "--image", makeIso("SHAPES")});
  const std::vector<std::vector<std::string>> runs = {
      {"--speed", "8", "--source-device", "0,1,0", "--device", "0,0,0"},
      {"--speed", "99", "--buffers", "3", "--source-device", "0,1,0", "--device", "0,0,0"},
      {"--device", "0,0,0"},
      {"--source-device", "0,0,0", "--device", "0,0,0"},
      {"--source-device", "0,1,0", "--device", "0,7,0"},
      {"--source-device", "0,2,0", "--device", "0,0,0"},
      {"--frobnicate"},
      {"--source-device", "0,1,0", "--device"},
  };
  for (const std::vector<std::string>& args : runs) {
    vdrive({"insert", "0", "CD-R"});
    for (const std::string& line : diduvuvir::testing::screenLines(copy(args).out)) {
      if (line.starts_with("Cdrdao-dummy version ")) continue;
      std::string message = line;
      for (const char* prefix : {"ERROR: ", "WARNING: "}) {
        if (message.starts_with(prefix)) message = message.substr(std::strlen(prefix));
      }
      EXPECT_TRUE(real.prints(message)) << "not a line of the real tool: \"" << line << "\"";
    }
  }
}

// The buffer figure follows the two drives' speeds: a reader faster than the recorder
// keeps it full, one slower leaves it short and the recorder waiting.
TEST_F(CdrdaoDummyTest, TheBufferFollowsTheDrivesSpeeds) {
  if (::access("/usr/bin/genisoimage", X_OK) != 0) GTEST_SKIP() << "genisoimage is needed";
  vdrive({"add"});
  vdrive({"add", "--writes", "none"});
  vdrive({"insert", "1", "CD-ROM", "--image", makeIso("SPEEDS")});
  // A FIFO smaller than the disc, which the reader cannot simply read ahead in full.
  for (const char* readSpeed : {"48", "2"}) {
    SCOPED_TRACE(readSpeed);
    vdrive({"insert", "0", "CD-R"});
    Result result = copy({"--speed", "16", "--rspeed", readSpeed, "--buffers", "10",
                          "--source-device", "0,1,0", "--device", "0,0,0"});
    ASSERT_EQ(result.code, 0) << result.out;
    std::vector<Progress> figures = progress(result.out);
    ASSERT_GE(figures.size(), 2u);
    int minFill = -1, maxFill = -1;
    size_t at = result.out.find("Buffer fill min ");
    ASSERT_NE(at, std::string::npos) << result.out;
    ASSERT_EQ(
        std::sscanf(result.out.c_str() + at, "Buffer fill min %d%%/max %d%%", &minFill, &maxFill),
        2);
    if (std::string(readSpeed) == "48") {
      for (const Progress& p : figures) EXPECT_EQ(p.fifo, 100) << result.out;
      EXPECT_EQ(minFill, 100);
    } else {
      EXPECT_LT(figures.back().fifo, 50) << result.out;
      EXPECT_LT(minFill, 50);
    }
  }
}

// A media error part way stops the copy there; the recorder's disc stays as it was, and
// no half-written file is left behind.
TEST_F(CdrdaoDummyTest, AMediaErrorStopsTheCopyMidway) {
  if (::access("/usr/bin/genisoimage", X_OK) != 0) GTEST_SKIP() << "genisoimage is needed";
  vdrive({"add"});
  vdrive({"add", "--writes", "none"});
  vdrive({"insert", "1", "CD-ROM", "--image", makeIso("BROKEN")});
  vdrive({"fault", "0", "media-error", "50"});
  Result result = copy({"--source-device", "0,1,0", "--device", "0,0,0"});
  EXPECT_EQ(result.code, 1);
  EXPECT_TRUE(contains(result.out, "ERROR: Write data failed.")) << result.out;
  EXPECT_TRUE(contains(result.out, "ERROR: On-the-fly CD copying failed.")) << result.out;
  std::vector<Progress> figures = progress(result.out);
  ASSERT_FALSE(figures.empty()) << result.out;
  EXPECT_LT(figures.back().written, figures.back().total);
  EXPECT_EQ(statusOf(0), "0 closed CD-R blank 0 faults=media-error:50");
  for (const auto& entry : fs::directory_iterator(drive(0))) {
    EXPECT_FALSE(contains(entry.path().filename().string(), ".new.")) << entry.path();
  }
}

// The server opens the reader's tray for the master and its loader closes it again on
// the same disc: the copy waits for the drive as the real tool retries a unit that is not
// ready.
TEST_F(CdrdaoDummyTest, WaitsForTheReadersLoader) {
  if (::access("/usr/bin/genisoimage", X_OK) != 0) GTEST_SKIP() << "genisoimage is needed";
  vdrive({"add"});
  vdrive({"add", "--writes", "none", "--autoload", "same"});
  const std::string iso = makeIso("LOADED");
  vdrive({"insert", "1", "CD-ROM", "--image", iso});
  ASSERT_EQ(run("cdrecord-dummy", {"dev=0,1,0", "-eject"}).code, 0);
  EXPECT_EQ(statusOf(1).substr(0, 7), "1 open ");
  Result result = copy({"--source-device", "0,1,0", "--device", "0,0,0"});
  ASSERT_EQ(result.code, 0) << result.out;
  EXPECT_EQ(readFile(drive(0) + "/medium.img"), readFile(iso));
}

}  // namespace
