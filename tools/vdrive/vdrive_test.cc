// Runs the built vdrive binaries as real child processes on a private VDRIVE_DIR and
// reads their output the way the server's parsers read it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Result {
  int code = -1;    // exit status, or 1000 + signal
  std::string out;  // standard output, or both streams when merged
  std::string err;  // standard error when not merged
};

// A started child whose output goes to files in the test directory.
struct Child {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;

  Result wait() const {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    Result result;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    result.out = readFile(outPath);
    if (errPath != outPath) result.err = readFile(errPath);
    return result;
  }
};

class VdriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vdrive_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Starts `tool` (a name in the build directory) with VDRIVE_DIR set to `dir`, or unset
  // when `dir` is empty. With `merged`, both streams go into one file as the server reads
  // them.
  Child start(const std::string& tool, const std::vector<std::string>& args, bool merged = true,
              const std::string& dir = "\x01", const std::string& input = "/dev/null") {
    Child child;
    int n = counter_++;
    child.outPath = root_ + "/out." + std::to_string(n);
    child.errPath = merged ? child.outPath : root_ + "/err." + std::to_string(n);
    std::string program = std::string(VDRIVE_BIN_DIR) + "/" + tool;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "VDRIVE_DIR=", 11) != 0) env.emplace_back(*e);
    }
    std::string vdriveDir = dir == "\x01" ? drives_ : dir;
    if (!vdriveDir.empty()) env.push_back("VDRIVE_DIR=" + vdriveDir);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, child.outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (merged) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, child.errPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    int rc = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << program;
    return child;
  }

  Result run(const std::string& tool, const std::vector<std::string>& args, bool merged = true) {
    return start(tool, args, merged).wait();
  }
  Result vdrive(const std::vector<std::string>& args) { return run("vdrive", args); }
  Result cdrecord(const std::vector<std::string>& args) { return run("cdrecord-dummy", args); }

  // Adds a drive and checks that it got number `expected`.
  void addDrive(const std::vector<std::string>& options, int expected) {
    std::vector<std::string> args = {"add"};
    args.insert(args.end(), options.begin(), options.end());
    Result result = vdrive(args);
    ASSERT_EQ(result.code, 0) << result.out;
    ASSERT_EQ(result.out, std::to_string(expected) + "\n");
  }

  // Makes the tray of `drive`, which a tool opened, look as if it had stood open for
  // `millis` more: the state file's opened-at time moves back by that much.
  void ageTray(int drive, long long millis) {
    const std::string path = drives_ + "/" + std::to_string(drive) + "/state";
    std::string text;
    bool found = false;
    for (const std::string& line : lines(readFile(path))) {
      if (line.rfind("opened-at ", 0) == 0) {
        text += "opened-at " + std::to_string(std::stoll(line.substr(10)) - millis) + "\n";
        found = true;
      } else {
        text += line + "\n";
      }
    }
    ASSERT_TRUE(found) << readFile(path);
    std::ofstream(path + ".aged") << text;
    fs::rename(path + ".aged", path);
  }

  std::string status() {
    Result result = vdrive({"status"});
    EXPECT_EQ(result.code, 0) << result.out;
    return result.out;
  }

  // A file of `bytes` bytes whose every byte depends on its position.
  std::string makeImage(long bytes) {
    std::string path = root_ + "/image." + std::to_string(counter_++);
    std::string data(static_cast<size_t>(bytes), '\0');
    for (long i = 0; i < bytes; ++i) data[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 3);
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Writes and blanking run a thousand times faster than on a real drive.
  diduvuvir::testing::VirtualDrives virtualDrives_{"1000"};
  const std::string drives_ = virtualDrives_.dir();
  std::string root_;
  int counter_ = 0;
};

// The name the server builds from "-inq": each field between its first and last quote,
// trailing blanks cut, joined by one blank.
std::string inquiryName(const std::string& output) {
  std::string name;
  for (const std::string& line : lines(output)) {
    if (line.rfind("Vendor_info", 0) != 0 && line.rfind("Identification", 0) != 0 &&
        line.rfind("Revision", 0) != 0) {
      continue;
    }
    size_t first = line.find('\'');
    size_t last = line.rfind('\'');
    if (first == std::string::npos || last <= first) continue;
    std::string field = line.substr(first + 1, last - first - 1);
    while (!field.empty() && static_cast<unsigned char>(field.back()) <= ' ') field.pop_back();
    name += (name.empty() ? "" : " ") + field;
  }
  return name;
}

// What the server concludes from a "-inq -V" trace about TEST UNIT READY and the tray.
struct TrayFacts {
  bool unitReady = false;
  bool becomingReady = false;
  bool mediumAbsent = false;
  bool trayClosed = false;
  bool trayOpenNoMedium = false;
};

TrayFacts readTrace(const std::string& output) {
  struct Command {
    unsigned key = 0, code = 0, qualifier = 0;
    int finished = 0;
  };
  std::vector<Command> commands(256);
  int current = -1;
  unsigned key = 0;
  int trayOpen = -1;
  bool noMedium = false;
  for (const std::string& line : lines(output)) {
    const char* text = line.c_str();
    unsigned a = 0, b = 0, c = 0;
    if (std::sscanf(text, "CDB: %x", &a) == 1) {
      current = a < 256 ? static_cast<int>(a) : -1;
      if (current >= 0) commands[a].key = commands[a].code = commands[a].qualifier = 0;
    } else if (line.rfind("cmd finished", 0) == 0) {
      if (current >= 0) {
        Command& command = commands[static_cast<size_t>(current)];
        if (command.key == 0 && command.code == 0 && command.qualifier == 0) ++command.finished;
      }
    } else if (std::sscanf(text, "Mode Sense Data %x %x %x", &a, &b, &c) == 3) {
      if (trayOpen == -1 && c >= 1) trayOpen = static_cast<int>(c & 1);
    } else if (std::sscanf(text, "Sense Code: %x Qual %x", &a, &b) == 2) {
      if (current >= 0) {
        commands[static_cast<size_t>(current)] = {key, a, b,
                                                  commands[static_cast<size_t>(current)].finished};
        if (current == 0 && a == 0x3A) {
          noMedium = true;
          if (b == 1) trayOpen = 0;
          if (b == 2) trayOpen = 1;
        }
      }
    } else if (std::sscanf(text, "Sense Key: %x", &a) == 1) {
      key = a;
    }
  }
  TrayFacts facts;
  facts.unitReady = commands[0].finished > 0;
  facts.becomingReady = commands[0].code == 4 && commands[0].qualifier == 1;
  facts.mediumAbsent = commands[0].code == 0x3A;
  facts.trayClosed = trayOpen == 0;
  facts.trayOpenNoMedium = noMedium && trayOpen == 1;
  return facts;
}

TEST_F(VdriveTest, AddsDrivesAndReportsTheirState) {
  addDrive({}, 0);
  addDrive({"--writes", "DVD-R,dvd+rw", "--medium", "DVD+R", "--name", "BURNER 2000"}, 1);
  addDrive({"--writes", "none", "--medium", "none"}, 2);
  addDrive({"--writes", "bd-re,BD-R,DVD+RW", "--medium", "bd-r"}, 3);
  EXPECT_EQ(status(),
            "0 closed CD-R blank 0\n"
            "1 closed DVD+R blank 0\n"
            "2 closed none - 0\n"
            "3 closed BD-R blank 0\n");
  std::string description = readFile(drives_ + "/1/drive");
  EXPECT_TRUE(contains(description, "writes DVD-R,DVD+RW\n")) << description;
  EXPECT_TRUE(contains(description, "model BURNER 2000\n")) << description;
  EXPECT_TRUE(contains(description, "reads CD,DVD\n")) << description;
  EXPECT_FALSE(contains(description, "-bd")) << description;
  // A BD writer reads all three kinds; its types in the order the server lists them.
  description = readFile(drives_ + "/3/drive");
  EXPECT_TRUE(contains(description, "writes DVD+RW,BD-R,BD-RE\n")) << description;
  EXPECT_TRUE(contains(description, "reads CD,DVD,BD\n")) << description;
  EXPECT_TRUE(contains(description, "model BDRW 6X\n")) << description;

  struct Case {
    std::vector<std::string> args;
    int code;
  } bad[] = {
      {{"add", "--writes", "CD-R,HD-DVD"}, 2},
      {{"add", "--medium", "BD-R"}, 2},  // a CD writer cannot read it
      {{"add", "--medium", "CD-ROM"}, 2},
      {{"add", "--writes", "CD-R", "--medium", "DVD-R"}, 2},  // cannot read it
      {{"add", "--name", "A NAME LONGER THAN 16"}, 2},
      {{"add", "--name", "it's"}, 2},
      {{"insert", "7", "CD-R"}, 1},
      {{"insert", "0", "LP"}, 2},
      {{"insert", "0", "CD-ROM"}, 2},                      // a pressed disc needs its image
      {{"insert", "0", "DVD-R"}, 1},                       // a CD drive cannot read it
      {{"insert", "1", "BD-RE"}, 1},                       // nor a DVD drive a BD
      {{"eject", "0", "--keep", root_ + "/kept.iso"}, 1},  // the disc is blank
      {{"bogus"}, 2},
  };
  for (const Case& c : bad) {
    Result result = vdrive(c.args);
    EXPECT_EQ(result.code, c.code) << c.args[0] << " " << result.out;
    EXPECT_TRUE(contains(result.out, "vdrive: ")) << result.out;
  }
  EXPECT_EQ(vdrive({"add"}).out, "4\n");  // the failures added nothing

  Child unset = start("vdrive", {"status"}, true, "");
  Result result = unset.wait();
  EXPECT_NE(result.code, 0);
  EXPECT_TRUE(contains(result.out, "VDRIVE_DIR")) << result.out;
  Child noDrive = start("cdrecord-dummy", {"dev=0,0,0", "-inq"}, true, "");
  EXPECT_EQ(noDrive.wait().code, 255);
}

TEST_F(VdriveTest, ScanbusListsDrivesAsTheRealToolDoes) {
  Result none = cdrecord({"-scanbus"});
  EXPECT_EQ(none.code, 255);  // no drive, no SCSI driver to open
  EXPECT_TRUE(contains(none.out, "Cannot open SCSI driver")) << none.out;

  addDrive({}, 0);
  addDrive({"--writes", "none", "--name", "READER"}, 1);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-scanbus"}, std::vector<std::string>{"dev=ATAPI", "-scanbus"}}) {
    Result result = cdrecord(args);
    ASSERT_EQ(result.code, 0) << result.out;
    EXPECT_TRUE(contains(result.out, "\nscsibus0:\n")) << result.out;
    EXPECT_TRUE(contains(result.out,
                         "\t0,0,0\t  0) 'VDRIVE  ' 'CD-RW 48X       ' '1.0 ' Removable CD-ROM\n"))
        << result.out;
    EXPECT_TRUE(contains(result.out, "\t0,2,0\t  2) *\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "\t0,7,0\t  7) *\n")) << result.out;

    // Read every drive line as the server does: b,t,l after white space, then vendor and
    // model as the text from the first to the fourth quote.
    std::vector<std::string> devices, keys;
    for (const std::string& line : lines(result.out)) {
      if (!contains(line, "CD-ROM") && !contains(line, "WORM")) continue;
      int b = -1, t = -1, l = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), " %d,%d,%d", &b, &t, &l), 3) << line;
      devices.push_back(std::to_string(b) + "," + std::to_string(t) + "," + std::to_string(l));
      size_t q1 = line.find('\'');
      size_t q4 = q1;
      for (int i = 0; i < 3 && q4 != std::string::npos; ++i) q4 = line.find('\'', q4 + 1);
      ASSERT_NE(q4, std::string::npos) << line;
      std::string key = "device.";
      for (size_t i = q1; i < q4; ++i) {
        if (line[i] != '\'' && static_cast<unsigned char>(line[i]) > ' ' && line[i] != '=') {
          key += line[i];
        }
      }
      keys.push_back(key);
    }
    EXPECT_EQ(devices, (std::vector<std::string>{"0,0,0", "0,1,0"}));
    EXPECT_EQ(keys, (std::vector<std::string>{"device.VDRIVECD-RW48X", "device.VDRIVEREADER"}));
  }
}

TEST_F(VdriveTest, PrcapTellsWhatEachDriveWrites) {
  struct Case {
    const char* writes;
    bool cdr, cdrw, dvdMinus, dvdPlus;
  } cases[] = {
      {"CD-R,CD-RW", true, true, false, false},
      {"CD-R", true, false, false, false},
      {"CD-R,CD-RW,DVD-R,DVD-RW", true, true, true, false},
      {"DVD+R", false, false, false, true},
      {"CD-R,CD-RW,DVD-R,DVD-RW,DVD+R,DVD+RW", true, true, true, true},
      {"none", false, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    addDrive({"--writes", c.writes, "--medium", "none"}, n);
    Result result = cdrecord({"dev=0," + std::to_string(n++) + ",0", "-prcap"});
    ASSERT_EQ(result.code, 0) << result.out;
    // The server's tests, substring for substring.
    EXPECT_EQ(contains(result.out, "Does write CD-R"), c.cdr || c.cdrw) << c.writes;
    EXPECT_EQ(contains(result.out, "Does write CD-RW"), c.cdrw) << c.writes;
    EXPECT_EQ(contains(result.out, "Does write DVD-R "), c.dvdMinus) << c.writes;
    EXPECT_EQ(contains(result.out, "DVD+"), c.dvdPlus) << c.writes;
    EXPECT_TRUE(contains(result.out, "Vendor_info    : 'VDRIVE  '")) << result.out;
  }
}

TEST_F(VdriveTest, InquiryGivesTheDriveName) {
  addDrive({"--name", "RW 9000", "--vendor", "ACME", "--revision", "2.5"}, 0);
  Result result = cdrecord({"dev=0,0,0", "-inq"});
  ASSERT_EQ(result.code, 0);
  EXPECT_TRUE(contains(result.out, "Vendor_info    : 'ACME    '\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "Identification : 'RW 9000         '\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "Revision       : '2.5 '\n")) << result.out;
  EXPECT_EQ(inquiryName(result.out), "ACME RW 9000 2.5");
  EXPECT_FALSE(contains(result.out, "CDB:")) << "no trace without -V";
}

TEST_F(VdriveTest, InquiryTraceTellsTheTrayState) {
  addDrive({}, 0);                     // ready: blank CD-R, tray closed
  addDrive({"--medium", "none"}, 1);   // empty, tray closed
  addDrive({}, 2);                     // tray open
  addDrive({}, 3);                     // becoming ready
  addDrive({"--autoload", "off"}, 4);  // open tray with the disc still on it
  ASSERT_EQ(vdrive({"eject", "2"}).code, 0);
  ASSERT_EQ(vdrive({"fault", "3", "not-ready"}).code, 0);
  ASSERT_EQ(cdrecord({"dev=0,4,0", "-eject"}).code, 0);

  struct Case {
    int drive;
    TrayFacts expected;
  } cases[] = {
      {0, {true, false, false, false, false}}, {1, {false, false, true, true, false}},
      {2, {false, false, true, false, true}},  {3, {false, true, false, false, false}},
      {4, {false, false, true, false, true}},
  };
  for (const Case& c : cases) {
    Result result = cdrecord({"-V", "dev=0," + std::to_string(c.drive) + ",0", "-inq"});
    ASSERT_EQ(result.code, 0) << result.out;
    EXPECT_EQ(inquiryName(result.out), "VDRIVE CD-RW 48X 1.0");
    TrayFacts facts = readTrace(result.out);
    EXPECT_EQ(facts.unitReady, c.expected.unitReady) << c.drive << "\n" << result.out;
    EXPECT_EQ(facts.becomingReady, c.expected.becomingReady) << c.drive;
    EXPECT_EQ(facts.mediumAbsent, c.expected.mediumAbsent) << c.drive;
    EXPECT_EQ(facts.trayClosed, c.expected.trayClosed) << c.drive;
    EXPECT_EQ(facts.trayOpenNoMedium, c.expected.trayOpenNoMedium) << c.drive;
  }
}

// After a tool opened the tray, the loader puts a disc back a moment later: a fresh blank
// one ("fresh", the written one kept under discs/), the same one ("same"), or none until
// somebody inserts one ("off"). A tray opened by hand waits for the person who opened it.
TEST_F(VdriveTest, TheLoaderClosesATrayAToolOpened) {
  addDrive({}, 0);
  addDrive({"--autoload", "same"}, 1);
  addDrive({"--autoload", "off"}, 2);
  addDrive({}, 3);
  const std::string image = root_ + "/written.iso";
  std::ofstream(image, std::ios::binary) << std::string(4 * 2048, 'w');
  for (int drive : {0, 1, 2}) {
    ASSERT_EQ(vdrive({"insert", std::to_string(drive), "CD-R", "--image", image}).code, 0);
    ASSERT_EQ(cdrecord({"dev=0," + std::to_string(drive) + ",0", "-eject"}).code, 0);
  }
  ASSERT_EQ(vdrive({"eject", "3"}).code, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int drive : {0, 1, 2, 3}) cdrecord({"-V", "dev=0," + std::to_string(drive) + ",0", "-inq"});
  const std::vector<std::string> states = lines(status());
  EXPECT_EQ(states.at(0).substr(0, 20), "0 closed CD-R blank ") << states.at(0);
  EXPECT_EQ(states.at(1).substr(0, 22), "1 closed CD-R written ") << states.at(1);
  EXPECT_EQ(states.at(2).substr(0, 20), "2 open CD-R written ") << states.at(2);
  EXPECT_EQ(states.at(3).substr(0, 7), "3 open ") << states.at(3);
  EXPECT_TRUE(fs::exists(drives_ + "/0/discs/001.iso"));
}

TEST_F(VdriveTest, TocAndMsinfoOfAnInsertedImage) {
  addDrive({}, 0);
  Result blank = cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_EQ(blank.code, 255);
  EXPECT_FALSE(contains(blank.out, "\ntrack:")) << blank.out;
  EXPECT_TRUE(contains(blank.out, "\nDriver flags   : MMC-3 SWABAUDIO BURNFREE")) << blank.out;
  EXPECT_TRUE(contains(blank.out, "Cannot read TOC header")) << blank.out;
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-msinfo"}).code, 255);

  long bytes = 5000L * 2048 + 100;  // 5001 sectors, the last one padded
  std::string image = makeImage(bytes);
  ASSERT_EQ(vdrive({"insert", "0", "CD-R", "--image", image}).code, 0);
  EXPECT_EQ(status(), "0 closed CD-R written 5001\n");
  std::string medium = readFile(drives_ + "/0/medium.img");
  EXPECT_EQ(medium.size(), 5001u * 2048);
  EXPECT_EQ(medium.substr(0, static_cast<size_t>(bytes)), readFile(image));

  Result toc = cdrecord({"dev=0,0,0", "-toc"});
  ASSERT_EQ(toc.code, 0) << toc.out;
  EXPECT_TRUE(contains(toc.out,
                       "\nfirst: 1 last 1\n"
                       "track:   1 lba:         0 (        0) 00:02:00 adr: 1 "
                       "control: 4 mode: 1\n"
                       "track:lout lba:      5001 (    20004) 01:08:51 adr: 1 "
                       "control: 4 mode: -1\n"))
      << toc.out;
  int track = 0, lba = -1;
  ASSERT_EQ(std::sscanf("track:   1 lba:         0 (        0)", "track: %d lba: %d", &track, &lba),
            2);

  Result msinfo = cdrecord({"dev=0,0,0", "-msinfo"});
  ASSERT_EQ(msinfo.code, 0);
  EXPECT_EQ(msinfo.out, "0,16401\n");  // the whole output: callers take its first line

  // A closed disc takes no further session; keeping it on eject gives the image back.
  ASSERT_EQ(vdrive({"insert", "0", "CD-R", "--image", image, "--closed"}).code, 0);
  Result closed = cdrecord({"dev=0,0,0", "-msinfo"});
  EXPECT_EQ(closed.code, 255);
  EXPECT_TRUE(contains(closed.out, "Cannot read first writable address")) << closed.out;
  std::string kept = root_ + "/kept.iso";
  ASSERT_EQ(vdrive({"eject", "0", "--keep", kept}).code, 0);
  EXPECT_EQ(readFile(kept), medium);
  EXPECT_EQ(status(), "0 open none - 0\n");
  EXPECT_FALSE(fs::exists(drives_ + "/0/medium.img"));
}

TEST_F(VdriveTest, AtipTellsErasableMedia) {
  addDrive({"--writes", "CD-R,CD-RW,DVD+RW"}, 0);
  struct Case {
    const char* medium;
    const char* erasable;
    const char* index;
  } cases[] = {
      {"CD-R", "  Is not erasable\n", "\nManuf. index: 3\n"},
      {"CD-RW", "  Is erasable\n", "\nManuf. index: 9\n"},
      {"DVD+RW", "  Is erasable\n", nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(vdrive({"insert", "0", c.medium}).code, 0);
    Result result = cdrecord({"dev=0,0,0", "-atip"});
    ASSERT_EQ(result.code, 0) << result.out;
    EXPECT_TRUE(contains(result.out, c.erasable)) << c.medium << "\n" << result.out;
    if (c.index != nullptr) {
      EXPECT_TRUE(contains(result.out, c.index)) << result.out;
    }
  }
  ASSERT_EQ(vdrive({"eject", "0"}).code, 0);
  ASSERT_EQ(vdrive({"fault", "0", "no-medium"}).code, 0);
  Result empty = cdrecord({"dev=0,0,0", "-atip"});
  EXPECT_EQ(empty.code, 255);
  EXPECT_TRUE(contains(empty.out, "No disk / Wrong disk!")) << empty.out;
}

TEST_F(VdriveTest, AutoLoadModesAfterTheToolOpenedTheTray) {
  // Each mode on a drive whose default disc (CD-RW) differs from the written CD-R in it.
  struct Case {
    const char* mode;
    std::string afterEject, afterLoad;
    bool kept;
  } cases[] = {
      // Closed at once, as a reload does: nobody had the time to change the disc.
      {"fresh", "open CD-R written 2", "closed CD-R written 2", false},
      {"same", "open CD-R written 2", "closed CD-R written 2", false},
      {"off", "open CD-R written 2", "open CD-R written 2", false},
  };
  std::string image = makeImage(4096);
  for (int n = 0; n < 3; ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.mode);
    std::string drive = std::to_string(n);
    std::string dev = "dev=0," + drive + ",0";
    addDrive({"--medium", "CD-RW", "--autoload", c.mode}, n);
    ASSERT_EQ(vdrive({"insert", drive, "CD-R", "--image", image}).code, 0);
    EXPECT_EQ(cdrecord({dev, "-eject"}).code, 0);
    EXPECT_EQ(lines(status()).at(static_cast<size_t>(n)), drive + " " + c.afterEject);
    EXPECT_EQ(cdrecord({dev, "-load"}).code, 0);
    EXPECT_EQ(lines(status()).at(static_cast<size_t>(n)), drive + " " + c.afterLoad);
    std::string kept = drives_ + "/" + drive + "/discs/001.iso";
    EXPECT_EQ(fs::exists(kept), c.kept);
    if (c.kept) {
      EXPECT_EQ(readFile(kept), readFile(image));
    }
  }

  // The drive left to the operator reads nothing until a disc is inserted by hand;
  // switched to fresh, the next read closes the tray on a new disc.
  Result open = cdrecord({"dev=0,2,0", "-atip"});
  EXPECT_EQ(open.code, 255);
  EXPECT_TRUE(contains(open.out, "No disk / Wrong disk!")) << open.out;
  ASSERT_EQ(vdrive({"insert", "2", "DVD+R"}).code, 1);  // not a disc this drive reads
  ASSERT_EQ(vdrive({"insert", "2", "CD-R"}).code, 0);
  EXPECT_EQ(lines(status()).at(2), "2 closed CD-R blank 0");
  EXPECT_EQ(cdrecord({"dev=0,2,0", "-atip"}).code, 0);
  EXPECT_EQ(cdrecord({"dev=0,2,0", "-eject"}).code, 0);
  ASSERT_EQ(vdrive({"autoload", "2", "fresh"}).code, 0);
  // The operator's time must have passed whatever the machine's speed: a fast one runs
  // the two tools within the few milliseconds it takes at this pace.
  ageTray(2, 10000);
  EXPECT_EQ(cdrecord({"dev=0,2,0", "-atip"}).code, 0);
  EXPECT_EQ(lines(status()).at(2), "2 closed CD-RW blank 0");
  EXPECT_FALSE(fs::exists(drives_ + "/2/discs"));  // nothing written was taken out

  EXPECT_EQ(vdrive({"autoload", "2", "sometimes"}).code, 2);
  EXPECT_EQ(vdrive({"add", "--autoload", "never"}).code, 2);
}

// The loader acts as the person at the drive: a tray a tool opens and closes again at once
// (a reload) holds the same disc; one that stood open long enough to change the disc, the
// operator's time in drive time and never less than a few real seconds, closes on a fresh
// blank one, whether a tool closes it or a job looking for a disc finds it open.
TEST_F(VdriveTest, OnlyATrayLeftOpenGetsAFreshDisc) {
  struct Case {
    const char* pace;      // VDRIVE_SPEED
    long long openMillis;  // how long the tray stood open before the next step
    const char* step;      // what the tool does then
    const char* after;     // the drive's state after it
  } cases[] = {
      // Real pace: the operator needs four seconds.
      {"1", 0, "-load", "closed CD-R written 2"},
      {"1", 3500, "-load", "closed CD-R written 2"},
      {"1", 4500, "-load", "closed CD-RW blank 0"},
      {"1", 3500, "-inq", "open CD-R written 2"},
      {"1", 4500, "-inq", "closed CD-RW blank 0"},
      // A drive without pauses changes discs at the next look, yet a reload, whose tool
      // runs take real time, still finds its own disc.
      {"0", 0, "-load", "closed CD-R written 2"},
      {"0", 2500, "-load", "closed CD-R written 2"},
      {"0", 3500, "-load", "closed CD-RW blank 0"},
      {"0", 0, "-inq", "closed CD-RW blank 0"},
      // A hundred times faster than real: the floor of real seconds holds.
      {"100", 2500, "-load", "closed CD-R written 2"},
      {"100", 3500, "-atip", "closed CD-RW blank 0"},
  };
  const std::string image = makeImage(4096);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pace) + " " + std::to_string(c.openMillis) + " " + c.step);
    const std::string drive = std::to_string(n);
    const std::string dev = "dev=0," + drive + ",0";
    addDrive({"--medium", "CD-RW"}, n);
    ASSERT_EQ(vdrive({"insert", drive, "CD-R", "--image", image}).code, 0);
    virtualDrives_.setSpeed(c.pace);
    ASSERT_EQ(cdrecord({dev, "-eject"}).code, 0);
    if (c.openMillis > 0) ageTray(n, c.openMillis);
    cdrecord({dev, c.step});
    virtualDrives_.setSpeed("1000");
    EXPECT_EQ(lines(status()).at(static_cast<size_t>(n)), drive + " " + c.after);
    // The disc taken out is kept as it was.
    const std::string kept = drives_ + "/" + drive + "/discs/001.iso";
    const bool changed = std::string(c.after).find("blank") != std::string::npos;
    EXPECT_EQ(fs::exists(kept), changed);
    if (changed) {
      EXPECT_EQ(readFile(kept), readFile(image));
    } else if (std::string(c.after).find("closed") == 0) {
      EXPECT_EQ(readFile(drives_ + "/" + drive + "/medium.img"), readFile(image));
    }
    ++n;
  }

  // The DVD tools close an open tray before they look at the disc, by the same rule.
  addDrive({"--writes", "DVD+RW", "--medium", "DVD+RW"}, n);
  const std::string drive = std::to_string(n);
  ASSERT_EQ(vdrive({"insert", drive, "DVD+RW", "--image", image}).code, 0);
  ASSERT_EQ(cdrecord({"dev=0," + drive + ",0", "-eject"}).code, 0);
  run("dvd+rw-mediainfo-dummy", {"/dev/scd" + drive});
  EXPECT_EQ(lines(status()).at(static_cast<size_t>(n)), drive + " closed DVD+RW written 2");
  ASSERT_EQ(cdrecord({"dev=0," + drive + ",0", "-eject"}).code, 0);
  ageTray(n, 10000);
  run("dvd+rw-mediainfo-dummy", {"/dev/scd" + drive});
  EXPECT_EQ(lines(status()).at(static_cast<size_t>(n)), drive + " closed DVD+RW blank 0");

  // An opened-at time that is no time at all, or lies in the future, is never taken for a
  // long wait: a job's look finds the tray still open.
  const std::string state = drives_ + "/0/state";
  ASSERT_EQ(cdrecord({"dev=0,0,0", "-eject"}).code, 0);
  for (const char* bad : {"99999999999999999999", "-5", "9223372036854775807", "x"}) {
    SCOPED_TRACE(bad);
    std::string text;
    for (const std::string& line : lines(readFile(state))) {
      text += (line.rfind("opened-at ", 0) == 0 ? std::string("opened-at ") + bad : line) + "\n";
    }
    std::ofstream(state + ".bad") << text;
    fs::rename(state + ".bad", state);
    virtualDrives_.setSpeed("0");
    EXPECT_EQ(cdrecord({"dev=0,0,0", "-inq"}).code, 0);
    virtualDrives_.setSpeed("1000");
    EXPECT_EQ(lines(status()).at(0).substr(0, 7), "0 open ");
  }
}

TEST_F(VdriveTest, EjectedDiscsAreKeptUnderTheNextFreeNumber) {
  addDrive({}, 0);
  addDrive({"--medium", "none"}, 1);
  std::string first = makeImage(4096);
  std::string second = makeImage(6144);
  std::string third = makeImage(2048);
  std::string kept = drives_ + "/0/discs/";

  ASSERT_EQ(vdrive({"insert", "0", "CD-R", "--image", first}).code, 0);
  Result eject = vdrive({"eject", "0"});
  ASSERT_EQ(eject.code, 0);
  EXPECT_EQ(eject.out, kept + "001.iso\n");
  EXPECT_EQ(status(), "0 open none - 0\n1 closed none - 0\n");

  // A blank disc and an empty drive leave nothing to keep.
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-load"}).code, 0);
  EXPECT_EQ(status(), "0 closed CD-R blank 0\n1 closed none - 0\n");
  EXPECT_EQ(vdrive({"eject", "0"}).out, "");
  EXPECT_EQ(vdrive({"eject", "1"}).out, "");

  // The loader taking a written disc out of a tray left open keeps it too.
  ASSERT_EQ(vdrive({"insert", "0", "CD-R", "--image", second}).code, 0);
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-eject"}).code, 0);
  ageTray(0, 60000);
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-load"}).code, 0);
  EXPECT_EQ(readFile(kept + "001.iso"), readFile(first));
  EXPECT_EQ(readFile(kept + "002.iso"), readFile(second));

  // Numbers go on after the highest, even when a lower one was deleted.
  fs::remove(kept + "001.iso");
  ASSERT_EQ(vdrive({"insert", "0", "CD-R", "--image", third}).code, 0);
  EXPECT_EQ(vdrive({"eject", "0"}).out, kept + "003.iso\n");
  EXPECT_EQ(readFile(kept + "003.iso"), readFile(third));
  EXPECT_FALSE(fs::exists(kept + "001.iso"));
  EXPECT_FALSE(fs::exists(drives_ + "/1/discs"));
}

TEST_F(VdriveTest, ADiscJustLoadedIsBecomingReady) {
  addDrive({}, 0);
  ASSERT_EQ(vdrive({"eject", "0"}).code, 0);
  // So slow a drive that the spin-up outlasts the test by far.
  virtualDrives_.setSpeed("0.00001");
  Result load = cdrecord({"dev=0,0,0", "-load"});
  Result loading = cdrecord({"-V", "dev=0,0,0", "-inq"});
  virtualDrives_.setSpeed("1000");
  ASSERT_EQ(load.code, 0) << load.out;
  ASSERT_EQ(loading.code, 0) << loading.out;
  EXPECT_TRUE(readTrace(loading.out).becomingReady) << loading.out;

  // Once the drive has spun up, a read finds it ready.
  addDrive({}, 1);
  ASSERT_EQ(vdrive({"eject", "1"}).code, 0);
  EXPECT_EQ(cdrecord({"dev=0,1,0", "-atip"}).code, 0);
  TrayFacts ready = readTrace(cdrecord({"-V", "dev=0,1,0", "-inq"}).out);
  EXPECT_TRUE(ready.unitReady);
  EXPECT_FALSE(ready.becomingReady);
}

TEST_F(VdriveTest, DeviceArgumentsNameDrives) {
  addDrive({}, 0);
  addDrive({"--name", "SECOND"}, 1);
  for (const char* dev : {"0,1,0", "ATAPI:0,1,0", "/dev/scd1", "/dev/sr1"}) {
    Result result = cdrecord({std::string("dev=") + dev, "-inq"});
    EXPECT_EQ(result.code, 0) << dev << "\n" << result.out;
    EXPECT_EQ(inquiryName(result.out), "VDRIVE SECOND 1.0") << dev;
  }
  for (const char* dev :
       {"0,2,0", "1,1,0", "0,1,1", "/dev/sr9", "/dev/hdc", "ATAPI:0,9,0", "bogus"}) {
    Result result = cdrecord({std::string("dev=") + dev, "-inq"});
    EXPECT_EQ(result.code, 255) << dev;
    EXPECT_TRUE(contains(result.out, "Cannot open SCSI driver")) << dev << "\n" << result.out;
    EXPECT_EQ(inquiryName(result.out), "") << dev;
  }
}

TEST_F(VdriveTest, FaultsOnDemand) {
  std::string image = makeImage(2048 * 10);
  struct Case {
    const char* name;
    const char* value;
    std::vector<std::string> args;
    int code;
    const char* text;  // must appear
  } cases[] = {
      {"no-medium", nullptr, {"-toc"}, 255, "No disk / Wrong disk!"},
      {"not-ready", nullptr, {"-msinfo"}, 255, "No disk / Wrong disk!"},
      {"bad-toc", nullptr, {"-toc"}, 255, "Cannot read TOC header"},
      {"full", nullptr, {"-msinfo"}, 255, "Cannot read first writable address"},
      {"media-error", "50", {"-toc"}, 0, "track:   1 lba:"},
      {"hang", "1", {"-toc"}, 0, "track:   1 lba:"},  // late, but it answers
  };
  int n = 0;
  for (const Case& c : cases) {
    addDrive({}, n);
    std::string drive = std::to_string(n++);
    ASSERT_EQ(vdrive({"insert", drive, "CD-R", "--image", image}).code, 0);
    std::vector<std::string> fault = {"fault", drive, c.name};
    if (c.value != nullptr) fault.push_back(c.value);
    ASSERT_EQ(vdrive(fault).code, 0) << c.name;
    std::vector<std::string> args = {"dev=0," + drive + ",0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result result = cdrecord(args);
    EXPECT_EQ(result.code, c.code) << c.name << "\n" << result.out;
    EXPECT_TRUE(contains(result.out, c.text)) << c.name << "\n" << result.out;
    if (std::string(c.name) == "bad-toc") {
      EXPECT_FALSE(contains(result.out, "\ntrack:"));
    }
  }
  EXPECT_TRUE(contains(status(), "0 closed CD-R written 10 faults=no-medium\n")) << status();
  EXPECT_TRUE(contains(status(), "4 closed CD-R written 10 faults=media-error:50\n")) << status();

  // A drive without a disc shows it as absent to the trace; clearing brings it back.
  Result absent = cdrecord({"dev=0,0,0", "-V", "-inq"});
  EXPECT_TRUE(readTrace(absent.out).mediumAbsent) << absent.out;
  ASSERT_EQ(vdrive({"clear", "0"}).code, 0);
  EXPECT_TRUE(readTrace(cdrecord({"dev=0,0,0", "-V", "-inq"}).out).unitReady);

  // A hung tool never answers until it is killed.
  ASSERT_EQ(vdrive({"fault", "1", "hang"}).code, 0);
  Child hung = start("cdrecord-dummy", {"dev=0,1,0", "-inq"});
  ::kill(hung.pid, SIGTERM);
  Result killed = hung.wait();
  EXPECT_EQ(killed.code, 1000 + SIGTERM);
  EXPECT_EQ(killed.out, "");

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"fault", "0", "fire"},
                                              {"fault", "0", "media-error"},
                                              {"fault", "0", "media-error", "101"},
                                              {"fault", "0", "not-ready", "3"},
                                              {"fault", "9", "full"}}) {
    EXPECT_NE(vdrive(bad).code, 0) << bad[2];
  }
}

TEST_F(VdriveTest, VersionHelpAndWhatIsNotBuiltYet) {
  Result version = cdrecord({"-version"});
  ASSERT_EQ(version.code, 0);
  char first[256] = "", second[256] = "";
  ASSERT_EQ(std::sscanf(version.out.c_str(), "%255s %255s", first, second), 2);
  EXPECT_TRUE(contains(version.out, "dummy"));
  EXPECT_FALSE(contains(first, "DVD") || contains(first, "dvd") || contains(second, "dvd"));

  Result help = run("cdrecord-dummy", {"-help"}, false);
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_TRUE(contains(help.err, "gracetime=#")) << help.err;

  Result growisofs = run("growisofs-dummy", {"-version"});
  ASSERT_EQ(growisofs.code, 0);
  std::string line = lines(growisofs.out).at(0);
  ASSERT_EQ(line.rfind("* growisofs by ", 0), 0u) << line;
  int major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(line.substr(line.find("version ") + 8).c_str(), "%d.%d", &major, &minor),
            2);
  EXPECT_EQ(major * 100 + minor, 701);

  addDrive({}, 0);
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int code;
  } refused[] = {
      {"cdrecord-dummy", {"dev=0,0,0", "blank=fast"}, 255},
      {"cdrecord-dummy", {"dev=0,0,0", "-v", "speed=4", "-data", "image.iso"}, 255},
      {"cdrecord-dummy", {"dev=0,0,0", "-frobnicate"}, 255},
      {"cdrecord-dummy", {"dev=0,0,0"}, 255},
      // The image is not there: refused before the drive is touched, as the real tool
      // refuses it (128 + ENOENT).
      {"growisofs-dummy", {"-Z", "/dev/sr0=image.iso"}, 130},
      {"dvd+rw-format-dummy", {"-blank", "/dev/sr0"}, 1},
      {"cdrdao-dummy", {"copy", "--device", "0,0,0"}, 1},
  };
  for (const Case& c : refused) {
    Result result = run(c.tool, c.args);
    EXPECT_EQ(result.code, c.code) << c.tool << " " << c.args.back();
    EXPECT_FALSE(result.out.empty()) << c.tool;
  }
  EXPECT_EQ(status(), "0 closed CD-R blank 0\n");  // nothing was touched

  // Harmless options of the real tool are accepted in any order.
  Result options = cdrecord({"-s", "gracetime=2", "-inq", "-v", "timeout=40", "dev=0,0,0"});
  EXPECT_EQ(options.code, 0) << options.out;
}

// Where the installed tool fails without a drive, the stand-in fails in the same words,
// streams and exit code, byte for byte. (The runs that would write first warn about the
// memory lock limit, which depends on the host rather than the drive.)
TEST_F(VdriveTest, FailuresWithoutADriveAreTheInstalledToolsOwn) {
  using diduvuvir::testing::readTranscript;
  struct Case {
    const char* transcript;
    std::vector<std::string> args;
  } cases[] = {
      {"inq_nonexistent", {"dev=/dev/nonexistent", "-inq"}},
      {"toc_nonexistent", {"dev=/dev/nonexistent", "-toc"}},
      {"msinfo_nonexistent", {"dev=/dev/nonexistent", "-msinfo"}},
      {"atip_nonexistent", {"dev=/dev/nonexistent", "-atip"}},
      {"scanbus", {"-scanbus"}},
      {"checkdrive", {"-checkdrive"}},
      {"bad_option", {"-no-such-option"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transcript);
    const std::string name = std::string("wodim/") + c.transcript;
    Result result = run("cdrecord-dummy", c.args, false);
    EXPECT_EQ(result.out, readTranscript(name + ".out"));
    EXPECT_EQ(result.err, readTranscript(name + ".err"));
    const std::string exit = readTranscript(name + ".exit");
    EXPECT_EQ("exit " + std::to_string(result.code) + "\n", exit.substr(exit.find('\n') + 1));
  }
}

// A status line of drives 0 to 5 holding nothing, a CD-R or a CD-RW, with at most a
// media-error fault.
bool wellFormedStatus(const std::string& line) {
  std::stringstream in(line);
  std::string drive, tray, medium, kind, used, faults, rest;
  in >> drive >> tray >> medium >> kind >> used >> faults >> rest;
  bool empty = medium == "none" && kind == "-";
  bool disc = (medium == "CD-R" || medium == "CD-RW") && (kind == "blank" || kind == "written");
  return drive.size() == 1 && drive[0] >= '0' && drive[0] <= '5' &&
         (tray == "open" || tray == "closed") && (empty || disc) &&
         used.find_first_not_of("0123456789") == std::string::npos && !used.empty() &&
         (faults.empty() || faults.rfind("faults=media-error:", 0) == 0) && rest.empty();
}

TEST_F(VdriveTest, ConcurrentRunsNeverSeeHalfAState) {
  std::vector<Child> adds;
  for (int i = 0; i < 6; ++i) adds.push_back(start("vdrive", {"add"}));
  std::vector<std::string> numbers;
  for (const Child& child : adds) {
    Result result = child.wait();
    EXPECT_EQ(result.code, 0) << result.out;
    numbers.push_back(result.out);
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::string>{"0\n", "1\n", "2\n", "3\n", "4\n", "5\n"}));

  std::string image = makeImage(2048 * 3);
  std::vector<Child> writers, readers;
  for (int round = 0; round < 8; ++round) {
    for (int drive = 0; drive < 2; ++drive) {
      std::string n = std::to_string(drive);
      writers.push_back(start("vdrive", {"insert", n, "CD-RW", "--image", image}));
      writers.push_back(start("vdrive", {"eject", n}));
      writers.push_back(start("vdrive", {"fault", n, "media-error", std::to_string(round)}));
      writers.push_back(start("cdrecord-dummy", {"dev=0," + n + ",0", "-load"}));
    }
    readers.push_back(start("vdrive", {"status"}));
    readers.push_back(start("cdrecord-dummy", {"dev=0,0,0", "-toc"}));
  }
  for (const Child& child : writers) EXPECT_EQ(child.wait().code, 0);
  for (const Child& child : readers) {
    Result result = child.wait();
    if (contains(result.out, "first: 1")) {
      EXPECT_TRUE(contains(result.out, "track:lout lba:         3 (")) << result.out;
      continue;
    }
    if (contains(result.out, "Cdrecord-dummy")) continue;  // a blank or empty drive
    EXPECT_EQ(result.code, 0) << result.out;
    std::vector<std::string> statusLines = lines(result.out);
    EXPECT_EQ(statusLines.size(), 6u) << result.out;
    for (const std::string& line : statusLines) {
      EXPECT_TRUE(wellFormedStatus(line)) << line;
      bool written = contains(line, "written");
      EXPECT_EQ(written, contains(line, "written 3")) << line;
    }
  }
  // No temporary file is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(drives_)) {
    EXPECT_FALSE(contains(entry.path().filename().string(), ".tmp.")) << entry.path();
  }
}

}  // namespace

namespace {

// Runs a shell command line; returns its standard output, and its exit status in `code`.
std::string shell(const std::string& command, int* code = nullptr) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = ::pclose(pipe);
  if (code != nullptr) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

// The last carriage-return update of each progress line, as the server's line reader
// sees the lines.
std::vector<std::string> progressLines(const std::string& output) {
  std::vector<std::string> result;
  for (std::string line : lines(output)) {
    if (size_t cr = line.rfind('\r'); cr != std::string::npos) line.erase(0, cr + 1);
    if (contains(line, " MB written (fifo ")) result.push_back(line);
  }
  return result;
}

}  // namespace

class VdriveWriteTest : public VdriveTest {
 protected:
  // An ISO image made now by the real image maker from a small tree with `name` in it.
  std::string makeIso(const std::string& volume, const std::string& name,
                      const std::string& extra = "") {
    std::string tree = root_ + "/tree." + std::to_string(counter_++);
    fs::create_directories(tree);
    std::ofstream(tree + "/" + name) << "the file " << name << "\n";
    // Incompressible-looking content of a few MB, so the progress lines count megabytes.
    std::ofstream(tree + "/big.bin", std::ios::binary) << readFile(makeImage(2500000));
    std::string iso = root_ + "/" + volume + ".iso";
    int code = -1;
    shell("genisoimage -quiet -r -V " + volume + " " + extra + " -o " + iso + " " + tree + " 2>&1",
          &code);
    EXPECT_EQ(code, 0) << volume;
    return iso;
  }
  std::string isoinfo(const std::string& args) {
    return shell("isoinfo " + args + " -i " + drives_ + "/0/medium.img 2>&1");
  }
  Result cdrecordFrom(const std::string& input, const std::vector<std::string>& args) {
    return start("cdrecord-dummy", args, true, drives_, input).wait();
  }
};

// A write stopped when it says its last chance to quit has written nothing, also when
// the drive runs without any pause: the grace time is the user's, not the drive's.
TEST_F(VdriveWriteTest, AWriteStoppedAtItsLastChanceWritesNothing) {
  virtualDrives_.setSpeed("0");
  addDrive({"--writes", "CD-R,CD-RW"}, 0);
  const std::string iso = makeIso("STOPPED", "stop.txt");
  Child child = start("cdrecord-dummy", {"dev=0,0,0", "-v", "-multi", "gracetime=2", "-data", iso});
  // The tool always says it. The stop comes a little later, as from a busy server that
  // reads the line late; the grace time leaves room for far more than that.
  while (!contains(readFile(child.outPath), "Last chance to quit")) ::usleep(1000);
  ::usleep(100000);
  ::kill(child.pid, SIGTERM);
  const Result stopped = child.wait();
  virtualDrives_.setSpeed("1000");
  EXPECT_EQ(stopped.code, 1000 + SIGTERM) << stopped.out;
  EXPECT_TRUE(progressLines(stopped.out).empty()) << stopped.out;
  EXPECT_EQ(status(), "0 closed CD-R blank 0\n");
  EXPECT_FALSE(fs::exists(drives_ + "/0/medium.img"));
}

// Both ways of feeding a data track: on the fly from standard input with an announced
// size (and the padding the server adds to small sessions), and from an image file.
TEST_F(VdriveWriteTest, WritesAnIsoFromStandardInputAndFromAFile) {
  std::string iso = makeIso("VIRTUAL", "hello.txt");
  std::string bytes = readFile(iso);
  ASSERT_EQ(bytes.size() % 2048, 0u);
  long sectors = static_cast<long>(bytes.size() / 2048);
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> args;
    long padSectors;
    int speed;  // asked for, or the drive's highest
  } cases[] = {
      {"stdin",
       iso,
       {"dev=0,0,0", "-v", "gracetime=2", "speed=16", "driveropts=burnfree",
        "tsize=" + std::to_string(sectors) + "s", "-waiti", "padsize=212s", "-data", "-"},
       212,
       16},
      {"file", "/dev/null", {"dev=ATAPI:0,0,0", "-v", "-pad", "speed=99", "-data", iso}, 15, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    virtualDrives_.removeDrives();
    addDrive({"--writes", "CD-R,CD-RW"}, 0);
    Result write = cdrecordFrom(c.input, c.args);
    ASSERT_EQ(write.code, 0) << write.out;

    // The lines the server's parser reads, in their order.
    int total = 0, current = 0, remaining = 0;
    size_t blocks = write.out.find("Blocks total:");
    ASSERT_NE(blocks, std::string::npos) << write.out;
    ASSERT_EQ(std::sscanf(write.out.c_str() + blocks,
                          "Blocks total: %d Blocks current: %d Blocks remaining: %d", &total,
                          &current, &remaining),
              3);
    EXPECT_EQ(total, current);  // a blank disc
    EXPECT_EQ(remaining, current - sectors - c.padSectors);
    size_t starting = write.out.find("\nStarting to write CD/DVD at speed ");
    ASSERT_NE(starting, std::string::npos) << write.out;
    std::string startLine = lines(write.out.substr(starting + 1)).at(0);
    EXPECT_TRUE(contains(startLine, "single session")) << startLine;
    int speed = 0;
    ASSERT_EQ(std::sscanf(startLine.c_str(), "Starting to write CD/DVD at speed %d", &speed), 1);
    EXPECT_EQ(speed, c.speed);
    EXPECT_LT(write.out.find("Last chance to quit"), write.out.find("Track 01:    0 of"));
    std::vector<std::string> progress = progressLines(write.out);
    ASSERT_FALSE(progress.empty()) << write.out;
    int track = 0, done = -1, size = -2, fifo = -1;
    ASSERT_EQ(std::sscanf(progress.back().c_str(), "Track %d: %d of %d MB written (fifo %d", &track,
                          &done, &size, &fifo),
              4)
        << progress.back();
    EXPECT_EQ(track, 1);
    EXPECT_EQ(done, size);
    EXPECT_GE(size, 2);
    EXPECT_LT(write.out.find(" MB written"), write.out.find("\nFixating...\n"));
    EXPECT_LT(write.out.find("\nFixating...\n"), write.out.find("\nFixating time:"));
    EXPECT_TRUE(
        contains(write.out, c.padSectors == 212 ? "BURN-Free is ON." : "BURN-Free is OFF."));

    // The disc holds the image, then zeros, and the real reader takes it as ISO 9660.
    std::string medium = readFile(drives_ + "/0/medium.img");
    ASSERT_EQ(medium.size(), static_cast<size_t>(sectors + c.padSectors) * 2048);
    EXPECT_TRUE(medium.compare(0, bytes.size(), bytes) == 0);
    EXPECT_EQ(medium.find_first_not_of('\0', bytes.size()), std::string::npos);
    EXPECT_TRUE(contains(isoinfo("-d"), "Volume id: VIRTUAL\n"));
    EXPECT_TRUE(contains(isoinfo("-l -R"), "hello.txt"));

    // Without -multi the disc is closed: its one session is listed, nothing is appended.
    EXPECT_EQ(status(), "0 closed CD-R written " + std::to_string(sectors + c.padSectors) + "\n");
    Result toc = cdrecord({"dev=0,0,0", "-toc"});
    EXPECT_TRUE(contains(toc.out, "first: 1 last 1\n")) << toc.out;
    Result msinfo = cdrecord({"dev=0,0,0", "-msinfo"});
    EXPECT_EQ(msinfo.code, 255);
    EXPECT_TRUE(contains(msinfo.out, "Cannot read first writable address")) << msinfo.out;
    Result again = cdrecord({"dev=0,0,0", "-data", iso});
    EXPECT_EQ(again.code, 255);
    EXPECT_TRUE(contains(again.out, "Cannot read first writable address")) << again.out;
    EXPECT_EQ(readFile(drives_ + "/0/medium.img"), medium);
  }
}

// A second session made by the real image maker against the first one, appended where
// -msinfo said, leaves both sessions' files readable through the last one.
TEST_F(VdriveWriteTest, MultisessionAppendsWhereMsinfoSays) {
  addDrive({}, 0);
  std::string first = makeIso("FIRST", "one.txt");
  Result write = cdrecord({"dev=0,0,0", "gracetime=0", "-multi", "-data", first});
  ASSERT_EQ(write.code, 0) << write.out;
  EXPECT_TRUE(contains(write.out, "in real TAO mode for multi session.")) << write.out;
  long firstSectors = static_cast<long>(fs::file_size(first) / 2048);
  Result msinfo = cdrecord({"dev=0,0,0", "-msinfo"});
  ASSERT_EQ(msinfo.code, 0) << msinfo.out;
  long firstNext = firstSectors + 11400;
  EXPECT_EQ(msinfo.out, "0," + std::to_string(firstNext) + "\n");

  std::string second =
      makeIso("SECOND", "two.txt", "-C " + lines(msinfo.out).at(0) + " -M " + first);
  long secondSectors = static_cast<long>(fs::file_size(second) / 2048);
  write = cdrecordFrom(second, {"dev=0,0,0", "-v", "gracetime=0", "-multi",
                                "tsize=" + std::to_string(secondSectors) + "s", "-"});
  ASSERT_EQ(write.code, 0) << write.out;
  EXPECT_TRUE(contains(write.out, "Starting new track at sector: " + std::to_string(firstNext)))
      << write.out;
  int total = 0, current = 0, remaining = 0;
  size_t blocks = write.out.find("Blocks total:");
  ASSERT_NE(blocks, std::string::npos);
  ASSERT_EQ(std::sscanf(write.out.c_str() + blocks,
                        "Blocks total: %d Blocks current: %d Blocks remaining: %d", &total,
                        &current, &remaining),
            3);
  EXPECT_EQ(total - current, firstNext);  // not the first session any more

  std::string medium = readFile(drives_ + "/0/medium.img");
  ASSERT_EQ(medium.size(), static_cast<size_t>(firstNext + secondSectors) * 2048);
  EXPECT_TRUE(medium.compare(0, fs::file_size(first), readFile(first)) == 0);
  EXPECT_TRUE(medium.compare(static_cast<size_t>(firstNext) * 2048, std::string::npos,
                             readFile(second)) == 0);
  std::string listing =
      shell("isoinfo -l -R -T " + std::to_string(firstNext) + " -i " + drives_ + "/0/medium.img");
  EXPECT_TRUE(contains(listing, "one.txt") && contains(listing, "two.txt")) << listing;

  long secondEnd = firstNext + secondSectors;
  msinfo = cdrecord({"dev=0,0,0", "-msinfo"});
  EXPECT_EQ(msinfo.out, std::to_string(firstNext) + "," + std::to_string(secondEnd + 6900) + "\n");
  Result toc = cdrecord({"dev=0,0,0", "-toc"});
  ASSERT_EQ(toc.code, 0) << toc.out;
  std::vector<long> starts;
  for (const std::string& line : lines(toc.out)) {
    int number = 0;
    long lba = -1;
    if (std::sscanf(line.c_str(), "track: %d lba: %ld", &number, &lba) == 2) starts.push_back(lba);
    if (std::sscanf(line.c_str(), "track:lout lba: %ld", &lba) == 1) starts.push_back(lba);
  }
  EXPECT_EQ(starts, (std::vector<long>{0, firstNext, secondEnd})) << toc.out;
}

// -dummy goes through every step with the laser off: the same lines, nothing recorded.
TEST_F(VdriveWriteTest, DummyWriteRecordsNothing) {
  addDrive({}, 0);
  std::string iso = makeIso("DUMMY", "x.txt");
  Result write = cdrecord({"dev=0,0,0", "-dummy", "-multi", "-data", iso});
  ASSERT_EQ(write.code, 0) << write.out;
  EXPECT_TRUE(contains(write.out, "in dummy TAO mode")) << write.out;
  EXPECT_FALSE(progressLines(write.out).empty());
  EXPECT_TRUE(contains(write.out, "\nFixating time:"));
  EXPECT_EQ(status(), "0 closed CD-R blank 0\n");
  EXPECT_FALSE(fs::exists(drives_ + "/0/medium.img"));
  for (const auto& entry : fs::directory_iterator(drives_ + "/0")) {
    EXPECT_FALSE(contains(entry.path().filename().string(), ".new.")) << entry.path();
  }
}

// Three WAV files of 1, 2 and 3.5 seconds become an audio disc in one run: 75 sectors of
// 2352 bytes a second, the last sector of a track filled with silence.
TEST_F(VdriveWriteTest, AudioDiscOfThreeTracks) {
  addDrive({}, 0);
  std::vector<std::string> wavs;
  for (const char* seconds : {"1", "2", "3.5"}) {
    std::string wav = root_ + "/t" + std::to_string(wavs.size() + 1) + ".wav";
    int code = -1;
    shell("sox -n -r 44100 -c 2 -b 16 " + wav + " synth " + seconds + " sine 440 2>&1", &code);
    ASSERT_EQ(code, 0) << wav;
    wavs.push_back(wav);
  }
  // The samples as the disc keeps them: everything after the 44-byte header sox writes.
  std::vector<std::string> samples;
  for (const std::string& wav : wavs) samples.push_back(readFile(wav).substr(44));
  ASSERT_EQ(samples[0].size(), 176400u);

  // .wav names imply -audio; the rest of the usual audio options are taken.
  Result write = cdrecord(
      {"dev=0,0,0", "-dao", "-text", "-useinfo", "-pad", "gracetime=0", wavs[0], wavs[1], wavs[2]});
  ASSERT_EQ(write.code, 0) << write.out;
  EXPECT_TRUE(contains(write.out, "Track 01: audio    0 MB (00:01.00) no preemp pad\n"));
  EXPECT_TRUE(contains(write.out, "Track 03: audio    0 MB (00:03.50) no preemp pad\n"));
  EXPECT_TRUE(contains(write.out, " in real SAO mode for single session.")) << write.out;
  EXPECT_TRUE(contains(write.out,
                       "Track 02: Total bytes read/written: 352800/352800 (150 "
                       "sectors).\n"));
  std::vector<std::string> progress = progressLines(write.out);
  ASSERT_FALSE(progress.empty()) << write.out;
  EXPECT_EQ(progress.back().rfind("Track 03:", 0), 0u) << progress.back();

  Result toc = cdrecord({"dev=0,0,0", "-toc"});
  ASSERT_EQ(toc.code, 0) << toc.out;
  EXPECT_TRUE(
      contains(toc.out,
               "first: 1 last 3\n"
               "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 0 mode: 0\n"
               "track:   2 lba:        75 (      300) 00:03:00 adr: 1 control: 0 mode: 0\n"
               "track:   3 lba:       225 (      900) 00:05:00 adr: 1 control: 0 mode: 0\n"
               "track:lout lba:       488 (     1952) 00:08:38 adr: 1 control: 0 mode: -1\n"))
      << toc.out;

  long sectors[] = {75, 150, 263};
  for (size_t i = 0; i < 3; ++i) {
    std::string kept = readFile(drives_ + "/0/track0" + std::to_string(i + 1) + ".cdda");
    ASSERT_EQ(kept.size(), static_cast<size_t>(sectors[i] * 2352)) << i;
    EXPECT_EQ(kept.substr(0, samples[i].size()), samples[i]) << i;
    EXPECT_EQ(kept.find_first_not_of('\0', samples[i].size()), std::string::npos) << i;
  }
  EXPECT_EQ(status(), "0 closed CD-R written 488\n");

  // Taken out, the disc keeps its tracks beside its image, and the drive holds none.
  EXPECT_EQ(vdrive({"eject", "0"}).out, drives_ + "/0/discs/001.iso\n");
  for (size_t i = 0; i < 3; ++i) {
    std::string name = "0" + std::to_string(i + 1) + ".cdda";
    EXPECT_EQ(fs::file_size(drives_ + "/0/discs/001-" + name),
              static_cast<uintmax_t>(sectors[i] * 2352));
    EXPECT_FALSE(fs::exists(drives_ + "/0/track" + name));
  }
}

// A data track written after an audio track lies in the image at its sector address, as
// every reader of the image (and the copier) looks for it there; the audio sectors before
// it read as zeros.
TEST_F(VdriveWriteTest, ADataTrackAfterAudioLiesAtItsSectorAddress) {
  addDrive({}, 0);
  std::string wav = root_ + "/t.wav";
  int code = -1;
  shell("sox -n -r 44100 -c 2 -b 16 " + wav + " synth 1 sine 440 2>&1", &code);
  ASSERT_EQ(code, 0);
  std::string iso = makeIso("MIXED", "data.txt");
  const std::string bytes = readFile(iso);
  Result write = cdrecord({"dev=0,0,0", "-dao", "gracetime=0", "-audio", wav, "-data", iso});
  ASSERT_EQ(write.code, 0) << write.out;
  const long audioSectors = 75;
  const std::string image = readFile(drives_ + "/0/medium.img");
  ASSERT_GE(image.size(), audioSectors * 2048 + bytes.size());
  EXPECT_EQ(image.substr(audioSectors * 2048, bytes.size()), bytes);
  EXPECT_EQ(image.find_first_not_of('\0'), static_cast<size_t>(audioSectors * 2048 + 2048 * 16));
}

// A disc a writer made, carried into a reader: every track goes with it, the reader's
// own disc goes away, and the writer is left with an open tray and nothing in it.
TEST_F(VdriveWriteTest, AMovedDiscTakesItsTracksToTheOtherDrive) {
  addDrive({}, 0);
  addDrive({"--writes", "none", "--medium", "none"}, 1);
  addDrive({"--writes", "CD-R", "--medium", "none"}, 2);
  std::string wav = root_ + "/t.wav";
  int code = -1;
  shell("sox -n -r 44100 -c 2 -b 16 " + wav + " synth 1 sine 440 2>&1", &code);
  ASSERT_EQ(code, 0);
  std::string iso = makeIso("MIXED", "data.txt");
  Result write = cdrecord({"dev=0,0,0", "-dao", "gracetime=0", "-audio", wav, "-data", iso});
  ASSERT_EQ(write.code, 0) << write.out;
  // The table of contents without the lines about the drive that reads it.
  auto tocOf = [&](const std::string& dev) {
    std::string table;
    for (const std::string& line : lines(cdrecord({"dev=" + dev, "-toc"}).out)) {
      if (line.rfind("first:", 0) == 0 || line.rfind("track:", 0) == 0) table += line + "\n";
    }
    return table;
  };
  const std::string toc = tocOf("0,0,0");
  ASSERT_TRUE(contains(toc, "track:   2 ")) << toc;
  const std::string samples = readFile(drives_ + "/0/track01.cdda");
  const std::string image = readFile(drives_ + "/0/medium.img");
  ASSERT_FALSE(samples.empty());
  ASSERT_FALSE(image.empty());
  // The reader holds an audio disc of two tracks before: its second track must not
  // outlive it under the new disc, whose second track is data.
  ASSERT_EQ(vdrive({"insert", "2", "CD-R"}).code, 0);
  ASSERT_EQ(cdrecord({"dev=0,2,0", "-dao", "gracetime=0", wav, wav}).code, 0);
  ASSERT_EQ(vdrive({"move", "2", "1"}).code, 0);
  ASSERT_TRUE(fs::exists(drives_ + "/1/track02.cdda"));

  Result moved = vdrive({"move", "0", "1"});
  ASSERT_EQ(moved.code, 0) << moved.out;
  std::vector<std::string> now = lines(status());
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0], "0 open none - 0");
  EXPECT_EQ(now[2], "2 open none - 0");
  EXPECT_EQ(now[1].rfind("1 closed CD-R written ", 0), 0u) << now[1];
  EXPECT_EQ(tocOf("0,1,0"), toc);
  EXPECT_EQ(readFile(drives_ + "/1/track01.cdda"), samples);
  EXPECT_EQ(readFile(drives_ + "/1/medium.img"), image);
  EXPECT_FALSE(fs::exists(drives_ + "/1/track02.cdda"));
  EXPECT_FALSE(fs::exists(drives_ + "/0/track01.cdda"));
  EXPECT_FALSE(fs::exists(drives_ + "/0/medium.img"));

  // And back into a writer in place of its blank disc, which leaves no image behind.
  ASSERT_EQ(vdrive({"insert", "2", "CD-R"}).code, 0);
  ASSERT_EQ(vdrive({"move", "1", "2"}).code, 0);
  EXPECT_EQ(tocOf("0,2,0"), toc);
  EXPECT_EQ(readFile(drives_ + "/2/track01.cdda"), samples);

  addDrive({"--writes", "DVD-R", "--medium", "DVD-R"}, 3);
  struct Case {
    std::vector<std::string> args;
    int code;
  } bad[] = {
      {{"move", "1", "0"}, 1},  // drive 1 is empty now
      {{"move", "3", "2"}, 1},  // a CD writer cannot read the DVD
      {{"move", "2", "2"}, 2},  // one drive
      {{"move", "2", "9"}, 1},  // no such drive
      {{"move", "2"}, 2},       // nowhere to put it
  };
  for (const Case& c : bad) {
    Result result = vdrive(c.args);
    EXPECT_EQ(result.code, c.code) << c.args.size() << " " << result.out;
    EXPECT_TRUE(contains(result.out, "vdrive: ")) << result.out;
  }
  EXPECT_EQ(tocOf("0,2,0"), toc);  // refused moves changed nothing
}

// Writes refused before the disc is touched.
TEST_F(VdriveWriteTest, RefusedWritesLeaveTheDiscAlone) {
  addDrive({}, 0);
  // More than a CD-R holds. Only its size counts, so a sparse file saves writing 700 MB.
  const std::string big = root_ + "/big.iso";
  std::ofstream(big).close();
  fs::resize_file(big, 360000ULL * 2048);
  std::string small = makeImage(100 * 2048);
  std::string notWav = root_ + "/noise.wav";
  fs::copy_file(small, notWav);
  struct Case {
    std::vector<std::string> args;
    const char* message;
    bool graceTime;  // the warning comes before the last chance to quit
  } cases[] = {
      {{"dev=0,0,0", "-data", root_ + "/missing.iso"}, "Cannot open", false},
      {{"dev=0,0,0", "gracetime=0", "-data", big}, "may not fit on current disk", true},
      {{"dev=0,0,0", "tsize=12q", "-"}, "Bad value", false},
      {{"dev=0,0,0", "-audio", notWav}, "Inappropriate audio coding", false},
      {{"dev=0,0,0", "gracetime=0", "-data", small},
       "may not fit on current disk",
       true},  // with "full"
  };
  for (const Case& c : cases) {
    if (&c == &cases[4]) {
      ASSERT_EQ(vdrive({"fault", "0", "full"}).code, 0);
    }
    Result result = cdrecord(c.args);
    EXPECT_EQ(result.code, 255) << c.message;
    EXPECT_TRUE(contains(result.out, c.message)) << result.out;
    size_t lastChance = result.out.find("Last chance to quit");
    EXPECT_EQ(lastChance != std::string::npos, c.graceTime) << result.out;
    if (c.graceTime) {
      EXPECT_LT(result.out.find(c.message), lastChance);
    }
    EXPECT_TRUE(progressLines(result.out).empty()) << result.out;
  }
  ASSERT_EQ(vdrive({"clear", "0"}).code, 0);
  EXPECT_EQ(status(), "0 closed CD-R blank 0\n");
  EXPECT_FALSE(fs::exists(drives_ + "/0/medium.img"));
}

TEST_F(VdriveWriteTest, BlankingRewritableDiscs) {
  addDrive({"--writes", "CD-R,CD-RW"}, 0);
  std::string iso = makeIso("ERASE", "x.txt");
  std::string second = makeIso("ERASE2", "y.txt");
  long sectors = static_cast<long>(fs::file_size(iso) / 2048);

  // fast and all empty the disc.
  for (const char* type : {"fast", "all"}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(vdrive({"insert", "0", "CD-RW", "--image", iso}).code, 0);
    Result blank = cdrecord({"dev=0,0,0", "-v", std::string("blank=") + type, "gracetime=0"});
    ASSERT_EQ(blank.code, 0) << blank.out;
    EXPECT_TRUE(contains(blank.out, "in real BLANK mode")) << blank.out;
    EXPECT_TRUE(contains(blank.out, "\nBlanking time:")) << blank.out;
    EXPECT_EQ(status(), "0 closed CD-RW blank 0\n");
    EXPECT_FALSE(fs::exists(drives_ + "/0/medium.img"));
    EXPECT_EQ(cdrecord({"dev=0,0,0", "-msinfo"}).code, 255);
  }

  // session takes back the last session only; the disc takes a new one where it was.
  ASSERT_EQ(cdrecord({"dev=0,0,0", "gracetime=0", "-multi", "-data", iso}).code, 0);
  ASSERT_EQ(cdrecord({"dev=0,0,0", "gracetime=0", "-multi", "-data", second}).code, 0);
  ASSERT_EQ(cdrecord({"dev=0,0,0", "gracetime=0", "blank=session"}).code, 0);
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-msinfo"}).out, "0," + std::to_string(sectors + 11400) + "\n");
  EXPECT_EQ(fs::file_size(drives_ + "/0/medium.img"), static_cast<uintmax_t>(sectors) * 2048);
  EXPECT_TRUE(contains(isoinfo("-d"), "Volume id: ERASE\n"));

  // -dummy blanks nothing; a write-once disc refuses with the drive's sense data.
  ASSERT_EQ(cdrecord({"dev=0,0,0", "gracetime=0", "-dummy", "blank=fast"}).code, 0);
  EXPECT_EQ(status(), "0 closed CD-RW written " + std::to_string(sectors) + "\n");
  ASSERT_EQ(vdrive({"insert", "0", "CD-R", "--image", iso}).code, 0);
  Result refused = cdrecord({"dev=0,0,0", "blank=fast"});
  EXPECT_EQ(refused.code, 255);
  EXPECT_TRUE(contains(refused.out, "Sense Key: 0x5 Illegal Request")) << refused.out;
  EXPECT_TRUE(contains(refused.out, "Cannot blank disk, aborting.")) << refused.out;
  EXPECT_EQ(status(), "0 closed CD-R written " + std::to_string(sectors) + "\n");

  Result help = cdrecord({"blank=help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(contains(help.out, "\tfast\t")) << help.out;
  Result unknown = cdrecord({"dev=0,0,0", "blank=sideways"});
  EXPECT_EQ(unknown.code, 255);
}

// A media error strikes mid-write: the progress stops short, the sense data says why and
// the disc keeps what it had.
TEST_F(VdriveWriteTest, MediaErrorStopsTheWriteMidway) {
  addDrive({}, 0);
  std::string iso = makeIso("BROKEN", "x.txt");
  ASSERT_EQ(vdrive({"fault", "0", "media-error", "50"}).code, 0);
  Result write = cdrecord({"dev=0,0,0", "-v", "-data", iso});
  EXPECT_EQ(write.code, 255) << write.out;
  std::vector<std::string> progress = progressLines(write.out);
  ASSERT_FALSE(progress.empty()) << write.out;
  int track = 0, done = -1, size = -1;
  ASSERT_EQ(
      std::sscanf(progress.back().c_str(), "Track %d: %d of %d MB written", &track, &done, &size),
      3);
  EXPECT_LT(done, size);
  EXPECT_TRUE(contains(write.out, "\nCDB:  2A ")) << write.out;
  EXPECT_TRUE(contains(write.out, "Sense Code: 0x0C Qual 0x00 (write error)")) << write.out;
  EXPECT_FALSE(contains(write.out, "Fixating...")) << write.out;
  EXPECT_EQ(status(), "0 closed CD-R blank 0 faults=media-error:50\n");
  EXPECT_FALSE(fs::exists(drives_ + "/0/medium.img"));
}

// A copy from a reader: "-isosize" with the reader's raw device takes as many sectors as
// the ISO 9660 volume on the reader's disc says, not the length of the disc's image, and
// refuses what holds no volume.
TEST_F(VdriveWriteTest, CopiesAReadersDiscAsLongAsItsVolume) {
  addDrive({}, 0);
  addDrive({"--writes", "none"}, 1);
  std::string iso = makeIso("ORIGINAL", "kept.txt");
  std::string bytes = readFile(iso);
  // Sectors behind the volume (as a disc read past its session has) are not copied.
  std::string disc = root_ + "/disc.img";
  std::ofstream(disc, std::ios::binary) << bytes << std::string(20 * 2048, 'x');
  ASSERT_EQ(vdrive({"insert", "1", "CD-ROM", "--image", disc}).code, 0);

  Result copy = cdrecord({"dev=0,0,0", "-v", "gracetime=0", "-isosize", "/dev/scd1"});
  ASSERT_EQ(copy.code, 0) << copy.out;
  const long sectors = static_cast<long>(bytes.size() / 2048);
  EXPECT_TRUE(contains(copy.out, "(" + std::to_string(sectors) + " sectors).")) << copy.out;
  EXPECT_EQ(readFile(drives_ + "/0/medium.img"), bytes);
  EXPECT_TRUE(contains(isoinfo("-d"), "Volume id: ORIGINAL\n"));

  std::string text = root_ + "/text";
  std::ofstream(text) << std::string(40 * 2048, 't');
  addDrive({"--writes", "none", "--medium", "none"}, 2);
  struct Case {
    const char* device;
    const char* says;
  } refused[] = {
      {"/dev/sr7", "Cannot open '/dev/sr7'"},
      {"/dev/sr2", "No medium found"},
      {text.c_str(), "Cannot get ISO-9660 size"},
  };
  ASSERT_EQ(vdrive({"insert", "0", "CD-R"}).code, 0);
  for (const Case& c : refused) {
    Result result = cdrecord({"dev=0,0,0", "-isosize", c.device});
    EXPECT_EQ(result.code, 255) << c.device;
    EXPECT_TRUE(contains(result.out, c.says)) << result.out;
  }
  EXPECT_EQ(lines(status()).at(0), "0 closed CD-R blank 0");
}

namespace {

// The FIFO figure of every progress update, carriage-return updates included, in order.
std::vector<int> fifoFigures(const std::string& output) {
  std::vector<int> figures;
  std::string text = output;
  std::replace(text.begin(), text.end(), '\r', '\n');
  for (const std::string& line : lines(text)) {
    size_t at = line.find(" MB written (fifo ");
    int fifo = -1;
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, " MB written (fifo %d", &fifo) == 1)
      figures.push_back(fifo);
  }
  return figures;
}

}  // namespace

// An image maker that stalls twice: after its first megabyte, while the tool is still
// filling its FIFO, and again in the middle of the track. The first stall only delays the
// start; the second empties the FIFO and the drive's buffer. A drive with BURN-Free waits
// it out, any other drive underruns; without virtual time (VDRIVE_SPEED 0) the drive
// simply waits.
TEST_F(VdriveWriteTest, StalledInputUnderrunsUnlessBurnFree) {
  const long kMiB = 1 << 20;
  std::string first = makeImage(kMiB);
  std::string second = makeImage(7 * kMiB);
  std::string third = makeImage(2 * kMiB);
  std::string all = readFile(first) + readFile(second) + readFile(third);
  std::string producer =
      "{ cat " + first + "; sleep 0.4; cat " + second + "; sleep 0.6; cat " + third + "; }";
  struct Case {
    const char* name;
    const char* pace;
    const char* options;
    int code;
  } cases[] = {
      {"underrun", "1000", "driveropts=noburnfree", 255},
      {"burnfree", "1000", "driveropts=burnfree", 0},
      {"no time passes", "0", "driveropts=noburnfree", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    virtualDrives_.removeDrives();
    addDrive({}, 0);
    int code = -1;
    std::string out =
        shell(producer + " | VDRIVE_DIR=" + drives_ + " VDRIVE_SPEED=" + c.pace + " " +
                  VDRIVE_BIN_DIR + "/cdrecord-dummy dev=0,0,0 -v gracetime=0 " + c.options +
                  " tsize=" + std::to_string(all.size() / 2048) + "s - 2>&1",
              &code);
    EXPECT_EQ(code, c.code) << out;
    std::vector<int> fifo = fifoFigures(out);
    ASSERT_FALSE(fifo.empty()) << out;
    // Writing starts on a full FIFO, not on the megabyte that came before the first stall.
    EXPECT_EQ(fifo.front(), 100) << out;
    if (c.code != 0) {
      EXPECT_TRUE(contains(out, "Sense Code: 0x0C Qual 0x09 (write error - loss of streaming)"))
          << out;
      EXPECT_TRUE(contains(out, "A write error occured.")) << out;
      EXPECT_FALSE(contains(out, "Fixating...")) << out;
      EXPECT_EQ(status(), "0 closed CD-R blank 0\n");
      continue;
    }
    // The second stall drains the FIFO for all to see, and the disc still gets every byte.
    EXPECT_LE(*std::min_element(fifo.begin(), fifo.end()), 25) << out;
    EXPECT_EQ(contains(out, "BURN-Free was "), std::string(c.pace) != "0") << out;
    EXPECT_TRUE(contains(out, "fifo was ")) << out;
    EXPECT_TRUE(readFile(drives_ + "/0/medium.img") == all);
  }
}

// A drive that never gets ready: every look at it finds it still becoming ready, so
// nothing is read or written, until the fault is cleared.
TEST_F(VdriveWriteTest, NeverReadyDriveStaysBecomingReady) {
  addDrive({}, 0);
  std::string iso = makeIso("NEVER", "x.txt");
  ASSERT_EQ(vdrive({"fault", "0", "never-ready"}).code, 0);
  EXPECT_EQ(status(), "0 closed CD-R blank 0 faults=never-ready\n");
  // As it is, after the tool closed the tray, and on a fresh disc the loader put in.
  for (const std::vector<std::string>& before :
       {std::vector<std::string>{}, {"-load"}, {"-eject", "-load"}}) {
    for (const std::string& step : before) {
      ASSERT_EQ(cdrecord({"dev=0,0,0", step}).code, 0) << step;
    }
    Result inquiry = cdrecord({"-V", "dev=0,0,0", "-inq"});
    ASSERT_EQ(inquiry.code, 0) << inquiry.out;
    EXPECT_TRUE(contains(inquiry.out, "Sense Code: 0x04 Qual 0x01")) << inquiry.out;
    TrayFacts facts = readTrace(inquiry.out);
    EXPECT_TRUE(facts.becomingReady) << inquiry.out;
    EXPECT_FALSE(facts.unitReady);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-toc"}, {"-atip"}, {"-data", iso}}) {
    std::vector<std::string> full = {"dev=0,0,0"};
    full.insert(full.end(), args.begin(), args.end());
    Result result = cdrecord(full);
    EXPECT_EQ(result.code, 255) << args[0];
    EXPECT_TRUE(contains(result.out, "No disk / Wrong disk!")) << result.out;
  }
  EXPECT_FALSE(fs::exists(drives_ + "/0/medium.img"));
  ASSERT_EQ(vdrive({"clear", "0", "never-ready"}).code, 0);
  EXPECT_TRUE(readTrace(cdrecord({"-V", "dev=0,0,0", "-inq"}).out).unitReady);
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-data", iso}).code, 0);
}

// A hung write shows the start of the track and then nothing, for as long as it lives;
// it leaves the disc as it was.
TEST_F(VdriveWriteTest, HungWriteStopsAfterItsFirstProgressLine) {
  addDrive({}, 0);
  std::string iso = makeIso("HUNG", "x.txt");
  ASSERT_EQ(vdrive({"fault", "0", "hang"}).code, 0);
  Child hung = start("cdrecord-dummy", {"dev=0,0,0", "gracetime=0", "-data", iso});
  std::string seen;
  for (int i = 0; i < 1000 && !contains(seen, " MB written"); ++i) {
    ::usleep(10000);
    seen = readFile(hung.outPath);
  }
  ASSERT_TRUE(contains(seen, "Track 01:    0 of ")) << seen;
  ::usleep(300000);
  EXPECT_EQ(readFile(hung.outPath), seen);  // not a byte more
  ::kill(hung.pid, SIGTERM);
  Result killed = hung.wait();
  EXPECT_EQ(killed.code, 1000 + SIGTERM);
  EXPECT_EQ(fifoFigures(killed.out).size(), 1u) << killed.out;
  EXPECT_FALSE(contains(killed.out, "Fixating")) << killed.out;
  EXPECT_EQ(status(), "0 closed CD-R blank 0 faults=hang\n");

  // Hung for a while only, the write then goes on to the end.
  ASSERT_EQ(vdrive({"fault", "0", "hang", "1"}).code, 0);
  Result late = cdrecord({"dev=0,0,0", "gracetime=0", "-data", iso});
  EXPECT_EQ(late.code, 0) << late.out;
  EXPECT_TRUE(contains(late.out, "\nFixating time:")) << late.out;
}

// The image maker's wrapper reads the previous session from the virtual disc: a second
// session made against the drive's bus address and piped into the drive on the fly leaves
// both sessions' files readable through the last one.
TEST_F(VdriveWriteTest, MkisofsWrapperAppendsASessionOnTheFly) {
  addDrive({}, 0);
  std::string first = makeIso("FIRST", "one.txt");
  ASSERT_EQ(cdrecord({"dev=0,0,0", "-multi", "-data", first}).code, 0);
  Result msinfo = cdrecord({"dev=0,0,0", "-msinfo"});
  ASSERT_EQ(msinfo.code, 0) << msinfo.out;
  std::string numbers = lines(msinfo.out).at(0);
  std::string next = numbers.substr(numbers.find(',') + 1);

  std::string tree = root_ + "/second";
  fs::create_directories(tree);
  std::ofstream(tree + "/two.txt") << "the second session\n";
  int code = -1;
  std::string out = shell("export VDRIVE_DIR=" + drives_ + "; " + VDRIVE_BIN_DIR +
                              "/mkisofs -quiet -r -V SECOND -C " + numbers + " -M 0,0,0 " + tree +
                              " | " + VDRIVE_BIN_DIR +
                              "/cdrecord-dummy dev=0,0,0 -multi gracetime=0 driveropts=burnfree "
                              "- 2>&1",
                          &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_TRUE(contains(out, "Starting new track at sector: " + next)) << out;
  std::string listing = shell("isoinfo -l -R -T " + next + " -i " + drives_ + "/0/medium.img");
  EXPECT_TRUE(contains(listing, "one.txt")) << listing;
  EXPECT_TRUE(contains(listing, "two.txt")) << listing;
  EXPECT_TRUE(contains(listing, "big.bin")) << listing;
}

// What the wrapper hands the real tool, seen through echo standing in for it, and what it
// refuses itself.
TEST_F(VdriveWriteTest, MkisofsWrapperNamesTheDiscOfTheDrive) {
  addDrive({}, 0);
  addDrive({}, 1);  // blank
  std::string iso = makeIso("ONE", "one.txt");
  ASSERT_EQ(vdrive({"insert", "0", "CD-R", "--image", iso}).code, 0);
  std::string disc = drives_ + "/0/medium.img";
  ::setenv("VDRIVE_MKISOFS", "/bin/echo", 1);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // echo's line, or a part of the wrapper's complaint
  } cases[] = {
      {{"-C", "0,100", "-M", "0,0,0", "-o", "0,0,0", "."},
       0,
       "-C 0,100 -M " + disc + " -o 0,0,0 .\n"},
      {{"-M", "ATAPI:0,0,0", "."}, 0, "-M " + disc + " .\n"},
      {{"-M", "/dev/scd0", "."}, 0, "-M " + disc + " .\n"},
      {{"-prev-session", "/dev/sr0", "-dev", "0,0,0"},
       0,
       "-prev-session " + disc + " -dev " + disc + "\n"},
      {{"-M", iso, "-M"}, 0, "-M " + iso + " -M\n"},  // a file is the real tool's business
      {{"-M", "0,1,0", "."}, 1, "holds no session"},
      {{"-M", "/dev/sr7", "."}, 1, "no virtual drive /dev/sr7"},
  };
  for (const Case& c : cases) {
    Result result = run("mkisofs", c.args);
    EXPECT_EQ(result.code, c.code) << c.args[1];
    if (c.code == 0) {
      EXPECT_EQ(result.out, c.out);
    } else {
      EXPECT_TRUE(contains(result.out, c.out)) << result.out;
    }
  }
  ::unsetenv("VDRIVE_MKISOFS");

  // The real tool's answers come through as they are, its exit status included. It is
  // started under the name it was called by, which its version text depends on.
  fs::create_directories(root_ + "/real");
  fs::create_symlink("/usr/bin/genisoimage", root_ + "/real/mkisofs");
  int code = -1;
  std::string real = shell(root_ + "/real/mkisofs -version 2>&1", &code);
  Result version = run("mkisofs", {"-version"});
  EXPECT_EQ(version.code, code);
  EXPECT_EQ(version.out, real);
  shell("genisoimage -o /dev/null " + root_ + "/missing 2>/dev/null", &code);
  EXPECT_NE(code, 0);
  EXPECT_EQ(run("mkisofs", {"-o", "/dev/null", root_ + "/missing"}).code, code);
}

namespace {

// The lines wodim prints, as the stand-in's lines are checked against them: its captured
// transcripts, its formats, and the messages it prints in parts.
diduvuvir::testing::ToolForms wodimForms() {
  diduvuvir::testing::ToolForms forms(
      "wodim",
      {"wodim/version.err", "wodim/help.err", "wodim/blank_help.err", "wodim/bad_option.err",
       "wodim/inq_nonexistent.err", "wodim/write_nonexistent.err", "wodim/write_nonexistent.out"});
  forms.addComposite("wodim", {"Track %02d: %4lld", " of %4lld MB", " written", " (fifo %3d%%)",
                               " [buf %3d%%]", " %5.1fx", "."});
  forms.addComposite(
      "wodim", {"Last chance to quit, starting %s write in %4d seconds.", " Operation starts."});
  forms.addComposite(
      "wodim", {"Waiting for reader process to fill input buffer ... ", "input buffer ready."});
  for (const char* track : {"track: %3d ", "track:lout "}) {
    forms.addComposite("wodim",
                       {track, "lba: %9ld (%9ld) %02d:%02d:%02d adr: %X control: %X mode: %d"});
  }
  for (const char* head : {"CDB: ", "Sense Bytes:", "Mode Sense Data", "Inquiry Data   :"}) {
    forms.addRepeated("wodim", head, " %02X");
  }
  forms.addComposite("wodim", {"Device type    : ", "Removable ", "CD-ROM"});
  for (const char* kind : {"Generic mmc CD-RW", "Generic mmc CD-ROM", "Generic mmc2 DVD-ROM",
                           "Generic mmc2 DVD-R/DVD-RW"}) {
    forms.addComposite("wodim", {"Device seems to be: ", kind, "."});
  }
  for (const char* head : {"Writing  time: ", "Fixating time: ", "Blanking time: "}) {
    forms.addComposite("wodim", {head, "%s%4ld.%03lds"});
  }
  forms.addComposite("wodim", {"Driver flags   : ", "MMC-3 ", "SWABAUDIO "});
  forms.addComposite("wodim", {"Driver flags   : ", "MMC-3 ", "SWABAUDIO ", "BURNFREE "});
  return forms;
}

}  // namespace

// Every line the stand-in prints in the inquiry, disc queries, writes and a blank is one
// the installed wodim prints: a captured line or one of its formats, after the "wodim: " its
// messages begin with. The version banner is the stand-in's own, so that a simulated run
// is told apart in the tool log and on the About page.
TEST_F(VdriveWriteTest, EveryLineIsOneTheRealToolPrints) {
  const diduvuvir::testing::ToolForms real = wodimForms();
  addDrive({"--writes", "CD-R,CD-RW"}, 0);
  addDrive({"--writes", "none"}, 1);
  const std::string iso = makeIso("SHAPES", "x.txt");
  ASSERT_EQ(vdrive({"insert", "0", "CD-RW"}).code, 0);
  ASSERT_EQ(vdrive({"insert", "1", "CD-ROM", "--image", iso}).code, 0);
  const std::vector<std::vector<std::string>> runs = {

      {"dev=0,0,0", "-inq"},
      {"dev=0,0,0", "-V", "-inq"},
      {"dev=ATAPI:0,0,0", "-inq"},
      {"dev=/dev/sr0", "-inq"},
      {"dev=0,0,0", "-checkdrive"},
      {"dev=0,0,0", "-atip"},
      {"dev=0,0,0", "-toc"},
      {"dev=0,0,0", "-msinfo"},
      {"dev=0,0,0", "-v", "gracetime=2", "-multi", "-data", iso},
      {"dev=0,0,0", "-V", "-v", "gracetime=2", "-tao", "-data", iso},
      {"dev=0,0,0", "-toc"},
      {"dev=0,0,0", "-msinfo"},
      {"dev=0,1,0", "-toc"},
      {"dev=0,0,0", "-v", "blank=fast", "gracetime=2"},
      {"dev=0,0,0", "-eject"},
      {"dev=0,0,0", "-load"},
  };
  for (const std::vector<std::string>& args : runs) {
    Result result = run("cdrecord-dummy", args, false);
    for (const std::string& line :
         diduvuvir::testing::screenLines(result.out + "\n" + result.err)) {
      if (line.starts_with("Cdrecord-dummy ")) continue;
      std::string message = line;
      if (message.starts_with("wodim: ")) message = message.substr(7);
      EXPECT_TRUE(real.prints(message) || real.prints(line))
          << args.back() << ": not a line of the real tool: \"" << line << "\"";
    }
  }
}
