/*
 * Checks the image tool's command line in two ways: as a list of words compared in order, and by
 * running the real tool and reading the image back. A fixture pins the time zone and supplies a
 * base request that tests alter before passing it to buildArguments. A derived fixture hands the
 * result to startMkisofs, waits for the exit code and inspects the image with a second tool. Tests
 * of the pure text and decision helpers need no fixture, as no date enters them.
 */
#include "recording/mkisofs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// 2003-07-04 09:05:33 UTC.
constexpr std::time_t kFourthOfJuly = 1057309533;

// Converts to standard strings, so that whole argument lists can be compared with the expected
// ones in one step.
std::vector<std::string> words(const std::vector<String>& args) {
  std::vector<std::string> out;
  for (const String& arg : args) out.push_back(arg.str());
  return out;
}

// The date texts depend on the local time zone: the tests fix it to UTC and put the
// caller's back afterwards.
class MkisofsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTZ_ = tz != nullptr;
    // The text is copied now because setenv may invalidate the pointer that getenv returned.
    if (hadTZ_) oldTZ_ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; otherwise local times could still follow the old zone.
    tzset();
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      // A TZ that was unset has to be unset again: an empty value would mean UTC instead of the
      // system's own zone.
      unsetenv("TZ");
    }
    tzset();
  }

  // A request as "createImage" would make it: no writer, nothing optional set.
  MkisofsRequest baseRequest() const {
    MkisofsRequest request;
    request.sessionDirectory = dir_.path();
    request.volumeID = "Photos";
    // Both times in the request are the same moment, so the expected texts need a single date.
    request.now = kFourthOfJuly;
    request.preparer = Mkisofs::kPreparer;
    request.connectionOpened = kFourthOfJuly;
    request.userName = "joe";
    request.organization = "Acme";
    return request;
  }

  // A disc that already holds a session: not blank, last session at 0, next one at 11400. Tests
  // set nextSessionStart to 0 to turn it into a first session, which drops the multisession words.
  static MkisofsWriter cdR() {
    MkisofsWriter writer;
    writer.mediumType = "CD-R";
    writer.blank = 0;
    writer.lastSessionStart = 0;
    writer.nextSessionStart = 11400;
    writer.deviceArgument = "0,1,0";
    writer.imageFile = "/spool/image1.iso";
    return writer;
  }

  TempDir dir_;
  bool hadTZ_ = false;
  std::string oldTZ_;
};

const std::vector<std::string> kCommonStart = {"-follow-links", "-full-iso9660-filenames"};
// The connection's time in UTC, followed by user and organization. It matches only while the
// fixture holds TZ at UTC.
const std::string kPublisher = "20030704 09:05:33, User: joe, Org: Acme";

TEST_F(MkisofsTest, BuildsTheWholeCommandLineInOrder) {
  // Has to exist on disk, because the builder leaves out a default files directory that it cannot
  // find.
  fs::create_directories(dir_.file("defaults"));
  struct Row {
    const char* name;
    // Applied to a fresh base request, so no row sees the changes of another.
    std::function<void(MkisofsRequest&)> set;
    // The full list, compared word by word: an extra, missing or moved word fails the row.
    std::vector<std::string> expected;
    // True where the image itself leaves on standard output, since messages mixed into it would
    // spoil the image. With an image file, or for a DVD, messages may share the pipe.
    bool separateStderr;
  };
  const std::vector<Row> rows = {
      {"no writer: the image leaves on standard output",
       [](MkisofsRequest&) {},
       {"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-volid", "Photos", "-p",
        "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "."},
       true},
      {"extra words split at blanks and tabs, extensions in their places",
       [](MkisofsRequest& r) {
         // Leading, trailing and doubled blanks must not produce empty words, which the tool would
         // take for arguments. The owner's words come first on the line.
         r.mkisofsArgs = "  -a\t\t-input-charset  utf-8 ";
         r.hfs = r.joliet = r.rockRidge = true;
       },
       {"-a", "-input-charset", "utf-8", "-hfs", "-joliet", "-follow-links",
        "-full-iso9660-filenames", "-rational-rock", "-verbose", "-gui", "-volid", "Photos", "-p",
        "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "."},
       true},
      {"CD-R from an image file, appending to a disc",
       [](MkisofsRequest& r) {
         r.imageOnTheFly = false;
         // The two session starts become one word, "0,11400", after -C, and the device to read the
         // old session from follows -M.
         r.writer = cdR();
       },
       {"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-o", "/spool/image1.iso",
        "-volid", "Photos", "-p", "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "-C", "0,11400", "-M",
        "0,1,0", "."},
       false},
      {"CD-RW on the fly: image on standard output, no -o",
       [](MkisofsRequest& r) {
         // The writer still names an image file here, yet no -o appears because the image is made
         // on the fly.
         r.writer = cdR();
         r.writer->mediumType = "CD-RW";
         r.writer->lastSessionStart = 20000;
         r.writer->nextSessionStart = 31402;
       },
       {"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-volid", "Photos", "-p",
        "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "-C", "20000,31402", "-M", "0,1,0", "."},
       true},
      {"blank TOC: the next session starts at its place but imports nothing",
       [](MkisofsRequest& r) {
         r.writer = cdR();
         // Only -M disappears compared with an appending run. -C has to stay, since the addresses
         // inside the image depend on where the session will lie on the disc.
         r.blankTOC = true;
       },
       {"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-volid", "Photos", "-p",
        "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "-C", "0,11400", "."},
       true},
      {"hidden contents: likewise",
       [](MkisofsRequest& r) {
         r.writer = cdR();
         r.hideContents = true;
       },
       {"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-volid", "Photos", "-p",
        "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "-C", "0,11400", "."},
       true},
      {"after an audio session: placed behind it, nothing to import",
       [](MkisofsRequest& r) {
         r.writer = cdR();
         // Importing is switched off by the request this time, while the session starts are those
         // of an appending run.
         r.importPrevious = false;
       },
       {"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-volid", "Photos", "-p",
        "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "-C", "0,11400", "."},
       true},
      {"first session of a CD-R: no -C",
       [](MkisofsRequest& r) {
         r.imageOnTheFly = false;
         r.writer = cdR();
         // A start of 0 means nothing lies before this session, so there is neither an offset to
         // give nor an older session to import.
         r.writer->nextSessionStart = 0;
       },
       {"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-o", "/spool/image1.iso",
        "-volid", "Photos", "-p", "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "."},
       false},
      {"a DVD: neither -o nor multisession words, one pipe for everything",
       [](MkisofsRequest& r) {
         r.imageOnTheFly = false;
         r.writer = cdR();
         // The medium type alone decides: the session starts, device and image file are all still
         // set, and none of them reaches the line.
         r.writer->mediumType = "DVD+RW";
       },
       {"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-volid", "Photos", "-p",
        "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "."},
       false},
      {"default files directory, trailing slashes removed, before the session",
       [this](MkisofsRequest& r) { r.defaultFilesDir = dir_.file("defaults") + "//"; },
       {"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-volid", "Photos", "-p",
        "DIDuvuvir Pro 2.6.7", "-P", kPublisher, dir_.file("defaults"), "."},
       true},
      {"UTF-8 names: the tool is told their character set",
       [](MkisofsRequest& r) {
         // The character set goes in front of the labels, behind the fixed words. The same request
         // without this flag gets no such words.
         r.utf8Names = true;
         r.joliet = r.rockRidge = true;
       },
       {"-joliet", "-follow-links", "-full-iso9660-filenames", "-rational-rock", "-verbose", "-gui",
        "-input-charset", "utf-8", "-volid", "Photos", "-p", "DIDuvuvir Pro 2.6.7", "-P",
        kPublisher, "."},
       true},
      {"UTF-8 names with one that is not: read as Latin-1, which takes any byte",
       [](MkisofsRequest& r) {
         r.utf8Names = true;
         // A single name outside UTF-8 changes the choice for the whole run, as the tool takes one
         // input character set for all names.
         r.foreignNames = true;
       },
       {"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-input-charset",
        "iso8859-1", "-volid", "Photos", "-p", "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "."},
       true},
      {"UTF-8 names in an HFS image: not told \"utf-8\", which the tool refuses there",
       [](MkisofsRequest& r) {
         r.utf8Names = true;
         // The HFS flag suppresses the "utf-8" words, not the UTF-8 names themselves; the tool is
         // left to its own default.
         r.hfs = true;
       },
       {"-hfs", "-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-volid", "Photos",
        "-p", "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "."},
       true},
      {"UTF-8 names in an ISO 9660:1999 image: likewise",
       [](MkisofsRequest& r) {
         r.utf8Names = true;
         // The level is recognized in the owner's free text, after that text has been split into
         // words, as no separate request field carries it.
         r.mkisofsArgs = "-iso-level 4";
       },
       {"-iso-level", "4", "-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-volid",
        "Photos", "-p", "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "."},
       true},
      {"a name that is not UTF-8 in an HFS image: Latin-1, which the tool has built in",
       [](MkisofsRequest& r) { r.utf8Names = r.foreignNames = r.hfs = true; },
       {"-hfs", "-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-input-charset",
        "iso8859-1", "-volid", "Photos", "-p", "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "."},
       true},
      {"UTF-8 names and the owner's own input character set: the owner's alone",
       [](MkisofsRequest& r) {
         r.utf8Names = true;
         // The spelling with two dashes counts as the same option; if it were missed, the line
         // would name two input character sets.
         r.mkisofsArgs = "--input-charset iso8859-1";
       },
       {"--input-charset", "iso8859-1", "-follow-links", "-full-iso9660-filenames", "-verbose",
        "-gui", "-volid", "Photos", "-p", "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "."},
       true},
      {"a default files directory that does not exist is left out",
       [this](MkisofsRequest& r) { r.defaultFilesDir = dir_.file("missing"); },
       {"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-volid", "Photos", "-p",
        "DIDuvuvir Pro 2.6.7", "-P", kPublisher, "."},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MkisofsRequest request = baseRequest();
    row.set(request);
    MkisofsCommand command = Mkisofs::buildArguments(request);
    EXPECT_EQ(words(command.arguments), row.expected);
    EXPECT_EQ(command.separateStderr, row.separateStderr);
  }
}

// A name the tool could not read as UTF-8 anywhere in the tree, also below a directory
// whose own name is fine; links are not followed, so a loop cannot hold the walk.
TEST_F(MkisofsTest, NamesAreUTF8LooksAtEveryNameOfTheTree) {
  // Every name in this first tree is well-formed, with characters of two and three bytes, so that
  // the later failures come from the one bad name added.
  const std::string root = dir_.file("tree");
  fs::create_directories(root + "/Ordner \xC3\xA9/deeper");
  // The literal is split before "e" because that letter is a hex digit and would otherwise be read
  // as part of the escape \x9F.
  std::ofstream(root +
                "/Ordner \xC3\xA9/deeper/Gr\xC3\xBC\xC3\x9F"
                "e \xE2\x82\xAC.txt")
      << "x";
  fs::create_directory_symlink(root, root + "/Ordner \xC3\xA9/loop");
  EXPECT_TRUE(Mkisofs::namesAreUTF8(String(root)));
  // A missing directory and an empty path count as UTF-8: there is no name in them that the tool
  // could fail to read.
  EXPECT_TRUE(Mkisofs::namesAreUTF8(String(dir_.file("missing"))));
  EXPECT_TRUE(Mkisofs::namesAreUTF8(String()));

  // Holds a bad name, but outside the tree. Once it is linked in, the result must stay true,
  // because the link's own name is fine and its target is not entered.
  const std::string outside = dir_.file("outside");
  fs::create_directories(outside);
  std::ofstream(outside +
                "/a\xFF"
                "b")
      << "x";
  fs::create_directory_symlink(outside, root + "/linked");
  EXPECT_TRUE(Mkisofs::namesAreUTF8(String(root)));

  // Four ways to be malformed: a byte that UTF-8 never uses, a Latin-1 letter standing alone, a
  // two-byte character cut after its lead byte, and an overlong form of the slash.
  for (const char* name : {"a\xFF"
                           "b",
                           "caf\xE9", "cut\xC3", "\xC0\xAF"}) {
    SCOPED_TRACE(name);
    const std::string path = root + "/Ordner \xC3\xA9/deeper/" + name;
    std::ofstream(path) << "x";
    EXPECT_FALSE(Mkisofs::namesAreUTF8(String(root)));
    // Removed again so that the next name is judged by itself.
    fs::remove(path);
  }
}

// The emulation follows the boot file's size on disk, read from the session directory.
TEST_F(MkisofsTest, BootEmulationFollowsTheBootFileSize) {
  struct Row {
    long long size;  // -1: no such file
    std::vector<std::string> expected;
  };
  // The first three sizes are 1200, 1440 and 2880 KB, those of diskettes, and get no emulation
  // word because diskette emulation is the tool's default. The match is exact: one byte more,
  // 1474561, already means no emulation. From 10485760 bytes, which is 10 * 1024 * 1024, the file
  // is booted as a hard disk; one byte less is not.
  const std::vector<Row> rows = {
      {1228800, {"-eltorito-boot", "boot/image"}},
      {1474560, {"-eltorito-boot", "boot/image"}},
      {2949120, {"-eltorito-boot", "boot/image"}},
      {1474561, {"-eltorito-boot", "boot/image", "-no-emul-boot"}},
      {2048, {"-eltorito-boot", "boot/image", "-no-emul-boot"}},
      {10485759, {"-eltorito-boot", "boot/image", "-no-emul-boot"}},
      {10485760, {"-eltorito-boot", "boot/image", "-hard-disk-boot"}},
      {-1, {"-eltorito-boot", "boot/image", "-no-emul-boot"}},
  };
  fs::create_directories(dir_.file("boot"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    // Clears the previous row's file, which the row without a file depends on. Removing a file
    // that is not there is no error.
    fs::remove(dir_.file("boot/image"));
    if (row.size >= 0) {
      testing::writeFile(dir_.file("boot/image"), "");
      // The file is created empty and then stretched, so even the 10 MB row needs no data to be
      // written.
      fs::resize_file(dir_.file("boot/image"), static_cast<std::uintmax_t>(row.size));
    }
    MkisofsRequest request = baseRequest();
    request.bootImage = "boot/image";
    std::vector<std::string> args = words(Mkisofs::buildArguments(request).arguments);
    // Guards the range below: begin() plus the expected count must not pass the end of a list that
    // came out too short.
    ASSERT_GE(args.size(), row.expected.size());
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + row.expected.size()),
              row.expected);
  }
}

// A path to a plain file that ends in a slash cannot be looked up, and a file not found gets
// "-no-emul-boot". The hard disk word therefore proves that the size was read without the slash.
TEST_F(MkisofsTest, BootFileIsFoundDespiteATrailingSlash) {
  testing::writeFile(dir_.file("boot.img"), "");
  fs::resize_file(dir_.file("boot.img"), 10485760);
  MkisofsRequest request = baseRequest();
  request.bootImage = "boot.img/";
  std::vector<std::string> args = words(Mkisofs::buildArguments(request).arguments);
  ASSERT_GE(args.size(), 3u);
  // Words 0 and 1 are the boot option and its file, so the emulation word is at 2.
  EXPECT_EQ(args[2], "-hard-disk-boot");
}

TEST_F(MkisofsTest, VolumeIDDefaultFixAndCut) {
  // An empty ID becomes the request's date and time. For HFS each colon turns into an underscore,
  // in given IDs as well as in the derived one. The cut is counted in bytes, not characters: 40
  // digits become 32.
  const std::vector<testing::Exchange> rows = {
      {"", "2003-07-04 09:05"},
      {"hfs:", "2003-07-04 09_05"},
      {"hfs:a:b:c", "a_b_c"},
      {"a:b", "a:b"},
      {"1234567890123456789012345678901234567890", "12345678901234567890123456789012"},
      {"12345678901234567890123456789012", "12345678901234567890123456789012"},
      // A two-byte character across the 32-byte boundary is dropped whole.
      {"1234567890123456789012345678901\xc3\xa9xyz", "1234567890123456789012345678901"},
      {"-volid", "-volid"},
  };
  testing::expectExchanges(rows, [this](const std::string& input) {
    MkisofsRequest request = baseRequest();
    // The prefix is this table's own switch for an HFS image and is stripped before the ID is set,
    // so "hfs:" by itself tests the empty ID.
    request.hfs = input.starts_with("hfs:");
    request.volumeID = request.hfs ? input.substr(4) : input;
    MkisofsCommand command = Mkisofs::buildArguments(request);
    std::vector<std::string> args = words(command.arguments);
    // The command reports the ID it used, so that the session keeps it for later images.
    EXPECT_EQ(command.volumeID.str(), args[(request.hfs ? 6 : 5)]);
    return command.volumeID.str();
  });
}

// With no optional words set, the preparer's option is at 6 and the publisher's at 8.
TEST_F(MkisofsTest, PreparerAndPublisherAreCutTo128) {
  MkisofsRequest request = baseRequest();
  request.preparer = Mkisofs::makePreparer(Mkisofs::kPreparer, std::string(200, 'k'));
  request.userName = std::string(150, 'u');
  std::vector<std::string> args = words(Mkisofs::buildArguments(request).arguments);
  ASSERT_EQ(args[6], "-p");
  // "Key: " takes 5 bytes and leaves 123 of the 128 for the key, so the program name behind it is
  // lost.
  EXPECT_EQ(args[7], "Key: " + std::string(123, 'k'));
  ASSERT_EQ(args[8], "-P");
  // The date and ", User: " take 25 bytes, so 103 of the 150 letters remain and the organization
  // is cut off.
  EXPECT_EQ(args[9], ("20030704 09:05:33, User: " + std::string(150, 'u')).substr(0, 128));
}

// Each bad byte gives one underscore, so the text keeps its length in bytes. After a broken
// sequence the check resumes at the very next byte, which is why the "z" behind two stray bytes
// survives. Quotes and angle brackets are ordinary characters here.
TEST(LabelText, KeepsWellFormedUTF8AndReplacesEveryOtherByte) {
  const std::vector<testing::Exchange> rows = {
      {"plain 'quoted' <b>x</b>", "plain 'quoted' <b>x</b>"},
      {"a\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbfz",
       "a\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbfz"},
      {"a\xff'\"<b>", "a_'\"<b>"},
      {"\x80\xbf", "__"},            // continuation bytes without a lead
      {"\xc3", "_"},                 // cut short at the end
      {"\xe2\x82z", "__z"},          // cut short before another character
      {"\xc0\xaf\xc1\xbf", "____"},  // overlong two-byte forms
      {"\xe0\x80\xaf", "___"},       // overlong three-byte form
      {"\xed\xa0\x80", "___"},       // a surrogate
      {"\xf4\x90\x80\x80", "____"},  // above U+10FFFF
      {"\xf5\xfe\xff", "___"},
  };
  testing::expectExchanges(
      rows, [](const std::string& input) { return Mkisofs::labelText(String(input)).str(); });
}

// Covers the path through buildArguments: the volume ID, the key and the user name each carry one
// bad byte, and each arrives with an underscore in its place.
TEST_F(MkisofsTest, ClientTextsBecomeLabelTexts) {
  MkisofsRequest request = baseRequest();
  request.volumeID = "v\xff";
  request.preparer = Mkisofs::makePreparer(Mkisofs::kPreparer, "k\xfe");
  request.userName = "u\xff'\"<b>";
  MkisofsCommand command = Mkisofs::buildArguments(request);
  std::vector<std::string> args = words(command.arguments);
  // The returned ID is the cleaned one, so what the session stores equals what the image carries.
  EXPECT_EQ(command.volumeID, "v_");
  EXPECT_EQ(args[5], "v_");
  EXPECT_EQ(args[7], "Key: k_, DIDuvuvir Pro 2.6.7");
  EXPECT_EQ(args[9], "20030704 09:05:33, User: u_'\"<b>, Org: Acme");
}

// Without a key the program name stands alone, with no empty "Key:" in front.
TEST(MakePreparer, PutsTheKeyInFrontSoThatItSurvivesTheCut) {
  EXPECT_EQ(Mkisofs::makePreparer("DIDuvuvir Pro 2.6.7", ""), "DIDuvuvir Pro 2.6.7");
  EXPECT_EQ(Mkisofs::makePreparer("DIDuvuvir Pro 2.6.7", "s3cret"),
            "Key: s3cret, DIDuvuvir Pro 2.6.7");
}

// A start of -1 stands for not known. The answer is true for a CD-R or CD-RW that is not marked
// blank and lacks at least one of its two starts. A start of 0 is a known value, so 0,0 needs no
// query, and a blank disc has no sessions to ask about.
TEST(NeedsMsinfo, OnlyForACdRWhoseSessionsAreNotKnown) {
  struct Row {
    const char* type;
    int blank, last, next;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"CD-R", -1, -1, -1, true},   {"CD-RW", 0, 0, -1, true}, {"CD-R", 0, -1, 11400, true},
      {"CD-R", 0, 0, 11400, false}, {"CD-R", 0, 0, 0, false},  {"CD-R", 1, -1, -1, false},
      {"DVD+R", -1, -1, -1, false}, {"", -1, -1, -1, false},
  };
  for (const Row& row : rows) {
    MkisofsWriter writer;
    writer.mediumType = row.type;
    writer.blank = row.blank;
    writer.lastSessionStart = row.last;
    writer.nextSessionStart = row.next;
    EXPECT_EQ(Mkisofs::needsMsinfo(writer), row.expected)
        << row.type << " blank " << row.blank << " " << row.last << "," << row.next;
  }
}

// The built line run through the real tool, and the image read back with the real
// reader: every text arrives where it was meant to, also texts that look like options.
class MkisofsRunTest : public MkisofsTest {
 protected:
  void SetUp() override {
    // Comes before the skip because TearDown runs for a skipped test too, and would otherwise
    // restore a time zone that was never saved.
    MkisofsTest::SetUp();
    if (access(kTool, X_OK) != 0 || access(kReader, X_OK) != 0) {
      GTEST_SKIP() << "genisoimage or isoinfo is not installed";
    }
  }

  // Runs the tool for `request`; returns its exit code, its lines in `lines`.
  int makeImage(const MkisofsRequest& request, std::vector<std::string>* lines = nullptr) {
    MkisofsCommand command = Mkisofs::buildArguments(request);
    Process mkisofs(kTool);
    Mkisofs::startMkisofs(mkisofs, request, command);
    // Reads until the tool closes its output, then asks for the exit code. Without this a full
    // pipe could block the tool.
    while (const char* line = mkisofs.nextLine(60)) {
      if (lines) lines->push_back(line);
    }
    return mkisofs.getResult();
  }

  // The output of isoinfo with `args`.
  static std::string isoinfo(const std::vector<std::string>& args) {
    Process reader(kReader);
    for (const std::string& arg : args) reader.addArg(String(arg));
    reader.start(nullptr);
    std::string out;
    while (const char* line = reader.nextLine(60)) out += std::string(line) + "\n";
    // A non-fatal check: the output is still returned, so the caller's own messages can show it.
    EXPECT_EQ(reader.getResult(), 0);
    return out;
  }

  static constexpr const char* kTool = "/usr/bin/genisoimage";
  static constexpr const char* kReader = "/usr/bin/isoinfo";
};

TEST_F(MkisofsRunTest, TheRealToolTakesEveryTextAsGiven) {
  fs::create_directories(dir_.file("session/docs"));
  testing::writeFile(dir_.file("session/docs/readme.txt"), "hello\n");
  // The tool is given "." and finds this name by walking the directory, so the name never appears
  // among its arguments.
  testing::writeFile(dir_.file("session/-rf"), "a file named like an option\n");
  fs::create_directories(dir_.file("defaults"));
  testing::writeFile(dir_.file("defaults/autorun.inf"), "[autorun]\n");

  MkisofsRequest request = baseRequest();
  request.sessionDirectory = dir_.file("session");
  request.rockRidge = true;
  request.joliet = true;
  // Stands right behind "-volid", so the tool takes it as that option's value although it begins
  // like an option.
  request.volumeID = "-o /tmp/evil";
  request.preparer = Mkisofs::makePreparer(Mkisofs::kPreparer, "-help");
  request.userName = "-x";
  request.organization = "-M /dev/null";
  request.defaultFilesDir = dir_.file("defaults/");
  request.imageOnTheFly = false;
  request.writer = cdR();
  // Makes it a first session, so the tool is not told to read an older one from the device
  // "0,1,0".
  request.writer->nextSessionStart = 0;
  request.writer->imageFile = dir_.file("image.iso");

  ASSERT_EQ(makeImage(request), 0);
  // Had the volume ID been read as an option, the image would have been written to this path.
  ASSERT_FALSE(fs::exists("/tmp/evil"));

  std::string header = isoinfo({"-d", "-i", dir_.file("image.iso")});
  EXPECT_NE(header.find("Volume id: -o /tmp/evil\n"), std::string::npos) << header;
  EXPECT_NE(header.find("Data preparer id: Key: -help, DIDuvuvir Pro 2.6.7\n"), std::string::npos)
      << header;
  EXPECT_NE(header.find("Publisher id: " + std::string("20030704 09:05:33, User: -x, Org: ") +
                        "-M /dev/null\n"),
            std::string::npos)
      << header;

  // Lists the Rock Ridge names, which keep case and length, unlike plain ISO 9660 ones. The blank
  // in front of each name ties the match to the name's start. A file from the default directory
  // lies beside those of the session.
  std::string listing = isoinfo({"-R", "-l", "-i", dir_.file("image.iso")});
  for (const char* name : {" readme.txt", " -rf", " autorun.inf", " docs"}) {
    EXPECT_NE(listing.find(name), std::string::npos) << name << " missing in\n" << listing;
  }
  EXPECT_EQ(isoinfo({"-R", "-i", dir_.file("image.iso"), "-x", "/docs/readme.txt"}), "hello\n");
}

// Feeds texts beyond each limit, so that the cut forms have the greatest length the builder can
// produce: 32 bytes for the volume ID, 128 for the preparer and publisher.
TEST_F(MkisofsRunTest, TheLongestTextsAreAcceptedByTheRealTool) {
  fs::create_directories(dir_.file("session"));
  testing::writeFile(dir_.file("session/a"), "a");
  MkisofsRequest request = baseRequest();
  request.sessionDirectory = dir_.file("session");
  request.volumeID = std::string(40, 'v');
  request.preparer = Mkisofs::makePreparer(Mkisofs::kPreparer, std::string(200, 'k'));
  request.userName = std::string(200, 'u');
  request.imageOnTheFly = false;
  request.writer = cdR();
  request.writer->nextSessionStart = 0;
  request.writer->imageFile = dir_.file("image.iso");

  ASSERT_EQ(makeImage(request), 0);
  std::string header = isoinfo({"-d", "-i", dir_.file("image.iso")});
  EXPECT_NE(header.find("Volume id: " + std::string(32, 'v') + "\n"), std::string::npos) << header;
  // The newline in the searched text proves that nothing follows the 123rd letter.
  EXPECT_NE(header.find("Data preparer id: Key: " + std::string(123, 'k') + "\n"),
            std::string::npos)
      << header;
}

// With Joliet names the real tool gives up on a label byte it cannot convert, but only
// once it writes the labels: a measuring run passes. The labels as built are taken.
TEST_F(MkisofsRunTest, LabelsWithBytesOutsideUTF8MakeAJolietImage) {
  fs::create_directories(dir_.file("session"));
  testing::writeFile(dir_.file("session/a"), "a");
  MkisofsRequest request = baseRequest();
  request.sessionDirectory = dir_.file("session");
  request.joliet = true;
  request.volumeID = "v\xff";
  request.preparer = Mkisofs::makePreparer(Mkisofs::kPreparer, "k\xff");
  request.userName = "u\xff'\"<b>x</b>";
  // Needs a full image, since a size-only run would end before the labels are written.
  request.imageOnTheFly = false;
  request.writer = cdR();
  request.writer->nextSessionStart = 0;
  request.writer->imageFile = dir_.file("image.iso");

  std::vector<std::string> lines;
  // On failure the tool's own lines are printed, as its exit code does not say which label it
  // refused.
  ASSERT_EQ(makeImage(request, &lines), 0) << ::testing::PrintToString(lines);
  std::string header = isoinfo({"-d", "-i", dir_.file("image.iso")});
  EXPECT_NE(header.find("Volume id: v_\n"), std::string::npos) << header;
  EXPECT_NE(header.find("User: u_'\"<b>x</b>, Org: Acme\n"), std::string::npos) << header;
}

// The real tool refuses "-input-charset utf-8" for HFS and ISO 9660:1999 images; UTF-8
// names in either still give an image.
TEST_F(MkisofsRunTest, UTF8NamesMakeHfsAndIso9660_1999Images) {
  fs::create_directories(dir_.file("session"));
  testing::writeFile(dir_.file("session/Gr\xc3\xbc\xc3\x9f"
                               "e.txt"),
                     "hello\n");
  // The second pass writes the same image path again, and both passes read the same session.
  for (const bool hfs : {true, false}) {
    SCOPED_TRACE(hfs ? "HFS" : "-iso-level 4");
    MkisofsRequest request = baseRequest();
    request.sessionDirectory = dir_.file("session");
    request.utf8Names = true;
    // Rock Ridge keeps the long name in the image, where the reader looks it up below.
    request.rockRidge = request.joliet = true;
    request.hfs = hfs;
    if (!hfs) request.mkisofsArgs = "-iso-level 4";
    request.imageOnTheFly = false;
    request.writer = cdR();
    request.writer->nextSessionStart = 0;
    request.writer->imageFile = dir_.file("image.iso");
    std::vector<std::string> lines;
    ASSERT_EQ(makeImage(request, &lines), 0) << ::testing::PrintToString(lines);
    // The file is asked for by its UTF-8 bytes, so the content comes back only if the name went
    // into the image unchanged.
    EXPECT_EQ(isoinfo({"-R", "-i", dir_.file("image.iso"), "-x",
                       "/Gr\xc3\xbc\xc3\x9f"
                       "e.txt"}),
              "hello\n");
  }
}

// "-C" and "-M" as built make a real second session: placed behind the first, its
// directory shows the files of both.
TEST_F(MkisofsRunTest, AppendsASessionThatShowsThePreviousOne) {
  fs::create_directories(dir_.file("first"));
  testing::writeFile(dir_.file("first/first.txt"), "one\n");
  fs::create_directories(dir_.file("second"));
  testing::writeFile(dir_.file("second/second.txt"), "two\n");

  MkisofsRequest request = baseRequest();
  request.rockRidge = true;
  request.imageOnTheFly = false;
  request.sessionDirectory = dir_.file("first");
  request.writer = cdR();
  request.writer->nextSessionStart = 0;
  request.writer->imageFile = dir_.file("disc.iso");
  ASSERT_EQ(makeImage(request), 0);

  // The image's length in 2048-byte sectors is the number of the first sector behind it, where the
  // next session begins.
  const auto firstSectors = static_cast<int>(fs::file_size(dir_.file("disc.iso")) / 2048);
  request.sessionDirectory = dir_.file("second");
  request.writer->lastSessionStart = 0;
  request.writer->nextSessionStart = firstSectors;
  request.writer->deviceArgument = dir_.file("disc.iso");  // the old session's bytes
  // A new output path, because the first image now serves as the disc being read.
  request.writer->imageFile = dir_.file("session2.iso");
  ASSERT_EQ(makeImage(request), 0);

  // The disc: the second session written at its start sector behind the first.
  fs::resize_file(dir_.file("disc.iso"), static_cast<std::uintmax_t>(firstSectors) * 2048);
  // Both files are read into memory before the path is opened for writing, so the disc may be
  // source and target at once.
  testing::writeFile(dir_.file("disc.iso"), testing::readFile(dir_.file("disc.iso")) +
                                                testing::readFile(dir_.file("session2.iso")));
  // "-T" names the sector where the last session begins, so the reader takes the directory from
  // there and not from the first session.
  std::string listing =
      isoinfo({"-R", "-l", "-i", dir_.file("disc.iso"), "-T", std::to_string(firstSectors)});
  EXPECT_NE(listing.find(" first.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" second.txt"), std::string::npos) << listing;

  // Without importing, the new session holds only its own files.
  request.blankTOC = true;
  // With the blank TOC flag "-M" falls away while "-C" keeps the start sector, so the addresses
  // inside still count from the start of the disc.
  request.writer->imageFile = dir_.file("alone.iso");
  ASSERT_EQ(makeImage(request), 0);
  // This file holds the second session alone, so "-N" gives its planned start sector, which the
  // reader subtracts from the addresses.
  listing = isoinfo({"-R", "-l", "-i", dir_.file("alone.iso"), "-N", std::to_string(firstSectors)});
  EXPECT_EQ(listing.find(" first.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" second.txt"), std::string::npos) << listing;
}

}  // namespace
}  // namespace diduvuvir
