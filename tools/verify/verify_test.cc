// Runs the built verifier as a real child process on discs made by the real genisoimage and
// on the virtual drive, and reads its output the way the server reads it: progress lines
// that scan as "%d MB, %d", one "error:" line per difference, the exit status.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "run_tool.h"
#include "testing/virtual_drives.h"
#include "verify_test_files.h"

namespace {

namespace fs = std::filesystem;
using verify_testing::randomBytes;
using verify_testing::readFile;
using verify_testing::writeFile;

// The build has to define both macros as paths of the programs under test. Other virtual drive
// tools are looked for beside kVdrive.
const std::string kVerifier = VERIFY_BIN;
const std::string kVdrive = VDRIVE_BIN;

// A last line without a newline still counts as a line, and empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> result;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Result : verify_testing::ToolRun {
  // A set drops order and repeats, so expectations do not depend on the order in which differences
  // are found.
  std::set<std::string> errors() const {
    std::set<std::string> found;
    for (const std::string& line : linesOf(out)) {
      // Searching backwards from position 0 can match only at the start of the line.
      if (line.rfind("error:", 0) == 0) found.insert(line);
    }
    return found;
  }
  // The progress lines as the server scans them: megabytes and the second number.
  std::vector<std::pair<int, int>> progress() const {
    std::vector<std::pair<int, int>> found;
    for (const std::string& line : linesOf(out)) {
      int mb = 0, second = 0;
      // Both numbers must convert for the line to count; other output is passed over, and text
      // after the second number is not looked at.
      if (std::sscanf(line.c_str(), "%d MB, %d", &mb, &second) == 2) found.emplace_back(mb, second);
    }
    return found;
  }
};

Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
           const std::function<void(pid_t)>& inChild = {}) {
  return Result{verify_testing::runTool(argv, env, inChild)};
}

// execve does not search PATH, so the bare name at the end is taken relative to the working
// directory. If nothing is there, the child exits with 127 and makeImage reports it.
std::string genisoimagePath() {
  for (const char* candidate : {"/usr/bin/genisoimage", "/bin/genisoimage"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "genisoimage";
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/verify_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a leftover that cannot be deleted does not
    // fail the test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string path(const std::string& name) const { return root_ + "/" + name; }

  // A small data session as a user uploads it: nested directories, a name with spaces
  // that is longer than Joliet keeps, an empty file and directory, and a file of a few
  // megabytes so that there is progress to see.
  void makeSource(const std::string& dir) {
    writeFile(path(dir + "/readme.txt"), "hello\n");
    writeFile(
        path(dir + "/Sub Dir/A Very Long File Name With Spaces, Far Longer Than Joliet Keeps.txt"),
        "Mixed Case Long Name\n");
    writeFile(path(dir + "/Sub Dir/deep/data.bin"), randomBytes(3 * 1024 * 1024 + 17, 1));
    writeFile(path(dir + "/zero.bin"), "");
    fs::create_directories(path(dir + "/empty"));
  }

  // Runs genisoimage on `dir` into `image`; the options come before the output.
  void makeImage(const std::string& image, const std::string& dir,
                 const std::vector<std::string>& options) {
    std::vector<std::string> argv{genisoimagePath(), "-quiet"};
    argv.insert(argv.end(), options.begin(), options.end());
    // The directory goes last, as genisoimage's path argument; everything before it is an option.
    argv.insert(argv.end(), {"-o", path(image), path(dir)});
    Result made = run(argv);
    // A fatal assertion leaves only this helper. The test is marked as failed, but its body goes
    // on after the call.
    ASSERT_EQ(made.code, 0) << made.out;
  }

  // Puts the verifier's path in front, which run() uses both as the program to start and as its
  // argv[0].
  Result verify(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                const std::function<void(pid_t)>& inChild = {}) {
    std::vector<std::string> argv{kVerifier};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env, inChild);
  }

  std::string root_;
};

TEST_F(VerifyTest, DirectoryMatchesItsImage) {
  makeSource("src");
  makeImage("disc.iso", "src", {"-R", "-J"});
  Result result = verify({path("src"), path("disc.iso")});
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_TRUE(result.errors().empty()) << result.out;
  EXPECT_TRUE(contains(result.out, "(Rock Ridge names)")) << result.out;
  EXPECT_TRUE(contains(result.out, "verify: no differences")) << result.out;
  std::vector<std::pair<int, int>> progress = result.progress();
  ASSERT_FALSE(progress.empty()) << result.out;
  // The contents add up to a little over 3 MB, so the last line must say 3, with the second number
  // at 100.
  EXPECT_EQ(progress.back(), std::make_pair(3, 100)) << result.out;
  // Pairs compare by megabytes first and by the second number on a tie, so progress may stand
  // still but not step back.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);
}

TEST_F(VerifyTest, ChangedByteIsOneErrorNamingFileAndOffset) {
  const std::string data = "/Sub Dir/deep/data.bin";
  struct Case {
    const char* what;
    bool onDisc;  // the byte changes in the image, else in the source
    long offset;
  };
  for (const Case& c : {Case{"on the disc", true, 100000}, Case{"in the source", false, 1234567},
                        Case{"in the last byte", false, 3 * 1024 * 1024 + 16}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path("src"));
    makeSource("src");
    makeImage("disc.iso", "src", {"-R", "-J"});
    if (c.onDisc) {
      std::string image = readFile(path("disc.iso"));
      size_t at = image.find(readFile(path("src" + data)).substr(0, 4096));
      ASSERT_NE(at, std::string::npos);
      image[at + static_cast<size_t>(c.offset)] ^= 0x40;
      writeFile(path("disc.iso"), image);
    } else {
      std::string bytes = readFile(path("src" + data));
      bytes[static_cast<size_t>(c.offset)] ^= 0x01;
      writeFile(path("src" + data), bytes);
    }
    Result result = verify({path("src"), path("disc.iso")});
    EXPECT_NE(result.code, 0);
    EXPECT_EQ(result.errors(), std::set<std::string>{"error: " + data + ": differs at offset " +
                                                     std::to_string(c.offset)})
        << result.out;
    EXPECT_EQ(result.progress().back().second, 100) << result.out;
  }
}

TEST_F(VerifyTest, MissingExtraResizedAndRetypedEntriesAreOneErrorEach) {
  makeSource("src");
  makeImage("disc.iso", "src", {"-R", "-J"});
  writeFile(path("src/new.txt"), "new\n");
  writeFile(path("src/newdir/inside/file.txt"), "not on the disc either\n");
  fs::remove(path("src/readme.txt"));
  writeFile(path("src/zero.bin"), "abc");
  fs::remove(path("src/empty"));
  writeFile(path("src/empty"), "now a file\n");
  const std::string data = "/Sub Dir/deep/data.bin";
  writeFile(path("src" + data), readFile(path("src" + data)).substr(0, 1000));

  Result result = verify({path("src"), path("disc.iso")});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.errors(), (std::set<std::string>{
                                 "error: missing on the disc: /new.txt",
                                 "error: missing on the disc: /newdir",
                                 "error: extra on the disc: /readme.txt",
                                 "error: /zero.bin: 3 bytes in the source, 0 on the disc",
                                 "error: /empty: a file in the source, a directory on the disc",
                                 "error: " + data + ": 1000 bytes in the source, " +
                                     std::to_string(3 * 1024 * 1024 + 17) + " on the disc",
                             }))
      << result.out;
  EXPECT_TRUE(contains(result.out, "verify: 6 differences")) << result.out;
}

TEST_F(VerifyTest, ManySmallFilesAreEachComparedWithTheirOwnData) {
  // Enough files for the source to be read in several groups, by more than one thread.
  constexpr int kFiles = 700;
  auto name = [](int i) { return "src/many/f" + std::to_string(1000 + i) + ".bin"; };
  for (int i = 0; i < kFiles; ++i) writeFile(path(name(i)), randomBytes(3000, 100 + i));
  makeImage("disc.iso", "src", {"-R", "-J"});
  Result result = verify({path("src"), path("disc.iso")});
  EXPECT_EQ(result.code, 0) << result.out;

  // Two files of one size swapped, and one changed near its end.
  const std::string first = readFile(path(name(100)));
  writeFile(path(name(100)), readFile(path(name(500))));
  writeFile(path(name(500)), first);
  std::string changed = readFile(path(name(650)));
  changed[2990] ^= 0x10;
  writeFile(path(name(650)), changed);
  result = verify({path("src"), path("disc.iso")});
  EXPECT_EQ(result.errors(), (std::set<std::string>{
                                 "error: /many/f1100.bin: differs at offset 0",
                                 "error: /many/f1500.bin: differs at offset 0",
                                 "error: /many/f1650.bin: differs at offset 2990",
                             }))
      << result.out;
}

TEST_F(VerifyTest, ImageAgainstImage) {
  makeSource("src");
  makeImage("disc.iso", "src", {"-R", "-J"});
  const std::string image = readFile(path("disc.iso"));

  std::string changed = image;
  changed[40 * 2048 + 5] ^= 1;
  changed[41 * 2048 + 7] ^= 1;  // the next sector: one run
  changed[100 * 2048] ^= 1;
  std::string shorter = image.substr(0, image.size() - 10 * 2048);
  struct Case {
    const char* what;
    std::string disc;
    std::set<std::string> errors;
  };
  const std::string source = path("disc.iso");
  for (const Case& c : {
           Case{"the same bytes", image, {}},
           Case{"two runs of changed sectors",
                changed,
                {"error: " + source + ": differs from the disc at offset 81925 (2 sectors)",
                 "error: " + source + ": differs from the disc at offset 204800 (1 sector)"}},
           Case{"a disc cut short",
                shorter,
                {"error: the disc ends " + std::to_string(shorter.size()) + " bytes into " +
                 source + ", which has " + std::to_string(image.size())}},
       }) {
    SCOPED_TRACE(c.what);
    writeFile(path("copy.iso"), c.disc);
    Result result = verify({source, path("copy.iso")});
    EXPECT_EQ(result.code, c.errors.empty() ? 0 : 1) << result.out;
    EXPECT_EQ(result.errors(), c.errors) << result.out;
  }
}

TEST_F(VerifyTest, MultisessionImageVerifiesTheLastSession) {
  writeFile(path("first/one.txt"), "one\n");
  writeFile(path("first/keep/kept.bin"), randomBytes(200000, 2));
  makeImage("first.iso", "first", {"-R", "-J", "-p", "Key: one, first session"});
  const long firstSectors = static_cast<long>(fs::file_size(path("first.iso")) / 2048);
  // Where a CD writer would start the next session: after the first one's lead-out.
  const long next = firstSectors + 11400;

  writeFile(path("second/two.txt"), "two\n");
  writeFile(path("second/keep/added.txt"), "added in the second session\n");
  makeImage("second.iso", "second",
            {"-R", "-J", "-p", "Key: two, second session", "-C", "0," + std::to_string(next), "-M",
             path("first.iso")});
  std::string disc = readFile(path("first.iso"));
  disc.resize(static_cast<size_t>(next) * 2048, '\0');
  disc += readFile(path("second.iso"));
  writeFile(path("disc.img"), disc);

  Result result = verify({path("second"), path("disc.img")});
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_TRUE(result.errors().empty()) << result.out;
  EXPECT_TRUE(contains(result.out, "session at sector " + std::to_string(next))) << result.out;

  // The first session's files are in the last session's tree, with their old data.
  result = verify({path("first"), path("disc.img")});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.errors(), (std::set<std::string>{"error: extra on the disc: /two.txt",
                                                    "error: extra on the disc: /keep/added.txt"}))
      << result.out;

  result = verify({path("second.iso"), path("disc.img")});
  EXPECT_EQ(result.code, 0) << result.out;

  for (const auto& [sector, preparer] : std::vector<std::pair<std::string, std::string>>{
           {"0", "Key: one, first session"},
           {std::to_string(next), "Key: two, second session"},
           {"-1", "Key: two, second session"}}) {
    result = verify({"-readISOHeader", sector, path("disc.img")});
    EXPECT_TRUE(contains(result.out, "preparer ID = " + preparer + "\n")) << result.out;
  }
}

TEST_F(VerifyTest, NamesFallBackToJolietThenIso9660) {
  struct Case {
    std::vector<std::string> options;
    const char* naming;
  };
  for (const Case& c :
       {Case{{"-R", "-J"}, "Rock Ridge"}, Case{{"-J"}, "Joliet"}, Case{{}, "ISO 9660"}}) {
    SCOPED_TRACE(c.naming);
    fs::remove_all(path("src"));
    // Names that every tree keeps as they are (ISO 9660 reads as lower case).
    writeFile(path("src/readme.txt"), "hello\n");
    writeFile(path("src/docs/notes.txt"), randomBytes(5000, 3));
    fs::create_directories(path("src/empty"));
    if (c.options.size() > 0) {
      writeFile(path("src/Mixed Case Name.txt"), "Joliet keeps it\n");
      // Cut to 64 characters in the Joliet tree.
      writeFile(path("src/" + std::string(80, 'n') + ".txt"), "long\n");
    }
    makeImage("disc.iso", "src", c.options);
    Result result = verify({path("src"), path("disc.iso")});
    EXPECT_EQ(result.code, 0) << result.out;
    EXPECT_TRUE(result.errors().empty()) << result.out;
    EXPECT_TRUE(contains(result.out, std::string("(") + c.naming + " names)")) << result.out;
  }
}

TEST_F(VerifyTest, LinksAreComparedFollowedOrAsRecorded) {
  makeSource("src");
  fs::create_symlink("readme.txt", path("src/link"));
  // One image stores a copy of the file the link leads to, the other the link itself. The same
  // source must match both.
  makeImage("followed.iso", "src", {"-R", "-J", "-follow-links"});
  makeImage("recorded.iso", "src", {"-R", "-J"});
  for (const char* image : {"followed.iso", "recorded.iso"}) {
    Result result = verify({path("src"), path(image)});
    EXPECT_EQ(result.code, 0) << image << "\n" << result.out;
  }

  fs::remove(path("src/link"));
  // The link is turned towards a directory once both images exist, so each of them still shows the
  // old target.
  fs::create_symlink("Sub Dir", path("src/link"));
  // Where the disc holds a file, the source link is followed, and what it leads to is now a
  // directory. Where the disc holds a link, the two targets are compared as text.
  Result result = verify({path("src"), path("followed.iso")});
  EXPECT_EQ(result.errors(),
            std::set<std::string>{"error: /link: a directory in the source, a file on the disc"})
      << result.out;
  result = verify({path("src"), path("recorded.iso")});
  EXPECT_EQ(result.errors(),
            std::set<std::string>{
                "error: /link: a link to Sub Dir in the source, to readme.txt on the disc"})
      << result.out;
}

TEST_F(VerifyTest, DirectoriesMovedByRockRidgeAreComparedAtTheirPlace) {
  // Two directories of one name deeper than ISO 9660 allows: both go to rr_moved.
  const std::string deep = "1/2/3/4/5/6/7/same/9/10";
  writeFile(path("src/a/" + deep + "/f.txt"), "first\n");
  writeFile(path("src/b/" + deep + "/f.txt"), "second, longer\n");
  makeImage("disc.iso", "src", {"-R", "-J"});
  Result result = verify({path("src"), path("disc.iso")});
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_TRUE(result.errors().empty()) << result.out;

  writeFile(path("src/b/" + deep + "/f.txt"), "second, change\n");
  result = verify({path("src"), path("disc.iso")});
  EXPECT_EQ(result.errors(),
            std::set<std::string>{"error: /b/" + deep + "/f.txt: differs at offset 8"})
      << result.out;
}

// The server's default files are added to the root of every data session beside the
// session's own directory; "defaults=" names where they came from, so they are compared
// with their origin rather than counted as extra. A directory both hold is merged.
TEST_F(VerifyTest, DefaultFilesAreComparedWithTheirOwnDirectory) {
  makeSource("src");
  writeFile(path("defaults/README.txt"), "burnt by our server\n");
  writeFile(path("defaults/Sub Dir/added.txt"), "a default in a directory the session has too\n");
  writeFile(path("defaults/extras/logo.bin"), randomBytes(70000, 3));
  // As the server's image maker is called: the default files first, then the session.
  Result made = run({genisoimagePath(), "-quiet", "-R", "-J", "-o", path("disc.iso"),
                     path("defaults"), path("src")});
  ASSERT_EQ(made.code, 0) << made.out;
  const std::string defaults = "defaults=" + path("defaults");

  Result result = verify({"maxSpeed=4", defaults, path("src"), path("disc.iso")});
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_TRUE(result.errors().empty()) << result.out;

  result = verify({path("src"), path("disc.iso")});
  EXPECT_EQ(result.code, 1) << result.out;
  EXPECT_EQ(result.errors(), (std::set<std::string>{
                                 "error: extra on the disc: /README.txt",
                                 "error: extra on the disc: /Sub Dir/added.txt",
                                 "error: extra on the disc: /extras",
                             }))
      << result.out;

  // A default file changed since the image was made differs like any other file.
  std::string logo = readFile(path("defaults/extras/logo.bin"));
  logo[5] ^= 0x10;
  writeFile(path("defaults/extras/logo.bin"), logo);
  writeFile(path("defaults/Sub Dir/added.txt"), "A default in a directory the session has too\n");
  result = verify({defaults, path("src"), path("disc.iso")});
  EXPECT_EQ(result.code, 1) << result.out;
  EXPECT_EQ(result.errors(), (std::set<std::string>{
                                 "error: /Sub Dir/added.txt: differs at offset 0",
                                 "error: /extras/logo.bin: differs at offset 5",
                             }))
      << result.out;

  // The option comes after the speed and before the source; a missing directory is an
  // error of the call, not a difference.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"defaults=" + path("missing"), path("src"), path("disc.iso")},
           {"defaults=", path("src"), path("disc.iso")},
           {defaults, "maxSpeed=4", path("src"), path("disc.iso")},
       }) {
    result = verify(args);
    EXPECT_EQ(result.code, 2) << result.out;
    EXPECT_EQ(result.errors().size(), 1u) << result.out;
  }
}

// run() returns the child's process id, and execve keeps it, so the parent can work out the name
// the verifier looked at.
std::string cancelName(pid_t pid) { return "/tmp/ZLVcancel-" + std::to_string(pid); }

// Leaves the stop request, or something else at its name, before the verifier begins:
// its process id is the child's.
void plantAtCancelName(pid_t pid, const std::string& linkTo) {
  char name[64];
  std::snprintf(name, sizeof name, "/tmp/ZLVcancel-%d", static_cast<int>(pid));
  // An empty `linkTo` leaves an empty regular file, which is a valid request; anything else leaves
  // a symbolic link to it.
  if (linkTo.empty()) {
    ::close(::open(name, O_WRONLY | O_CREAT | O_EXCL, 0600));
  } else {
    ::symlink(linkTo.c_str(), name);
  }
}

TEST_F(VerifyTest, CancelFileStopsTheVerifier) {
  makeSource("src");
  makeImage("disc.iso", "src", {"-R", "-J"});
  Result result =
      verify({path("src"), path("disc.iso")}, {}, [](pid_t pid) { plantAtCancelName(pid, ""); });
  EXPECT_EQ(result.code, 3) << result.out;
  EXPECT_TRUE(contains(result.out, "cancelled\n")) << result.out;
  // A stop on request is no difference: the server would count an "error:" line.
  EXPECT_TRUE(result.errors().empty()) << result.out;
  // The request was there before the program started, so it must be noticed before any progress is
  // printed.
  EXPECT_TRUE(result.progress().empty()) << result.out;
  // Taken away, so that a later process with this id is not stopped by it.
  struct stat info {};
  // lstat fails only if nothing has that name, not even a dangling link.
  EXPECT_NE(::lstat(cancelName(result.pid).c_str(), &info), 0);
  ::unlink(cancelName(result.pid).c_str());
}

TEST_F(VerifyTest, LinkAtTheCancelNameIsNotTaken) {
  makeSource("src");
  makeImage("disc.iso", "src", {"-R", "-J"});
  writeFile(path("target"), "keep me\n");
  const std::string target = path("target");
  Result result = verify({path("src"), path("disc.iso")}, {},
                         [&](pid_t pid) { plantAtCancelName(pid, target); });
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_FALSE(contains(result.out, "cancelled")) << result.out;
  struct stat info {};
  EXPECT_EQ(::lstat(cancelName(result.pid).c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(readFile(target), "keep me\n");
  ::unlink(cancelName(result.pid).c_str());
}

TEST_F(VerifyTest, ReadISOHeaderPrintsThePreparer) {
  makeSource("src");
  makeImage("disc.iso", "src", {"-R", "-J", "-p", "Key: abc, DIDuvuvir test"});
  Result result = verify({"-readISOHeader", "0", path("disc.iso")});
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_TRUE(contains(result.out, "preparer ID = Key: abc, DIDuvuvir test\n")) << result.out;

  // No volume's session begins at sector 5, so the call must fail with one error and print no
  // identifier line at all.
  result = verify({"-readISOHeader", "5", path("disc.iso")});
  EXPECT_NE(result.code, 0);
  EXPECT_FALSE(contains(result.out, "preparer ID = ")) << result.out;
  EXPECT_EQ(result.errors().size(), 1u) << result.out;
}

TEST_F(VerifyTest, BadArgumentsAreRefused) {
  makeSource("src");
  makeImage("disc.iso", "src", {"-R"});
  const std::string image = path("disc.iso");
  // In turn: no arguments, one too few, one too many, a speed and a sector that are not numbers, a
  // missing device, and a source and a disc that do not exist.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {image},
           {path("src"), image, image},
           {"maxSpeed=fast", path("src"), image},
           {"-readISOHeader", "ten", image},
           {"-readISOHeader", "0"},
           {path("missing"), image},
           {path("src"), path("missing.iso")},
       }) {
    Result result = verify(args);
    EXPECT_EQ(result.code, 2) << result.out;
    EXPECT_EQ(result.errors().size(), 1u) << result.out;
  }
  // The same call with a proper number succeeds, also on an image file, where there is no drive to
  // slow down.
  Result result = verify({"maxSpeed=4", path("src"), image});
  EXPECT_EQ(result.code, 0) << result.out;
}

// The verifier on the virtual drive: the drive's disc is its medium.img, and its state
// says where the sessions begin.
class VirtualDriveTest : public VerifyTest {
 protected:
  // "vdrive ARGS..." or, with `tool`, the virtual drive's program of that name.
  Result vdrive(const std::vector<std::string>& args, const std::string& tool = "vdrive") {
    std::vector<std::string> argv{diduvuvir::testing::VirtualDrives::program(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env_);
  }

  // A thousand times faster than a real drive.
  diduvuvir::testing::VirtualDrives virtualDrives_{"1000"};
  const std::string drives_ = virtualDrives_.dir();
  const std::vector<std::string> env_ = virtualDrives_.environment();
};

TEST_F(VirtualDriveTest, ReadsTheDiscInTheDriveTheDeviceNames) {
  makeSource("src");
  makeImage("disc.iso", "src", {"-R", "-J", "-p", "Key: v, virtual"});
  ASSERT_EQ(vdrive({"add"}).code, 0);
  ASSERT_EQ(vdrive({"add"}).code, 0);
  ASSERT_EQ(vdrive({"insert", "0", "CD-R", "--image", path("disc.iso")}).code, 0);

  for (const char* device : {"/dev/scd0", "/dev/sr0"}) {
    Result result = verify({path("src"), device}, env_);
    EXPECT_EQ(result.code, 0) << device << "\n" << result.out;
  }
  Result result = verify({"-readISOHeader", "0", "/dev/scd0"}, env_);
  EXPECT_TRUE(contains(result.out, "preparer ID = Key: v, virtual\n")) << result.out;

  // A disc copy: the master in drive 0, the copy in drive 1.
  ASSERT_EQ(vdrive({"insert", "1", "CD-R", "--image", path("disc.iso")}).code, 0);
  result = verify({"/dev/scd0", "/dev/scd1"}, env_);
  EXPECT_EQ(result.code, 0) << result.out;
  writeFile(path("src/readme.txt"), "changed\n");
  makeImage("other.iso", "src", {"-R", "-J", "-p", "Key: v, virtual"});
  ASSERT_EQ(vdrive({"insert", "1", "CD-R", "--image", path("other.iso")}).code, 0);
  result = verify({"/dev/scd0", "/dev/scd1"}, env_);
  EXPECT_EQ(result.code, 1) << result.out;
  EXPECT_FALSE(result.errors().empty()) << result.out;

  ASSERT_EQ(vdrive({"autoload", "0", "off"}).code, 0);
  ASSERT_EQ(vdrive({"eject", "0"}).code, 0);
  result = verify({path("src"), "/dev/scd0"}, env_);
  EXPECT_EQ(result.code, 2) << result.out;
  EXPECT_EQ(result.errors(), std::set<std::string>{"error: no disc in /dev/scd0"}) << result.out;
}

TEST_F(VirtualDriveTest, MultisessionDiscIsReadAtTheLastSessionTheDriveKnows) {
  ASSERT_EQ(vdrive({"add"}).code, 0);
  writeFile(path("first/one.txt"), "one\n");
  makeImage("first.iso", "first", {"-R", "-J"});
  Result write =
      vdrive({"dev=0,0,0", "gracetime=0", "-multi", "-data", path("first.iso")}, "cdrecord-dummy");
  ASSERT_EQ(write.code, 0) << write.out;
  Result msinfo = vdrive({"dev=0,0,0", "-msinfo"}, "cdrecord-dummy");
  ASSERT_EQ(msinfo.code, 0) << msinfo.out;
  const std::string sessions = linesOf(msinfo.out).at(0);

  writeFile(path("second/two.txt"), randomBytes(100000, 4));
  makeImage("second.iso", "second", {"-R", "-J", "-C", sessions, "-M", drives_ + "/0/medium.img"});
  write =
      vdrive({"dev=0,0,0", "gracetime=0", "-multi", "-data", path("second.iso")}, "cdrecord-dummy");
  ASSERT_EQ(write.code, 0) << write.out;

  Result result = verify({path("second"), "/dev/scd0"}, env_);
  EXPECT_EQ(result.code, 0) << result.out;
  const std::string next = sessions.substr(sessions.find(',') + 1);
  EXPECT_TRUE(contains(result.out, "session at sector " + next + " of /dev/scd0")) << result.out;
  result = verify({path("second.iso"), "/dev/scd0"}, env_);
  EXPECT_EQ(result.code, 0) << result.out;
}

// A DVD+RW grows one volume from sector 0: the files of the earlier sessions are carried
// over into the tree of every further session, but only the new session's files come
// from its source.
TEST_F(VirtualDriveTest, GrownDvdVolumeComparesTheFilesOfTheLastSessionOnly) {
  ASSERT_EQ(vdrive({"add", "--writes", "DVD+RW", "--medium", "DVD+RW"}).code, 0);
  writeFile(path("first/one.txt"), "one\n");
  writeFile(path("first/keep/kept.bin"), randomBytes(200000, 2));
  fs::create_directories(path("first/empty"));
  fs::create_symlink("one.txt", path("first/link"));
  Result write = vdrive({"-Z", "/dev/sr0", "-R", "-J", path("first")}, "growisofs-dummy");
  ASSERT_EQ(write.code, 0) << write.out;
  // The second session replaces one.txt (with another size: the image maker keeps a file
  // of the same size and time from the earlier session).
  writeFile(path("second/two.bin"), randomBytes(300000, 4));
  writeFile(path("second/one.txt"), "uno, two\n");
  write = vdrive({"-M", "/dev/sr0", "-R", "-J", path("second")}, "growisofs-dummy");
  ASSERT_EQ(write.code, 0) << write.out;

  Result result = verify({path("second"), "/dev/sr0"}, env_);
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_TRUE(result.errors().empty()) << result.out;

  // The new session's files are still compared, as are the ones it replaced.
  std::string changed = readFile(path("second/two.bin"));
  changed[1000] ^= 1;
  writeFile(path("second/two.bin"), changed);
  writeFile(path("second/one.txt"), "uno, 2wo\n");
  writeFile(path("second/more.txt"), "not written\n");
  result = verify({path("second"), "/dev/sr0"}, env_);
  EXPECT_EQ(result.code, 1) << result.out;
  EXPECT_EQ(result.errors(), (std::set<std::string>{"error: /two.bin: differs at offset 1000",
                                                    "error: /one.txt: differs at offset 5",
                                                    "error: missing on the disc: /more.txt"}))
      << result.out;

  // A third session carries the second one's files too.
  writeFile(path("third/three.txt"), "three\n");
  write = vdrive({"-M", "/dev/sr0", "-R", "-J", path("third")}, "growisofs-dummy");
  ASSERT_EQ(write.code, 0) << write.out;
  result = verify({path("third"), "/dev/sr0"}, env_);
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_TRUE(result.errors().empty()) << result.out;
}

// Without a drive-to-drive copier the copy is the master's ISO 9660 volume alone, taken
// to the size its descriptor gives: the padding behind it is not copied, and is no
// difference. The volume itself still is compared to its last byte.
TEST_F(VirtualDriveTest, CopyOfTheVolumeAloneIsComparedOverTheVolume) {
  ASSERT_EQ(vdrive({"add"}).code, 0);
  ASSERT_EQ(vdrive({"add"}).code, 0);
  makeSource("src");
  makeImage("disc.iso", "src", {"-R", "-J"});
  const std::string volume = readFile(path("disc.iso"));
  const std::string padding(512 * 2048, '\0');
  writeFile(path("master.iso"), volume + padding);
  ASSERT_EQ(vdrive({"insert", "0", "CD-ROM", "--image", path("master.iso")}).code, 0);
  Result copy = vdrive({"dev=0,1,0", "gracetime=0", "-isosize", "/dev/scd0"}, "cdrecord-dummy");
  ASSERT_EQ(copy.code, 0) << copy.out;
  Result result = verify({"/dev/scd0", "/dev/scd1"}, env_);
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_TRUE(result.errors().empty()) << result.out;

  struct Case {
    const char* what;
    std::string copy;
    std::string error;
  };
  std::string lastByte = volume;
  lastByte.back() ^= 1;
  const std::string shorter = volume.substr(0, volume.size() - 4 * 2048);
  for (const Case& c : {
           Case{"the volume's last byte changed", lastByte + padding.substr(0, 2048),
                "error: /dev/scd0: differs from the disc at offset " +
                    std::to_string(volume.size() - 1) + " (1 sector)"},
           Case{"the copy cut inside the volume", shorter,
                "error: the disc ends " + std::to_string(shorter.size()) +
                    " bytes into /dev/scd0, which has " +
                    std::to_string(volume.size() + padding.size())},
       }) {
    SCOPED_TRACE(c.what);
    writeFile(path("copy.iso"), c.copy);
    ASSERT_EQ(vdrive({"insert", "1", "CD-R", "--image", path("copy.iso")}).code, 0);
    result = verify({"/dev/scd0", "/dev/scd1"}, env_);
    EXPECT_EQ(result.code, 1) << result.out;
    EXPECT_EQ(result.errors(), std::set<std::string>{c.error}) << result.out;
  }
}

// A master of several sessions: a copy taken to the size the first volume's descriptor
// gives holds that volume alone and has lost every later session, so it differs however
// well the volume itself matches. A copy of the whole disc matches.
TEST_F(VirtualDriveTest, CopyOfAMultisessionMasterIsComparedWithTheWholeMaster) {
  ASSERT_EQ(vdrive({"add"}).code, 0);
  ASSERT_EQ(vdrive({"add"}).code, 0);
  writeFile(path("first/one.txt"), "one\n");
  makeImage("first.iso", "first", {"-R", "-J"});
  Result write = vdrive({"dev=0,0,0", "-multi", "-data", path("first.iso")}, "cdrecord-dummy");
  ASSERT_EQ(write.code, 0) << write.out;
  Result msinfo = vdrive({"dev=0,0,0", "-msinfo"}, "cdrecord-dummy");
  ASSERT_EQ(msinfo.code, 0) << msinfo.out;
  writeFile(path("second/two.bin"), randomBytes(100000, 4));
  makeImage("second.iso", "second",
            {"-R", "-J", "-C", linesOf(msinfo.out).at(0), "-M", drives_ + "/0/medium.img"});
  write = vdrive({"dev=0,0,0", "-multi", "-data", path("second.iso")}, "cdrecord-dummy");
  ASSERT_EQ(write.code, 0) << write.out;
  const std::string master = readFile(drives_ + "/0/medium.img");

  Result copy = vdrive({"dev=0,1,0", "-isosize", "/dev/scd0"}, "cdrecord-dummy");
  ASSERT_EQ(copy.code, 0) << copy.out;
  const std::string copied = readFile(drives_ + "/1/medium.img");
  ASSERT_EQ(copied, master.substr(0, copied.size()));
  ASSERT_LT(copied.size(), master.size()) << "the copy holds more than the first volume";
  Result result = verify({"/dev/scd0", "/dev/scd1"}, env_);
  EXPECT_EQ(result.code, 1) << result.out;
  ASSERT_EQ(result.errors().size(), 1u) << result.out;
  EXPECT_TRUE(result.errors().begin()->starts_with("error: the disc ends " +
                                                   std::to_string(copied.size()) +
                                                   " bytes into /dev/scd0, which has "))
      << result.out;

  writeFile(path("whole.iso"), master);
  ASSERT_EQ(vdrive({"insert", "1", "CD-R", "--image", path("whole.iso")}).code, 0);
  result = verify({"/dev/scd0", "/dev/scd1"}, env_);
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_TRUE(result.errors().empty()) << result.out;
}

// Installed set-user-id root, the verifier opens nothing but drives with root's rights.
TEST_F(VerifyTest, SetuidVerifierOpensNothingButDrives) {
  using diduvuvir::helper_test::kNobody;
  // Without the means to install a set-user-id copy there is nothing to test, and the skip gives
  // the reason.
  if (std::string why = diduvuvir::helper_test::setuidUnavailable(root_); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ::chmod(root_.c_str(), 0755);
  const std::string verifier = path("DIDazozod");
  // mkdtemp creates the directory for its owner alone. The wider mode set above lets the
  // unprivileged child reach this copy.
  ASSERT_TRUE(diduvuvir::helper_test::makeSetuidCopy(kVerifier, verifier));
  makeSource("src");
  makeImage("secret.iso", "src", {"-R", "-J", "-p", "Key: secret, root only"});
  ::chmod(path("secret.iso").c_str(), 0600);
  const std::string drives = path("drives");
  fs::create_directories(drives);
  Result added = run({kVdrive, "add"}, {"VDRIVE_DIR=" + drives});
  ASSERT_EQ(added.code, 0) << added.out;
  // The same image goes into virtual drive 0, so the cases below can ask for it by path and by
  // device.
  Result inserted = run({kVdrive, "insert", "0", "CD-R", "--image", path("secret.iso")},
                        {"VDRIVE_DIR=" + drives});
  ASSERT_EQ(inserted.code, 0) << inserted.out;

  auto asNobody = [](pid_t) {
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. Status 126 marks a failure here and cannot pass for the 2 expected below.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(126);
    }
  };
  // The image is asked for as a disc, through the virtual drive and as a source; /dev/null is a
  // device node that is no drive. The fourth case has a source the user may read, so it fails on
  // the disc alone.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-readISOHeader", "0", path("secret.iso")},
           {"-readISOHeader", "0", "/dev/scd0"},
           {"-readISOHeader", "0", "/dev/null"},
           {path("src"), path("secret.iso")},
           {path("secret.iso"), path("secret.iso")},
       }) {
    std::vector<std::string> argv{verifier};
    argv.insert(argv.end(), args.begin(), args.end());
    Result result = run(argv, {"VDRIVE_DIR=" + drives}, asNobody);
    EXPECT_EQ(result.code, 2) << result.out;
    EXPECT_EQ(result.errors().size(), 1u) << result.out;
    // Neither the identifier nor a progress line may appear, since either would show that the
    // image had been read.
    EXPECT_FALSE(contains(result.out, "preparer ID")) << result.out;
    EXPECT_FALSE(contains(result.out, "MB, ")) << result.out;
  }
  // The same program without the rights to guard reads the image as any file.
  Result result = run({verifier, "-readISOHeader", "0", path("secret.iso")});
  EXPECT_TRUE(contains(result.out, "preparer ID = Key: secret, root only\n")) << result.out;
}

}  // namespace
