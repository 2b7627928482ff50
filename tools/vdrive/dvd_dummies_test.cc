// The DVD tools of the virtual drive, run as real child processes on a private
// VDRIVE_DIR with the real image maker (genisoimage) behind growisofs-dummy: what they
// print, what they leave on the disc, and how they refuse.
#include <fcntl.h>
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
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/virtual_drives.h"

// POSIX leaves it to the program to declare this variable. run() reads it to pass the test's own
// environment on to the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kImageTool = "/usr/bin/genisoimage";
constexpr const char* kIsoinfo = "/usr/bin/isoinfo";
// 4700372992 bytes, more than 32 bits hold, hence the LL on the first factor.
constexpr long long kDvdBytes = 2295104LL * 2048;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

// The value after the label of a dvd+rw-mediainfo line (" Disc status:   blank").
std::string field(const std::string& report, const std::string& label) {
  for (const std::string& line : lines(report)) {
    const size_t at = line.find(label);
    // The label has to start in the first or second column, so the same words further along a line
    // do not match. The first matching line wins; with none the result is empty and the caller's
    // comparison fails.
    if (at != std::string::npos && at <= 1) {
      std::string value = line.substr(at + label.size());
      return value.substr(value.find_first_not_of(' '));
    }
  }
  return "";
}

// The code stays -1 when the child could not be started or waited for, which equals no code a test
// expects.
struct Result {
  int code = -1;    // exit status, or 1000 + signal
  std::string out;  // both streams, in the order they were written
};

class DvdToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kImageTool, X_OK) != 0) GTEST_SKIP() << "genisoimage is not installed";
    char pattern[] = "/tmp/vdrive_dvd_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // A link under the real tool's name: the drive answers as the tool it is named.
    fs::create_symlink(std::string(VDRIVE_BIN_DIR) + "/vdrive", root_ + "/dvd+rw-mediainfo");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Runs `tool` (a name in the build directory, or a path) in `cwd` with the drives'
  // directory, no pauses and the image maker in its environment; both streams merged.
  Result run(const std::string& tool, const std::vector<std::string>& args,
             const std::string& cwd = "", std::map<std::string, std::string> extraEnv = {}) {
    return spawn(tool, "", args, cwd, std::move(extraEnv), nullptr);
  }

  // As run, with the standard error apart in `err`, the program started under the name
  // `argv0` when that is not empty (the drive answers as the tool it is called).
  Result spawn(const std::string& tool, const std::string& argv0,
               const std::vector<std::string>& args, const std::string& cwd,
               std::map<std::string, std::string> extraEnv, std::string* err) {
    const std::string program =
        tool.find('/') != std::string::npos ? tool : std::string(VDRIVE_BIN_DIR) + "/" + tool;
    std::vector<char*> argv = {const_cast<char*>(argv0.empty() ? program.c_str() : argv0.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // The drives' variables come with this process's environment.
    std::map<std::string, std::string> vars = {{"GENISOIMAGE", kImageTool}};
    for (auto& [name, value] : extraEnv) vars[name] = value;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (vars.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
    }
    for (auto& [name, value] : vars) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string outPath = root_ + "/out." + std::to_string(counter_++);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const std::string errPath = outPath + ".err";
    if (err == nullptr) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << program;
    Result result;
    int status = 0;
    if (rc == 0 && ::waitpid(pid, &status, 0) == pid) {
      result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    result.out = readFile(outPath);
    if (err != nullptr) *err = readFile(errPath);
    return result;
  }

  Result vdrive(const std::vector<std::string>& args) { return run("vdrive", args); }
  Result mediainfo(const std::string& device = "/dev/sr0") {
    return run(root_ + "/dvd+rw-mediainfo", {device});
  }
  // growisofs-dummy in `dir` with the options the server gives it.
  Result growisofs(const std::string& mode, const std::string& dir,
                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {mode, "/dev/sr0", "-use-the-force-luke=notray"};
    // Extra options go between the tool's own and those meant for the image maker. The final "."
    // is the tree to record, which works because the tool is started in `dir`.
    args.insert(args.end(), extra.begin(), extra.end());
    for (const char* option : {"-gui", "-verbose", "-rational-rock", "-joliet", "."})
      args.push_back(option);
    return run("growisofs-dummy", args, dir);
  }

  void addDvdWriter(const std::string& medium) {
    Result added = vdrive({"add", "--writes", "DVD-R,DVD-RW,DVD+R,DVD+RW", "--medium", medium});
    ASSERT_EQ(added.code, 0) << added.out;
  }
  // A writer of DVDs and BDs, as BD writers are.
  void addBdWriter(const std::string& medium) {
    Result added =
        vdrive({"add", "--writes", "DVD-R,DVD-RW,DVD+R,DVD+RW,BD-R,BD-RE", "--medium", medium});
    ASSERT_EQ(added.code, 0) << added.out;
  }
  void insert(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"insert", "0"};
    all.insert(all.end(), args.begin(), args.end());
    Result inserted = vdrive(all);
    ASSERT_EQ(inserted.code, 0) << inserted.out;
  }
  std::string status() { return vdrive({"status"}).out; }
  std::string disc() const { return drives_.discFile(0); }

  // A directory with one small file and one of `megabytes`, so the image maker reports
  // its progress.
  std::string tree(const std::string& name, int megabytes) {
    const std::string dir = root_ + "/" + name;
    fs::create_directories(dir);
    writeFile(dir + "/" + name + ".txt", "the " + name + " session\n");
    std::string data(static_cast<size_t>(megabytes) << 20, '\0');
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
    writeFile(dir + "/" + name + ".bin", data);
    return dir;
  }

  // The files isoinfo lists in the file tree that starts at sector `session`.
  std::string files(long session = 0) {
    const std::string listing = root_ + "/listing";
    // With -f isoinfo prints one full path a line, and with -R it takes the Rock Ridge names, so
    // the expected lists hold the lower-case names that tree() made.
    std::vector<std::string> args = {"-i", disc(), "-f", "-R"};
    // Without -T isoinfo starts from the volume descriptors at the beginning of the image, which
    // is what session 0 means.
    if (session > 0) args.insert(args.end(), {"-T", std::to_string(session)});
    Result listed = run(kIsoinfo, args);
    EXPECT_EQ(listed.code, 0) << listed.out;
    return listed.out;
  }

  std::string root_;
  diduvuvir::testing::VirtualDrives drives_;
  int counter_ = 0;
};

TEST_F(DvdToolsTest, DvdPlusRWIsFormattedWrittenAndGrownInPlace) {
  addDvdWriter("DVD+RW");
  Result before = mediainfo();
  ASSERT_EQ(before.code, 0) << before.out;
  EXPECT_EQ(field(before.out, "Mounted Media:"), "1Ah, DVD+RW");
  EXPECT_EQ(field(before.out, "Disc status:"), "blank");
  EXPECT_EQ(field(before.out, "Free Blocks:"), "2295104*2KB");

  // The progress rewrites itself with backspaces, one update a percent.
  Result format = run("dvd+rw-format-dummy", {"/dev/sr0"});
  ASSERT_EQ(format.code, 0) << format.out;
  EXPECT_TRUE(contains(format.out, "* 4.7GB DVD+RW media detected.\n"));
  EXPECT_TRUE(contains(format.out, "* formatting 0.0%\b\b\b\b1.0%")) << format.out;
  EXPECT_TRUE(contains(format.out, "99.0%\b\b\b\b\b100.0%\n"));
  EXPECT_EQ(field(mediainfo().out, "Disc status:"), "complete");

  Result first = growisofs("-Z", tree("one", 3));
  ASSERT_EQ(first.code, 0) << first.out;
  std::vector<std::string> out = lines(first.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].rfind(std::string("Executing '") + kImageTool + " -gui -verbose", 0), 0u)
      << out[0];
  EXPECT_TRUE(contains(out[0], "| builtin_dd of=/dev/sr0 obs=32k seek=0'"));
  EXPECT_TRUE(contains(first.out, "/dev/sr0: \"Current Write Speed\" is 16.0x1352KBps.\n"));
  // The image maker's own lines come through: its percentages and its size.
  EXPECT_TRUE(contains(first.out, "% done, estimate finish"));
  EXPECT_TRUE(contains(first.out, " extents written ("));
  EXPECT_TRUE(contains(first.out, "/dev/sr0: writing lead-out\n"));
  // notray: the tray stays where it is.
  EXPECT_FALSE(contains(first.out, "reloading tray"));
  EXPECT_EQ(files(), "/one.bin\n/one.txt\n");

  // A further session: after the old data, its file tree copied to the disc's start.
  Result second = growisofs("-M", tree("two", 1));
  ASSERT_EQ(second.code, 0) << second.out;
  long last = -1, next = -1;
  const size_t at = second.out.find(" -C ");
  ASSERT_NE(at, std::string::npos) << second.out;
  ASSERT_EQ(std::sscanf(second.out.c_str() + at, " -C %ld,%ld", &last, &next), 2);
  EXPECT_EQ(last, 16);
  EXPECT_EQ(next % 16, 0);
  EXPECT_TRUE(contains(second.out, " -M /dev/fd/3 "));
  EXPECT_TRUE(contains(second.out, "seek=" + std::to_string(next / 16) + "'"));
  EXPECT_EQ(files(), "/one.bin\n/one.txt\n/two.bin\n/two.txt\n");
  Result after = mediainfo();
  EXPECT_EQ(field(after.out, "Disc status:"), "complete");
  EXPECT_EQ(field(after.out, "Number of Sessions:"), "1");
}

TEST_F(DvdToolsTest, DvdPlusRSessionsFollowOneAnother) {
  addDvdWriter("DVD+R");
  ASSERT_EQ(growisofs("-Z", tree("one", 1)).code, 0);
  Result appendable = mediainfo();
  EXPECT_EQ(field(appendable.out, "Mounted Media:"), "1Bh, DVD+R");
  EXPECT_EQ(field(appendable.out, "Disc status:"), "appendable");
  const std::string nwa = field(appendable.out, "Next Writable Address:");
  const long next = std::stol(nwa);
  EXPECT_EQ(nwa, std::to_string(next) + "*2KB");

  Result second = growisofs("-M", tree("two", 1));
  ASSERT_EQ(second.code, 0) << second.out;
  // The image maker learns where the last session starts and where this one goes.
  EXPECT_TRUE(contains(second.out, " -C 0," + std::to_string(next) + " -M /dev/fd/3 "))
      << second.out;
  EXPECT_TRUE(contains(second.out, "/dev/sr0: closing track\n/dev/sr0: closing session\n"));
  EXPECT_EQ(files(next), "/one.bin\n/one.txt\n/two.bin\n/two.txt\n");
  // The first session is still there as it was.
  EXPECT_EQ(files(), "/one.bin\n/one.txt\n");

  Result two = mediainfo();
  EXPECT_EQ(field(two.out, "Disc status:"), "appendable");
  EXPECT_EQ(field(two.out, "Number of Sessions:"), "3");
  EXPECT_TRUE(contains(two.out,
                       "READ TRACK INFORMATION[#2]:\n Track State:           complete\n"
                       " Track Start Address:   " +
                           std::to_string(next) + "*2KB\n"));

  // -dvd-compat closes the disc; nothing more can be appended then.
  ASSERT_EQ(growisofs("-M", tree("three", 1), {"-dvd-compat"}).code, 0);
  EXPECT_EQ(field(mediainfo().out, "Disc status:"), "complete");
  Result closed = growisofs("-M", tree("four", 1));
  EXPECT_EQ(closed.code, 128 + EMEDIUMTYPE);
  EXPECT_EQ(closed.out.substr(closed.out.find(":-(")), ":-( media is not appendable\n");
}

TEST_F(DvdToolsTest, ImagesAreCopiedAndZerosBlankARewritableDisc) {
  addDvdWriter("DVD-R");
  const std::string image = root_ + "/image.iso";
  ASSERT_EQ(run(kImageTool, {"-quiet", "-R", "-o", image, tree("one", 2)}).code, 0);
  const long long size = static_cast<long long>(fs::file_size(image));

  Result written = run("growisofs-dummy", {"-Z", "/dev/sr0=" + image});
  ASSERT_EQ(written.code, 0) << written.out;
  EXPECT_TRUE(contains(written.out,
                       "Executing 'builtin_dd if=" + image + " of=/dev/sr0 obs=32k seek=0'\n"));
  // Byte counters as "done/total", the last one at the image's size.
  long long done = -1, total = -1, last = -1;
  for (const std::string& line : lines(written.out)) {
    if (std::sscanf(line.c_str(), "%lld/%lld", &done, &total) == 2) {
      EXPECT_EQ(total, size);
      EXPECT_GT(done, last);
      last = done;
    }
  }
  EXPECT_EQ(last, size);
  EXPECT_TRUE(contains(written.out, "/dev/sr0: reloading tray\n"));
  EXPECT_EQ(readFile(disc()), readFile(image));

  // Zeros to the end of a DVD-RW: the drive refuses the first sector past it, and the
  // disc is blank again.
  insert({"DVD-RW", "--image", image});
  Result zeros = run("growisofs-dummy", {"-Z", "/dev/sr0=/dev/zero", "-use-the-force-luke"});
  EXPECT_EQ(zeros.code, ENOSPC) << zeros.out;
  EXPECT_TRUE(contains(
      zeros.out, " " + std::to_string(kDvdBytes) + "/" + std::to_string(kDvdBytes) + " (100.0%)"));
  EXPECT_TRUE(contains(zeros.out,
                       ":-[ WRITE@LBA=230540h failed with SK=5h/ASC=21h/ACQ=00h]: No space left "
                       "on device\n"))
      << zeros.out;
  EXPECT_EQ(status(), "0 closed DVD-RW blank 0\n");
  EXPECT_FALSE(fs::exists(disc()));
}

TEST_F(DvdToolsTest, RefusalsLeaveTheDiscAlone) {
  addDvdWriter("DVD+R");
  const std::string image = root_ + "/image.iso";
  const std::string dir = tree("one", 1);
  ASSERT_EQ(run(kImageTool, {"-quiet", "-o", image, dir}).code, 0);
  const long long imageSectors = static_cast<long long>(fs::file_size(image)) / 2048;

  struct Case {
    std::vector<std::string> setup;  // a vdrive command before the run
    std::vector<std::string> args;
    int code;
    std::string line;
  } cases[] = {
      {{},
       {"-Z", "/dev/sr3", "-R", "."},
       128 + ENOENT,
       ":-( unable to open64(\"/dev/sr3\",O_RDONLY): No such file or directory"},
      {{"fault", "0", "never-ready"},
       {"-Z", "/dev/sr0", "-R", "."},
       128 + EBUSY,
       ":-( unable to open64(\"/dev/sr0\",O_RDONLY): Device or resource busy"},
      {{},
       {"-Z", "/dev/sr3=" + image},
       128 + ENOENT,
       ":-( \"/dev/sr3=" + image + "\": unexpected errno:No such file or directory"},
      // Without a disc the drive's profile is 0.
      {{"fault", "0", "no-medium"},
       {"-Z", "/dev/sr0", "-R", "."},
       128 + EMEDIUMTYPE,
       ":-( /dev/sr0: media is not recognized as recordable DVD: 0\n"},
      {{"insert", "0", "CD-R"},
       {"-Z", "/dev/sr0", "-R", "."},
       128 + EMEDIUMTYPE,
       ":-( /dev/sr0: media is not recognized as recordable DVD: 9\n"},
      {{"insert", "0", "DVD+R", "--image", image},
       {"-Z", "/dev/sr0", "-R", "."},
       128 + EMEDIUMTYPE,
       ":-( media is not appendable\n"},
      {{},
       {"-M", "/dev/sr0", "-R", "."},
       128 + EINVAL,
       ":-( unable to pread64(2) primary volume descriptor: Input/output error\n"
       "    you most likely want to use -Z option.\n"},
      {{"insert", "0", "DVD+R", "--capacity", "100"},
       {"-Z", "/dev/sr0=" + image},
       128 + ENOSPC,
       ":-( /dev/sr0: 100 blocks are free, " + std::to_string(imageSectors) + " to be written!\n"},
      {{"insert", "0", "DVD+R", "--capacity", "100"},
       {"-overburn", "-Z", "/dev/sr0=" + image},
       ENOSPC,
       " to be written!\n:-! ignoring...\n"},
      {{"insert", "0", "DVD+R", "--capacity", "100"},
       {"-overburn", "-Z", "/dev/sr0=" + image},
       ENOSPC,
       ":-[ WRITE@LBA=64h failed with SK=5h/ASC=21h/ACQ=00h]: No space left on device\n"},
      {{"fault", "0", "media-error", "50"},
       {"-Z", "/dev/sr0=" + image},
       EIO,
       " failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error\n"},
      {{"fault", "0", "media-error", "50"},
       {"-Z", "/dev/sr0", "-R", "."},
       EIO,
       " failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error\n"},
      {{},
       {"-Z", "/dev/sr0", "-o", "x.iso", "."},
       128 + EINVAL,
       "growisofs-dummy: -o[utput] option is not permitted.\n"},
      {{},
       {"-Z", "/dev/sr0", "-speed=0", "-R", "."},
       128 + EINVAL,
       "-speed=0.0: insane speed factor.\n"},
      {{},
       {"-Z", "/dev/sr0"},
       128 + EINVAL,
       "growisofs-dummy: no genisoimage options specified, aborting...\n"},
      {{},
       {"-Z", "/dev/sr0=" + image, "-R"},
       128 + EINVAL,
       "growisofs-dummy: no genisoimage options are permitted with =, aborting...\n"},
      {{},
       {"-R", "."},
       128 + EINVAL,
       "growisofs-dummy: previous \"session\" device is not specified, do use -M or -Z "
       "option\n"},
      {{}, {"-Z", "/dev/sr0", "-no-such-option", "."}, 1, " has failed: "},
  };
  for (const Case& c : cases) {
    insert({"DVD+R"});
    vdrive({"clear", "0"});
    if (!c.setup.empty()) {
      ASSERT_EQ(vdrive(c.setup).code, 0) << c.setup[0];
    }
    const std::string before = status();
    Result refused = run("growisofs-dummy", c.args, dir);
    EXPECT_EQ(refused.code, c.code) << c.line << "\n" << refused.out;
    EXPECT_TRUE(contains(refused.out, c.line)) << refused.out;
    EXPECT_EQ(status(), before) << c.line;
  }
}

TEST_F(DvdToolsTest, DryRunSpeedAndVideo) {
  addDvdWriter("DVD-RW");
  const std::string dir = tree("one", 1);
  // The whole run, with all its lines, and nothing on the disc.
  Result dry = run("growisofs-dummy", {"-dry-run", "-Z", "/dev/sr0", "-speed=4", "-R", "."}, dir);
  ASSERT_EQ(dry.code, 0) << dry.out;
  EXPECT_TRUE(contains(dry.out, "\"Current Write Speed\" is 4.0x1352KBps."));
  EXPECT_TRUE(contains(dry.out, " extents written ("));
  EXPECT_TRUE(contains(dry.out, "/dev/sr0: closing session\n/dev/sr0: reloading tray\n"));
  EXPECT_EQ(status(), "0 closed DVD-RW blank 0\n");

  // -dvd-video goes to the image maker, which wants a real DVD-Video layout; without one
  // it fails, and so does the write.
  fs::create_directories(dir + "/VIDEO_TS");
  Result video = run("growisofs-dummy", {"-Z", "/dev/sr0", "-dvd-video", "-R", "."}, dir);
  EXPECT_EQ(video.code, 1) << video.out;
  EXPECT_TRUE(contains(lines(video.out).at(0), " -dvd-video -R . | builtin_dd"));
  EXPECT_TRUE(contains(video.out, "Unable to make a DVD-Video image"));
  EXPECT_TRUE(contains(video.out, std::string(":-( ") + kImageTool + " has failed: "));
  EXPECT_EQ(status(), "0 closed DVD-RW blank 0\n");

  // A written disc is overwritten only by a user at a terminal, after a moment to think it
  // over, or when "tty" (or the plain force option) says so.
  ASSERT_EQ(run("growisofs-dummy", {"-Z", "/dev/sr0", "-R", "."}, dir).code, 0);
  Result again = run("growisofs-dummy", {"-Z", "/dev/sr0", "-R", "."}, dir);
  EXPECT_EQ(again.code, 128 + EBUSY);
  EXPECT_EQ(again.out, "FATAL: /dev/sr0 already carries isofs!\n");
  Result tty =
      run("growisofs-dummy", {"-Z", "/dev/sr0", "-use-the-force-luke=notray,tty", "-R", "."}, dir);
  ASSERT_EQ(tty.code, 0);
  EXPECT_FALSE(contains(tty.out, "WARNING"));
}

TEST_F(DvdToolsTest, FormattingDvdRW) {
  addDvdWriter("DVD-RW");
  EXPECT_EQ(field(mediainfo().out, "Mounted Media:"), "14h, DVD-RW Sequential");
  Result format = run("dvd+rw-format-dummy", {"/dev/sr0"});
  ASSERT_EQ(format.code, 0) << format.out;
  EXPECT_TRUE(contains(format.out, "* 4.7GB DVD-RW media in Sequential mode detected.\n"));
  EXPECT_EQ(field(mediainfo().out, "Mounted Media:"), "13h, DVD-RW Restricted Overwrite");

  // A formatted disc is formatted again only when forced.
  Result again = run("dvd+rw-format-dummy", {"/dev/sr0"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(contains(again.out, "- media is already formatted, lead-out is currently at\n"));
  EXPECT_TRUE(contains(again.out, "  -force     to enforce new format"));
  ASSERT_EQ(growisofs("-Z", tree("one", 1)).code, 0);
  ASSERT_EQ(run("dvd+rw-format-dummy", {"-force", "/dev/sr0"}).code, 0);
  EXPECT_EQ(status(), "0 closed DVD-RW blank 0\n");

  // -blank makes it a sequential disc again.
  Result blank = run("dvd+rw-format-dummy", {"-blank", "/dev/sr0"});
  ASSERT_EQ(blank.code, 0) << blank.out;
  EXPECT_TRUE(contains(blank.out, "* blanking 0.0%\b\b\b\b1.0%"));
  EXPECT_EQ(field(mediainfo().out, "Mounted Media:"), "14h, DVD-RW Sequential");

  struct Case {
    std::string medium;
    std::vector<std::string> args;
    int code;
    std::string line;
  } refused[] = {
      {"DVD+R",
       {"/dev/sr0"},
       1,
       ":-( mounted media doesn't appear to be DVD\u00b1RW, DVD-RAM or Blu-ray\n"},
      {"DVD+RW", {"-blank", "/dev/sr0"}, 1, "- illegal command-line option for this media.\n"},
      // The real tool ends these two with 0.
      {"DVD+RW", {"/dev/sr4"}, 0, ":-( unable to open(\"/dev/sr4\"): No such file or directory\n"},
      {"DVD+RW",
       {"-frobnicate", "/dev/sr0"},
       0,
       "-RAM format utility by <vdrive@localhost>, version 7.1.\n- usage: "},
  };
  for (const Case& c : refused) {
    insert({c.medium});
    Result result = run("dvd+rw-format-dummy", c.args);
    EXPECT_EQ(result.code, c.code) << c.line;
    EXPECT_TRUE(contains(result.out, c.line)) << result.out;
  }
}

TEST_F(DvdToolsTest, MediainfoOfEveryKindOfDisc) {
  addDvdWriter("DVD-R");
  Result blank = mediainfo();
  ASSERT_EQ(blank.code, 0);
  std::vector<std::string> out = lines(blank.out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], "INQUIRY:                [VDRIVE  ][DVDRW 16X       ][1.0 ]");
  EXPECT_EQ(out[1], "GET [CURRENT] CONFIGURATION:");
  EXPECT_EQ(out[2], " Mounted Media:         11h, DVD-R Sequential");
  EXPECT_EQ(out.back(), "READ CAPACITY:          0*2048=0");
  // The drive answers under its own name as well.
  EXPECT_EQ(run("dvd+rw-mediainfo-dummy", {"/dev/sr0"}).out, blank.out);

  const std::string image = root_ + "/image.iso";
  ASSERT_EQ(run(kImageTool, {"-quiet", "-o", image, tree("one", 1)}).code, 0);
  insert({"DVD-ROM", "--image", image});
  Result pressed = mediainfo();
  EXPECT_EQ(field(pressed.out, "Mounted Media:"), "10h, DVD-ROM");
  EXPECT_EQ(field(pressed.out, "Disc status:"), "complete");

  insert({"CD-RW"});
  Result cd = mediainfo();
  EXPECT_EQ(field(cd.out, "Mounted Media:"), "Ah, CD-RW");
  EXPECT_EQ(cd.code, 128 + EMEDIUMTYPE);
  EXPECT_TRUE(contains(cd.out, "Ah, CD-RW\n:-( non-DVD media mounted, exiting...\n")) << cd.out;

  vdrive({"eject", "0"});
  vdrive({"autoload", "0", "off"});
  Result none = mediainfo();
  EXPECT_EQ(none.code, 128 + ENOMEDIUM);
  EXPECT_TRUE(contains(none.out, ":-( no media mounted, exiting...\n"));
  Result unknown = mediainfo("/dev/sr9");
  EXPECT_EQ(unknown.code, 128 + ENOENT);
  EXPECT_EQ(unknown.out, "/dev/sr9: unable to open: No such file or directory\n");
}

TEST_F(DvdToolsTest, BdReIsFormattedByItsFirstWriteAndGrownInPlace) {
  addBdWriter("BD-RE");
  Result blank = mediainfo();
  ASSERT_EQ(blank.code, 0) << blank.out;
  EXPECT_EQ(field(blank.out, "Mounted Media:"), "43h, BD-RE");
  EXPECT_EQ(field(blank.out, "Disc status:"), "blank");
  EXPECT_EQ(field(blank.out, "Free Blocks:"), "12219392*2KB");
  // BD speeds in the tool's BD unit; no DVD structure on a BD.
  EXPECT_EQ(field(blank.out, "Current Write Speed:"), "6.0x4495=26970KB/s");
  EXPECT_FALSE(contains(blank.out, "DVD STRUCTURE"));
  EXPECT_FALSE(contains(blank.out, "Media ID:"));

  Result first = growisofs("-Z", tree("one", 1), {"-use-the-force-luke=spare:none"});
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_TRUE(contains(first.out, "/dev/sr0: \"Current Write Speed\" is 6.0x4390KBps.\n"));
  EXPECT_TRUE(contains(first.out, "/dev/sr0: pre-formatting blank BD-RE for 25.0GB...\n"));
  EXPECT_FALSE(contains(first.out, "de-icing"));
  EXPECT_TRUE(contains(first.out, " @ average 6.0x4390KBps\n")) << first.out;
  EXPECT_TRUE(contains(first.out, "/dev/sr0: writing lead-out\n"));

  // Formatted once: the next session grows the file tree in place.
  Result second = growisofs("-M", tree("two", 1));
  ASSERT_EQ(second.code, 0) << second.out;
  EXPECT_FALSE(contains(second.out, "pre-formatting"));
  EXPECT_TRUE(contains(second.out, " -C 16,"));
  EXPECT_EQ(files(), "/one.bin\n/one.txt\n/two.bin\n/two.txt\n");
  Result grown = mediainfo();
  EXPECT_EQ(field(grown.out, "Disc status:"), "complete");
  EXPECT_EQ(field(grown.out, "Number of Sessions:"), "1");
  EXPECT_EQ(field(grown.out, "formatted:"), "12219392*2048=25025314816");

  // Zeros to the end wipe it; it stays formatted, so the next write formats nothing.
  Result zeros = run("growisofs-dummy", {"-Z", "/dev/sr0=/dev/zero", "-use-the-force-luke"});
  EXPECT_EQ(zeros.code, ENOSPC) << zeros.out;
  EXPECT_EQ(status(), "0 closed BD-RE blank 0\n");
  Result again = growisofs("-Z", tree("three", 1));
  ASSERT_EQ(again.code, 0) << again.out;
  EXPECT_FALSE(contains(again.out, "pre-formatting"));
}

TEST_F(DvdToolsTest, BdRSessionsFollowOneAnotherUnformatted) {
  addBdWriter("BD-R");
  EXPECT_EQ(field(mediainfo().out, "Mounted Media:"), "41h, BD-R SRM");
  Result first = growisofs("-Z", tree("one", 1));
  ASSERT_EQ(first.code, 0) << first.out;
  // A BD-R is recorded as it comes: no format before the first session.
  EXPECT_FALSE(contains(first.out, "pre-formatting"));
  EXPECT_TRUE(contains(first.out, "/dev/sr0: closing track\n/dev/sr0: closing session\n"));
  Result appendable = mediainfo();
  EXPECT_EQ(field(appendable.out, "Disc status:"), "appendable");
  const long next = std::stol(field(appendable.out, "Next Writable Address:"));
  EXPECT_EQ(next % 16, 0);

  Result second = growisofs("-M", tree("two", 1), {"-dvd-compat"});
  ASSERT_EQ(second.code, 0) << second.out;
  EXPECT_TRUE(contains(second.out, " -C 0," + std::to_string(next) + " -M /dev/fd/3 "));
  EXPECT_TRUE(contains(second.out, "/dev/sr0: closing disc\n"));
  EXPECT_EQ(files(next), "/one.bin\n/one.txt\n/two.bin\n/two.txt\n");
  EXPECT_EQ(field(mediainfo().out, "Disc status:"), "complete");
  Result closed = growisofs("-M", tree("three", 1));
  EXPECT_EQ(closed.code, 128 + EMEDIUMTYPE);
  EXPECT_TRUE(contains(closed.out, ":-( media is not appendable\n"));
}

// The DVD tools' refusals and faults on BDs, and BD capacities.
TEST_F(DvdToolsTest, BdRefusalsFaultsAndCapacities) {
  addDvdWriter("DVD+R");
  Result bdWriter =
      vdrive({"add", "--writes", "BD-R,BD-RE", "--medium", "BD-R", "--autoload", "off"});
  ASSERT_EQ(bdWriter.code, 0) << bdWriter.out;
  const std::string image = root_ + "/image.iso";
  const std::string dir = tree("one", 1);
  ASSERT_EQ(run(kImageTool, {"-quiet", "-o", image, dir}).code, 0);
  const long long imageSectors = static_cast<long long>(fs::file_size(image)) / 2048;

  // A DVD writer reads no BD.
  Result unreadable = vdrive({"insert", "0", "BD-R"});
  EXPECT_NE(unreadable.code, 0);
  EXPECT_TRUE(contains(unreadable.out, "drive 0 cannot read BD-R")) << unreadable.out;

  struct Case {
    std::vector<std::string> setup;  // a vdrive command before the run
    std::vector<std::string> args;
    int code;
    std::string line;
  } cases[] = {
      {{"fault", "1", "no-medium"},
       {"-Z", "/dev/sr1", "-R", "."},
       128 + EMEDIUMTYPE,
       ":-( /dev/sr1: media is not recognized as recordable DVD: 0\n"},
      {{"clear", "1"},
       {"-Z", "/dev/sr1=" + image, "-use-the-force-luke=spare:none"},
       0,
       "/dev/sr1: closing session\n"},
      {{"fault", "1", "full"},
       {"-M", "/dev/sr1", "-R", "."},
       128 + EMEDIUMTYPE,
       ":-( media is not appendable\n"},
      {{"clear", "1"}, {"-dvd-compat", "-M", "/dev/sr1", "-R", "."}, 0, "closing disc\n"},
      {{}, {"-M", "/dev/sr1", "-R", "."}, 128 + EMEDIUMTYPE, ":-( media is not appendable\n"},
      {{"insert", "1", "BD-R", "--capacity", "10"},
       {"-Z", "/dev/sr1=" + image},
       128 + ENOSPC,
       ":-( /dev/sr1: 10 blocks are free, " + std::to_string(imageSectors) + " to be written!\n"},
      {{"clear", "1"},
       {"-Z", "/dev/sr1", "-R", "-no-such-option", "."},
       1,
       ":-( " + std::string(kImageTool) + " has failed: "},
  };
  for (const Case& c : cases) {
    if (!c.setup.empty()) {
      ASSERT_EQ(vdrive(c.setup).code, 0) << c.setup[0];
    }
    Result result = run("growisofs-dummy", c.args, dir);
    EXPECT_EQ(result.code, c.code) << result.out;
    EXPECT_TRUE(contains(result.out, c.line)) << result.out;
  }
  // A media error halfway through a BD-RE leaves it as it was; no disc, no answer.
  ASSERT_EQ(vdrive({"insert", "1", "BD-RE"}).code, 0);
  ASSERT_EQ(vdrive({"fault", "1", "media-error", "50"}).code, 0);
  Result failed = run("growisofs-dummy", {"-Z", "/dev/sr1=" + image});
  EXPECT_EQ(failed.code, EIO) << failed.out;
  EXPECT_TRUE(contains(failed.out, "failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error\n"));
  EXPECT_TRUE(contains(status(), "1 closed BD-RE blank 0 faults=media-error:50\n")) << status();
  ASSERT_EQ(vdrive({"fault", "1", "no-medium"}).code, 0);
  Result none = mediainfo("/dev/sr1");
  EXPECT_EQ(none.code, 128 + ENOMEDIUM);

  // Capacities: a single-layer disc by default, a dual- or triple-layer one on request,
  // nothing beyond.
  const std::pair<std::string, std::string> capacities[] = {
      {"", "12219392*2KB"},         {"24438784", "24438784*2KB"}, {"48878592", "48878592*2KB"},
      {"99999999", "48878592*2KB"}, {"1000", "1000*2KB"},
  };
  ASSERT_EQ(vdrive({"clear", "1"}).code, 0);
  for (const auto& [sectors, free] : capacities) {
    std::vector<std::string> args = {"insert", "1", "BD-R"};
    if (!sectors.empty()) args.insert(args.end(), {"--capacity", sectors});
    ASSERT_EQ(vdrive(args).code, 0);
    EXPECT_EQ(field(mediainfo("/dev/sr1").out, "Free Blocks:"), free) << sectors;
  }
  // A DVD is never larger than its type's disc.
  ASSERT_EQ(vdrive({"insert", "0", "DVD+R", "--capacity", "99999999"}).code, 0);
  EXPECT_EQ(field(mediainfo().out, "Free Blocks:"), "2295104*2KB");
}

TEST_F(DvdToolsTest, FormattingBDs) {
  addBdWriter("BD-RE");
  Result format = run("dvd+rw-format-dummy", {"/dev/sr0"});
  ASSERT_EQ(format.code, 0) << format.out;
  EXPECT_TRUE(contains(format.out, "* 25.0GB BD media detected.\n* formatting 0.0%"));
  EXPECT_EQ(field(mediainfo().out, "Disc status:"), "complete");
  // The first write after it formats nothing more.
  Result written = growisofs("-Z", tree("one", 1));
  ASSERT_EQ(written.code, 0) << written.out;
  EXPECT_FALSE(contains(written.out, "pre-formatting"));

  struct Case {
    std::vector<std::string> insert;
    std::vector<std::string> args;
    int code;
    std::string line;
  } cases[] = {
      // Formatted already: again only when forced, which wipes it.
      {{}, {"/dev/sr0"}, 1, "  -format=full  to perform (lengthy) Full Certification;\n"},
      {{}, {"-force", "/dev/sr0"}, 0, "* 25.0GB BD media detected.\n* formatting"},
      {{}, {"-blank", "/dev/sr0"}, 1, "- illegal command-line option for this media.\n"},
      {{}, {"-lead-out", "/dev/sr0"}, 1, "- illegal command-line option for this media.\n"},
      // A BD-R takes its format once, and only when forced.
      {{"BD-R"},
       {"/dev/sr0"},
       1,
       "* 25.0GB BD media detected.\n- as BD-R can be pre-formance only once, I've chosen\n"
       "  to insist on -force option.\n"},
      {{}, {"-force", "/dev/sr0"}, 0, "* formatting"},
      {{}, {"-force", "/dev/sr0"}, 1, "- BD-R can be pre-formatted only once\n"},
      {{"BD-R", "--capacity", "24438784"},
       {"-force", "/dev/sr0"},
       0,
       "* 50.1GB BD media detected.\n"},
  };
  for (const Case& c : cases) {
    if (!c.insert.empty()) insert(c.insert);
    Result result = run("dvd+rw-format-dummy", c.args);
    EXPECT_EQ(result.code, c.code) << c.line;
    EXPECT_TRUE(contains(result.out, c.line)) << result.out;
  }
  EXPECT_EQ(status(), "0 closed BD-R blank 0\n");
}

// A run of the installed tool captured on a machine without a drive
// (tests/transcripts/capture_dvd_tools): its command line, streams and exit code.
struct Captured {
  std::vector<std::string> args;  // the tool first
  std::string out;
  std::string err;
  int code = -1;
};

Captured captured(const std::string& tool, const std::string& name) {
  const std::string base = std::string(TRANSCRIPTS_DIR) + "/" + tool + "/" + name;
  Captured run;
  std::istringstream exit(readFile(base + ".exit"));
  std::string commandLine, word;
  std::getline(exit, commandLine);
  std::istringstream words(commandLine);
  while (words >> word) run.args.push_back(word);
  exit >> word >> run.code;
  run.out = readFile(base + ".out");
  run.err = readFile(base + ".err");
  return run;
}

// The tools name their authors between angle brackets in their banners; the stand-ins
// name themselves.
std::string withoutAuthor(std::string text) {
  for (size_t open; (open = text.find(" <")) != std::string::npos;) {
    const size_t close = text.find('>', open);
    if (close == std::string::npos || text.find('@', open) > close) break;
    text.replace(open, close + 1 - open, " {author}");
  }
  return text;
}

// Where no drive is to be found, the stand-ins say what the real tools said, on the same
// stream, and exit with the same code.
TEST_F(DvdToolsTest, WithoutADriveTheStandInsPrintWhatTheRealToolsPrinted) {
  const std::string cwd = root_ + "/cwd";
  fs::create_directories(cwd + "/dir");
  writeFile(cwd + "/dir/a.txt", "data\n");
  writeFile(cwd + "/image.iso", std::string(2048 * 20, '\0'));
  writeFile(cwd + "/regular.file", "");
  writeFile(cwd + "/regular.1M", std::string(1 << 20, '\0'));
  const std::pair<const char*, const char*> runs[] = {
      {"growisofs", "help"},
      {"growisofs", "no-device"},
      {"growisofs", "Z-nonexistent-dir"},
      {"growisofs", "M-nonexistent-dir"},
      {"growisofs", "Z-nonexistent-image"},
      {"growisofs", "Z-nonexistent-image-spare-none"},
      {"growisofs", "Z-regular-no-options"},
      {"growisofs", "Z-regular-image-with-options"},
      {"dvd+rw-mediainfo", "no-args"},
      {"dvd+rw-mediainfo", "nonexistent"},
      {"dvd+rw-format", "no-args"},
      {"dvd+rw-format", "nonexistent"},
      {"dvd+rw-format", "regular-relative"},
  };
  for (const auto& [tool, name] : runs) {
    SCOPED_TRACE(std::string(tool) + " " + name);
    const Captured real = captured(tool, name);
    ASSERT_FALSE(real.args.empty());
    const std::vector<std::string> args(real.args.begin() + 1, real.args.end());
    std::string err;
    const Result standIn = spawn("vdrive", tool, args, cwd, {}, &err);
    EXPECT_EQ(standIn.code, real.code);
    EXPECT_EQ(withoutAuthor(standIn.out), withoutAuthor(real.out));
    EXPECT_EQ(withoutAuthor(err), withoutAuthor(real.err));
  }
}

// A printf format of the real tool as a pattern its lines match: conversions stand for
// what they may print, everything else for itself.
std::regex formatPattern(const std::string& format) {
  std::string pattern;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
      pattern += c;
      continue;
    }
    size_t end = i + 1;
    while (end < format.size() && std::strchr("0123456789.-l", format[end]) != nullptr) ++end;
    const char conversion = end < format.size() ? format[end] : '%';
    switch (conversion) {
      case '%':
        pattern += '%';
        break;
      case 'd':
      case 'u':
        pattern += " *-?[0-9]+";
        break;
      case 'f':
        pattern += " *(-?[0-9]+\\.[0-9]+|inf)";
        break;
      case 'x':
      case 'X':
        pattern += "[0-9a-fA-F]+";
        break;
      default:
        pattern += ".*";
        break;  // %s
    }
    i = end;
  }
  return std::regex(pattern);
}

// The drive-only formats (tests/transcripts/growisofs/FORMATS.txt) of one stream.
std::vector<std::regex> growisofsFormats(const std::string& stream) {
  std::vector<std::regex> formats;
  for (const std::string& line :
       lines(readFile(std::string(TRANSCRIPTS_DIR) + "/growisofs/FORMATS.txt"))) {
    if (line.rfind(stream + "\t", 0) == 0) formats.push_back(formatPattern(line.substr(7)));
  }
  return formats;
}

// The lines of the mediainfo stand-in that tell a BD from a DVD (its profile and its
// speeds, in the BD unit) are the real tool's
// (tests/transcripts/dvd+rw-mediainfo/FORMATS.txt), on its standard output.
TEST_F(DvdToolsTest, TheMediainfoStandInsBdLinesAreTheRealTools) {
  std::vector<std::regex> formats;
  for (const std::string& line :
       lines(readFile(std::string(TRANSCRIPTS_DIR) + "/dvd+rw-mediainfo/FORMATS.txt"))) {
    if (line.rfind("stdout\t", 0) == 0) formats.push_back(formatPattern(line.substr(7)));
  }
  ASSERT_GE(formats.size(), 4u);
  addBdWriter("BD-R");
  for (const char* medium : {"BD-R", "BD-RE"}) {
    insert({medium});
    std::string err;
    const Result report = spawn(root_ + "/dvd+rw-mediainfo", "", {"/dev/sr0"}, "", {}, &err);
    ASSERT_EQ(report.code, 0) << err;
    EXPECT_EQ(err, "");
    int checked = 0;
    for (const std::string& line : lines(report.out)) {
      if (line.rfind(" Mounted Media:", 0) != 0 && line.find("Speed") == std::string::npos) {
        continue;
      }
      ++checked;
      EXPECT_TRUE(std::any_of(formats.begin(), formats.end(),
                              [&](const std::regex& f) { return std::regex_match(line, f); }))
          << medium << ": " << line;
      if (line.find("Speed") != std::string::npos) {
        EXPECT_NE(line.find("x4495="), std::string::npos) << line;
      }
    }
    EXPECT_EQ(checked, 4) << report.out;
  }
}

// Every line growisofs-dummy prints while it writes, closes and fails is a line of the
// real tool's on the real tool's stream.
TEST_F(DvdToolsTest, EveryLineOfTheGrowisofsStandInIsOneOfTheRealTools) {
  const std::vector<std::regex> stdoutFormats = growisofsFormats("stdout");
  const std::vector<std::regex> stderrFormats = growisofsFormats("stderr");
  ASSERT_GE(stdoutFormats.size(), 4u);
  ASSERT_GE(stderrFormats.size(), 10u);
  addBdWriter("DVD+RW");
  const std::string dir = tree("one", 2);
  const std::string image = root_ + "/image.iso";
  ASSERT_EQ(run(kImageTool, {"-quiet", "-R", "-o", image, dir}).code, 0);
  // The image maker's own messages are its own.
  const std::string quietImageTool = root_ + "/quiet-image-tool";
  writeFile(quietImageTool, std::string("#!/bin/sh\nexec ") + kImageTool + " \"$@\" 2>/dev/null\n");
  fs::permissions(quietImageTool, fs::perms::owner_all);
  struct Step {
    std::vector<std::string> setup;  // a vdrive command first, if any
    std::vector<std::string> args;
  } steps[] = {
      {{}, {"-Z", "/dev/sr0", "-quiet", "-R", "."}},                       // pre-formats, lead-out
      {{}, {"-M", "/dev/sr0", "-quiet", "-R", "."}},                       // grown in place
      {{"insert", "0", "DVD-R"}, {"-Z", "/dev/sr0=" + image}},             // closes track, session
      {{}, {"-M", "/dev/sr0", "-dvd-compat", "-quiet", "-R", "."}},        // closes the disc
      {{}, {"-M", "/dev/sr0", "-quiet", "-R", "."}},                       // not appendable
      {{"insert", "0", "CD-R"}, {"-Z", "/dev/sr0", "-quiet", "-R", "."}},  // no DVD
      {{"insert", "0", "DVD+R", "--capacity", "10"}, {"-Z", "/dev/sr0=" + image}},
      {{}, {"-overburn", "-Z", "/dev/sr0=" + image}},  // runs into the disc's end
      {{"fault", "0", "media-error", "50"}, {"-Z", "/dev/sr0=" + image}},
      {{"clear", "0"}, {"-Z", "/dev/sr0", "-quiet", "-no-such-option", "."}},
      // Blu-ray: a blank BD-RE formatted by its first write, a BD-R in sessions.
      {{"insert", "0", "BD-RE"},
       {"-use-the-force-luke=spare:none", "-Z", "/dev/sr0", "-quiet", "-R", "."}},
      {{}, {"-M", "/dev/sr0", "-quiet", "-R", "."}},
      {{"insert", "0", "BD-R"}, {"-Z", "/dev/sr0=" + image}},
      {{}, {"-M", "/dev/sr0", "-dvd-compat", "-quiet", "-R", "."}},
      {{"insert", "0", "BD-R", "--capacity", "10"}, {"-Z", "/dev/sr0=" + image}},
      {{"insert", "0", "BD-RE"}, {"-Z", "/dev/sr0=" + image}},
      {{"fault", "0", "media-error", "50"}, {"-Z", "/dev/sr0=" + image}},
  };
  for (const Step& step : steps) {
    if (!step.setup.empty()) {
      ASSERT_EQ(vdrive(step.setup).code, 0) << step.setup[0];
    }
    std::string err;
    const Result written =
        spawn("growisofs-dummy", "", step.args, dir, {{"GENISOIMAGE", quietImageTool}}, &err);
    SCOPED_TRACE(step.args.back() + " exit " + std::to_string(written.code));
    for (const auto& [text, formats] :
         {std::pair{written.out, &stdoutFormats}, std::pair{err, &stderrFormats}}) {
      for (const std::string& line : lines(text)) {
        const bool known = std::any_of(formats->begin(), formats->end(), [&](const std::regex& f) {
          return std::regex_match(line, f);
        });
        EXPECT_TRUE(known) << (formats == &stdoutFormats ? "stdout: " : "stderr: ") << line;
      }
    }
  }
}

}  // namespace
