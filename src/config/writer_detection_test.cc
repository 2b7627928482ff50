// Writer detection and tool checks against real child processes: a small fake tool
// (a shell script) prints the transcript that a test stored for its name and arguments.

#include "config/writer_detection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "config/config.h"
#include "config/config_item.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;

// Prints <dir>/<key>.out and exits with <dir>/<key>.rc (default 0), where the key is
// the tool's name and its arguments with every non-alphanumeric character made '_'.
// Every call is appended to <dir>/calls.log.
constexpr const char* kFakeTool = R"sh(#!/bin/sh
dir=$(dirname "$0")
name=$(basename "$0")
printf '%s %s\n' "$name" "$*" >> "$dir/calls.log"
key=$(printf '%s' "$name $*" | tr -c '[:alnum:]' '_')
[ -f "$dir/$key.out" ] && cat "$dir/$key.out"
[ -f "$dir/$key.rc" ] && exit "$(cat "$dir/$key.rc")"
exit 0
)sh";

// Creates missing parent directories, so a test can name a deep path such as proc/ide/hdc/media
// directly. An existing file is replaced, which lets a test store a new transcript over an old
// one. The text is written with its full length, embedded null bytes included.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string rather than an error. calls() relies on
// this when no tool has run yet, and realTranscript() turns it into a test failure.
std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The message and help of what `action` throws; fails the test when nothing is thrown.
template <typename Action>
Exception thrownBy(Action action) {
  // Only Exception is caught; any other exception type passes through and ends the test as an
  // unexpected error.
  try {
    action();
  } catch (const Exception& e) {
    return e;
  }
  // ADD_FAILURE does not leave the function, so a placeholder with the message "none" is returned
  // and the caller's own comparisons fail as well.
  ADD_FAILURE() << "no Exception thrown";
  return Exception(String("none"));
}

// Used alone it is the scan of a bus without drives; tests append drive lines to it, each starting
// with a tab and the bus, target and unit numbers.
constexpr const char* kScanHeader =
    "Linux sg driver version: 3.5.34\n"
    "scsibus0:\n";

// Expected to yield the media "CD-R, CD-RW, DVD-R, DVD-RW" with DVD support on. There is no DVD+R
// line, so the DVD+ speeds come out as 0, and the 40x in the last line is not what ends up as
// speedCD, which the first test expects to be 16.
constexpr const char* kWriterCaps =
    "Drive capabilities, per MMC-3 page 2A:\n"
    "\n"
    "  Does read CD-R media\n"
    "  Does write CD-R media\n"
    "  Does read CD-RW media\n"
    "  Does write CD-RW media\n"
    "  Does read DVD-ROM media\n"
    "  Does read DVD-R media\n"
    "  Does write DVD-R media\n"
    "  Does read DVD-RAM media\n"
    "  Does write DVD-RAM media\n"
    "  Does support test writing\n"
    "\n"
    "  Maximum read  speed:  7056 kB/s (CD  40x, DVD  5x)\n";

// Each write line says "Does not write", so a drive with this answer has no writable media and
// counts as a reader. A match on the word "write" alone would get this wrong.
constexpr const char* kReaderCaps =
    "Drive capabilities, per MMC-3 page 2A:\n"
    "\n"
    "  Does read CD-R media\n"
    "  Does not write CD-R media\n"
    "  Does read CD-RW media\n"
    "  Does not write CD-RW media\n"
    "  Does read DVD-ROM media\n"
    "  Does read DVD-R media\n"
    "  Does not write DVD-R media\n";

// Gives each test its own temporary tree: tools holds the fake tools, their transcripts and the
// call log, while dev and proc/ide stand for the system directories. Tests store transcripts
// first, then run a method of detection_, then look at config_ and, where it matters, at the calls
// that were made.
class WriterDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/detection-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    tools_ = root_ / "tools";
    writeFile(tools_ / "fake", kFakeTool);
    fs::permissions(tools_ / "fake", fs::perms::owner_all);
    // One script serves as all the tools. It takes its name from the path it was started by, so
    // the symlink's name selects the transcript, and the symlink's directory is where transcripts
    // and log are found.
    for (const char* name :
         {"cdrecord", "cdrdao", "ZLVrootGate", "mkisofs", "growisofs", "mpg123", "ogg123", "sox"}) {
      fs::create_symlink(tools_ / "fake", tools_ / name);
    }
    // A 2.6 kernel is the default; a test that needs another one calls makeConfig() again, which
    // discards the items set so far.
    makeConfig("Linux version 2.6.32 (builder@host) #1 SMP\n");
  }

  void TearDown() override { fs::remove_all(root_); }

  // A fresh Config with the built-in items on a host whose kernel reports `kernelLine`,
  // with every tool path pointing at the fake tools.
  void makeConfig(const std::string& kernelLine) {
    // The file has to be in place before createItems() is given its path below.
    writeFile(root_ / "version", kernelLine);
    HostEnvironment host;
    host.procVersionPath = (root_ / "version").c_str();
    config_ = std::make_unique<Config>();
    config_->createItems(host);
    // Built on the new Config, so both objects must be replaced together; a detection_ kept from
    // an earlier call would still refer to the Config just destroyed.
    detection_ = std::make_unique<WriterDetection>(*config_);
    usePrivatePaths(*detection_);
    // The internal and the simulation path of a tool lead to the same fake, so a stored transcript
    // answers in either mode. Tests that care about the difference change one of the paths.
    const struct {
      const char* item;
      const char* tool;
    } paths[] = {
        {"cdrecordInternalPath", "cdrecord"},
        {"cdrecordSimulationPath", "cdrecord"},
        {"cdrdaoInternalPath", "cdrdao"},
        {"cdrdaoSimulationPath", "cdrdao"},
        {"mkisofsInternalPath", "mkisofs"},
        {"growisofsPath", "growisofs"},
        {"mpg123Path", "mpg123"},
        {"ogg123Path", "ogg123"},
        {"soxPath", "sox"},
        {"rootGatePath", "ZLVrootGate"},
    };
    for (const auto& path : paths) set(path.item, (tools_ / path.tool).string());
    set("spoolDir", (root_ / "spool").string() + "/");
  }

  // Keeps the results independent of the drives of the machine running the tests. The dev
  // directory starts empty, and proc/ide does not exist until a test writes a media file below it.
  void usePrivatePaths(WriterDetection& detection) {
    detection.procIdeDir = (root_ / "proc" / "ide").c_str();
    detection.devDir = (root_ / "dev").c_str();
    fs::create_directories(root_ / "dev");
  }

  void set(const char* item, const std::string& value) { set(*config_, item, value); }
  // Works on a Config other than the fixture's too. setFileValue() alone leaves the value in force
  // unchanged, as the gracetime test shows, so activate() must follow for the code under test to
  // see it.
  static void set(Config& config, const char* item, const std::string& value) {
    ConfigItem& entry = config.item(String(item));
    entry.setFileValue(value.c_str());
    entry.activate();
  }

  // Stores what the fake `tool` prints for `arguments` and its exit code.
  void transcript(const std::string& tool, const std::string& arguments, const std::string& output,
                  int exitCode = 0) {
    // Must build the same key as the shell script, or the fake tool finds no transcript and
    // silently prints nothing with exit code 0. For example "cdrecord dev=0,1,0 -prcap" becomes
    // "cdrecord_dev_0_1_0__prcap", with two underscores for the blank and the dash.
    std::string key = tool + " " + arguments;
    for (char& c : key) {
      // The cast matters because isalnum is undefined for negative char values.
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    // Both files are written each time, so a second transcript for the same call also resets an
    // exit code stored earlier.
    writeFile(tools_ / (key + ".out"), output);
    writeFile(tools_ / (key + ".rc"), std::to_string(exitCode));
  }

  // Stores what the real tool printed when it was captured (tests/transcripts/`capture`:
  // its standard output and error, which the checks read as one stream, and its exit
  // code) as what the fake `tool` prints for `arguments`.
  void realTranscript(const std::string& tool, const std::string& arguments,
                      const std::string& capture) {
    // The suffixes are appended to the string form below, since joining with the path operator
    // would insert a directory separator.
    const fs::path base = fs::path(DIDUVUVIR_TRANSCRIPTS_DIR) / capture;
    const std::string output = readFile(base.string() + ".out") + readFile(base.string() + ".err");
    // Missing capture files read as empty text, so this catches a wrong capture name before an
    // empty transcript could pass for a silent tool.
    ASSERT_FALSE(output.empty()) << base;
    // The exit file holds the command line, then "exit N".
    const std::string exit = readFile(base.string() + ".exit");
    // Searched from the end because the command line stored before it could contain the same text.
    const std::size_t at = exit.rfind("exit ");
    ASSERT_NE(at, std::string::npos) << base;
    // The 5 skips the length of "exit "; stoi stops at the line end that follows the number.
    transcript(tool, arguments, output, std::stoi(exit.substr(at + 5)));
  }

  // One line per run in the order of the runs, the tool's name followed by its arguments; empty
  // when no tool was started.
  std::string calls() const { return readFile(tools_ / "calls.log"); }

  // Each line holds a device, its media type and its kernel driver, separated by blanks or tabs.
  void ideDevices(const std::string& lines) { transcript("ZLVrootGate", "-listIDEDevices", lines); }

  fs::path root_;
  fs::path tools_;
  // Declared before detection_, so it is destroyed after it; detection_ works on this object.
  std::unique_ptr<Config> config_;
  std::unique_ptr<WriterDetection> detection_;
};

TEST_F(WriterDetectionTest, ScanRecordsDrivesNumbersTwinsAndPutsReadersFirst) {
  // Of these six drive lines three count. The hard disk, the empty slot marked '*' and the line
  // whose bus number is '?' are passed over, while a WORM drive is accepted like a CD-ROM.
  transcript("cdrecord", "-scanbus",
             std::string(kScanHeader) +
                 "\t0,0,0\t  0) 'QUUX    ' 'HARD DISK 12    ' '2.0 ' Disk\n"
                 "\t0,1,0\t  1) 'ACME    ' 'RW 9000         ' '1.0 ' Removable CD-ROM\n"
                 "\t0,2,0\t  2) *\n"
                 "\t0,3,0\t  3) 'ACME    ' 'RW 9000         ' '1.0 ' Removable CD-ROM\n"
                 "\t?,4,0\t  4) 'X' 'Y' CD-ROM\n"
                 "\t1,0,0\t100) 'ZAP=CO  ' 'WORM 2          ' '0.1 ' Removable WORM\n");
  transcript("cdrecord", "dev=0,1,0 -prcap", kWriterCaps);
  // Same vendor and model as the drive at 0,1,0 but without writing, so the twins differ in speed
  // and the reordering can be seen by their key suffixes.
  transcript("cdrecord", "dev=0,3,0 -prcap", kReaderCaps);
  // A DVD-RAM writer is no DVD-R writer.
  transcript("cdrecord", "dev=1,0,0 -prcap",
             "  Does write CD-R media\n  Does write DVD-RAM media\n");
  // Raw devices follow the scan order: drive 0 finds scd0, drive 1 has no scd1 and takes sr1, and
  // drive 2 finds neither and falls back to the name scd2.
  writeFile(root_ / "dev" / "scd0", "");
  writeFile(root_ / "dev" / "sr1", "");

  detection_->detectWriters();

  ASSERT_EQ(config_->writerCount, 3);
  // The reader moves to the front; the two writers of 8x keep their order.
  const WriterRecord& reader = config_->writers[0];
  EXPECT_EQ(reader.device, "0,3,0");
  EXPECT_EQ(reader.key, "device.ACMERW9000-2");
  EXPECT_EQ(reader.media, "");
  EXPECT_EQ(reader.rawDevice, (root_ / "dev" / "sr1").string());

  const WriterRecord& acme = config_->writers[1];
  EXPECT_EQ(acme.device, "0,1,0");
  EXPECT_EQ(acme.key, "device.ACMERW9000-1");
  // The name keeps the padding inside the quotes: eight characters of vendor, a blank, then the
  // sixteen of the model. The key drops the blanks.
  EXPECT_EQ(acme.name, "ACME     RW 9000         ");
  EXPECT_EQ(acme.rawDevice, (root_ / "dev" / "scd0").string());
  // DVD-RW follows from the ability to write DVD-R, as the capabilities have no DVD-RW line of
  // their own.
  EXPECT_EQ(acme.media, "CD-R, CD-RW, DVD-R, DVD-RW");
  // Unlike the raw device, the image file is numbered by the final position: this drive was
  // scanned first but now stands at index 1.
  EXPECT_EQ(acme.imageFile, (root_ / "spool" / "cdimage1.iso").string());
  EXPECT_EQ(
      (std::vector<int>{acme.speedCD, acme.speedCDR, acme.speedCDRW, acme.speedDVD, acme.speedDVDR,
                        acme.speedDVDRW, acme.speedDVDplusR, acme.speedDVDplusRW}),
      (std::vector<int>{16, 8, 4, 0, 2, 2, 0, 0}));
  // The speeds are also configuration items named after the drive's key, and they are already in
  // force when detection returns.
  EXPECT_EQ(config_->getActiveInt("device.ACMERW9000-1.DVD+RW"), 0);

  // '=' and blanks leave the key; the name keeps them.
  EXPECT_EQ(config_->writers[2].key, "device.ZAPCOWORM2-1");
  EXPECT_EQ(config_->writers[2].name, "ZAP=CO   WORM 2          ");
  EXPECT_EQ(config_->writers[2].rawDevice, (root_ / "dev" / "scd2").string());
  // Writing DVD-RAM adds no medium to the list, so only the CD-R line counts here.
  EXPECT_EQ(config_->writers[2].media, "CD-R");

  EXPECT_TRUE(config_->canReadCD);
  // The maximum comes from the writing speeds: speedCD is 16 for the ACME writer, yet the result
  // is its CD-R speed of 8.
  EXPECT_EQ(config_->maxSpeedOfAll, 8);
  // Without IDE CD drives there is no ATAPI scan.
  EXPECT_EQ(calls().find("dev=ATAPI"), std::string::npos);
}

TEST_F(WriterDetectionTest, WithoutDVDSupportOnlyCDItemsAndTheFasterWriterFirst) {
  set("DVDSupport", "false");
  transcript("cdrecord", "-scanbus",
             std::string(kScanHeader) +
                 "\t0,0,0\t  0) 'ACME    ' 'RW 9000         ' '1.0 ' Removable CD-ROM\n"
                 "\t0,1,0\t  1) 'FASTCO  ' 'BURNER 52       ' '3.1 ' Removable CD-ROM\n"
                 "devname: 'ATA:1,0,0' driver ATA\n"
                 "\t1,0,0\t100) 'LATE    ' 'DRIVE           ' '1.0 ' Removable CD-ROM\n");
  // The extra DVD+R line shows that the setting decides: even a drive able to write DVD+R gets no
  // DVD media or speeds while DVDSupport is off.
  transcript("cdrecord", "dev=0,0,0 -prcap", std::string(kWriterCaps) + "  Does write DVD+R\n");
  transcript("cdrecord", "dev=0,1,0 -prcap", kWriterCaps);
  // A speed the configuration file set earlier stays as it is.
  config_->addItem(ConfigItem::makeInteger("device.FASTCOBURNER52-1.CD-R", 24));
  // A stored 0 is a value too and must not be replaced by the default of 16. The item names have
  // to match the keys that detection builds, including the twin number.
  config_->addItem(ConfigItem::makeInteger("device.ACMERW9000-1.CD", 0));

  detection_->detectWriters();

  // The ATA drive line ends the plain scan.
  ASSERT_EQ(config_->writerCount, 2);
  // Found second but moved ahead, because its stored CD-R speed of 24 beats the other drive's 8.
  EXPECT_EQ(config_->writers[0].key, "device.FASTCOBURNER52-1");
  EXPECT_EQ(config_->writers[0].speedCDR, 24);
  EXPECT_EQ(config_->writers[1].key, "device.ACMERW9000-1");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(config_->writers[i].media, "CD-R, CD-RW");
    EXPECT_EQ(config_->writers[i].speedDVDR, 0);
    EXPECT_EQ(config_->writers[i].speedDVDplusR, 0);
  }
  EXPECT_EQ(config_->writers[1].speedCD, 0);
  EXPECT_EQ(config_->maxSpeedOfAll, 24);
  // FASTCO was scanned as number 1 but gets image 0, so the image files are numbered after the
  // sorting.
  EXPECT_EQ(config_->writers[0].imageFile, (root_ / "spool" / "cdimage0.iso").string());
}

// The ATAPI scan skips what the plain scan found and records the rest; on a 2.6 kernel
// the rescan addresses the IDE drives directly, on a 2.4 kernel the raw device comes
// from /proc/ide.
TEST_F(WriterDetectionTest, AtapiScanAndRescan) {
  struct Case {
    const char* kernel;
    const char* device;
    const char* rawDevice;  // relative to the fake /dev when it begins without '/'
  } cases[] = {
      {"Linux version 2.4.20-8 (builder@host) #1\n", "ATAPI:0,0,0", "hdc"},
      {"Linux version 2.6.32 (builder@host) #1 SMP\n", "/dev/hdc", "/dev/hdc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    // Replaces Config and WriterDetection, so each pass starts without the writers of the one
    // before.
    makeConfig(c.kernel);
    // The tools directory outlives makeConfig(), and calls left from the first pass would satisfy
    // the check at the end of the second.
    fs::remove(tools_ / "calls.log");
    // The list mixes a disk, CD drives with different IDE drivers and one under ide-scsi, with
    // both blanks and tabs as separators. The drive found as ATAPI:0,0,0 is expected to be the
    // first CD drive here, hdc.
    ideDevices(
        "/dev/hda disk ide-disk\n"
        "/dev/hdc cdrom ide-cdrom\n"
        "/dev/hdd\tcdrom\tide-cd\n"
        "/dev/hde cdrom ide-scsi\n");
    // A disk in front of the CD drive: the raw device on the 2.4 kernel must be hdc, so hda may
    // not be counted.
    writeFile(root_ / "proc" / "ide" / "hda" / "media", "disk\n");
    writeFile(root_ / "proc" / "ide" / "hdc" / "media", "cdrom\n");
    transcript("cdrecord", "-scanbus",
               std::string(kScanHeader) +
                   "\t0,0,0\t  0) 'ACME    ' 'RW 9000         ' '1.0 ' Removable CD-ROM\n");
    // Drives are matched by name and not by address. ACME RW 9000 shows up at 0,1,0 here and is
    // skipped as known, while OTHER is new although its 0,0,0 equals ACME's address in the plain
    // scan.
    transcript("cdrecord", "dev=ATAPI -scanbus",
               "scsibus0:\n"
               "\t0,0,0\t  0) 'OTHER   ' 'DVD 5           ' '1.2 ' Removable CD-ROM\n"
               "\t0,1,0\t  1) 'ACME    ' 'RW 9000         ' '1.0 ' Removable CD-ROM\n");
    transcript("cdrecord", "dev=0,0,0 -prcap", kWriterCaps);
    transcript("cdrecord", "dev=ATAPI:0,0,0 -prcap", kWriterCaps);

    detection_->detectWriters();

    ASSERT_EQ(config_->writerCount, 2);
    // Both drives have the same capabilities and so equal speeds; the order of discovery is kept.
    EXPECT_EQ(config_->writers[0].device, "0,0,0");
    EXPECT_EQ(config_->writers[0].key, "device.ACMERW9000-1");
    EXPECT_EQ(config_->writers[1].key, "device.OTHERDVD5-1");
    EXPECT_EQ(config_->writers[1].device, c.device);
    const std::string raw =
        c.rawDevice[0] == '/' ? std::string(c.rawDevice) : (root_ / "dev" / c.rawDevice).string();
    EXPECT_EQ(config_->writers[1].rawDevice, raw);
    EXPECT_NE(calls().find("cdrecord dev=ATAPI -scanbus"), std::string::npos);
  }
}

TEST_F(WriterDetectionTest, NoWriterFailuresAndTheirHints) {
  const std::string install =
      "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation "
      "mode</a>!";
  const std::string acme = "\t0,0,0\t  0) 'ACME    ' 'RW 9000         ' '1.0 ' Removable CD-ROM\n";
  // The help depends on the IDE list: CD drives under ide-cd lead to a boot parameter for each of
  // them, and an empty list leads to the advice to install a writer. The message depends on the
  // exit code of the scan.
  struct Case {
    const char* ide;
    std::string scan;
    int exitCode;
    const char* message;
    std::string help;
  } cases[] = {
      {"", kScanHeader, 0, "Cannot autodetect a writer.", install},
      {"/dev/hdc cdrom ide-cd\n", kScanHeader, 0, "Cannot autodetect a writer.",
       "Add \"hdc=ide-scsi\" to your kernel boot parameters!"},
      {"/dev/hdc cdrom ide-cd\n/dev/hdd cdrom ide-cd\n", "", 1,
       "Error running \"cdrecord -scanbus\"",
       "Add \"hdc=ide-scsi hdd=ide-scsi\" to your kernel boot parameters!"},
      // A scan that fails counts as failed even when it listed a drive.
      {"", std::string(kScanHeader) + acme, 2, "Error running \"cdrecord -scanbus\"", install},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + std::string(" ") + c.ide);
    // Transcripts are overwritten on each pass. None is stored for the ATAPI scan, so such a scan
    // would print nothing and find no drive.
    ideDevices(c.ide);
    transcript("cdrecord", "-scanbus", c.scan, c.exitCode);
    const Exception e = thrownBy([&] { detection_->detectWriters(); });
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.help, c.help);
  }
}

TEST_F(WriterDetectionTest, MoreThanTwentyDrivesKeepTheFirstTwenty) {
  // Only the items detection reads: twenty drives with eight speed items each do not
  // fit beside all built-in items in the 200-item table.
  Config config;
  config.addItem(ConfigItem::makeBoolean("simulation", false));
  config.addItem(ConfigItem::makeBoolean("DVDSupport", true));
  config.addItem(ConfigItem::makeBoolean("ATAPIRawDeviceSupport", true));
  config.addItem(ConfigItem::makeString("cdrecordInternalPath", (tools_ / "cdrecord").c_str()));
  config.addItem(ConfigItem::makeString("rootGatePath", (tools_ / "ZLVrootGate").c_str()));
  config.addItem(ConfigItem::makeString("spoolDir", "/spool"));
  WriterDetection detection(config);
  usePrivatePaths(detection);
  std::string scan = kScanHeader;
  for (int target = 0; target < 23; ++target) {
    // No capabilities are stored for these drives; the fake prints nothing for them and exits with
    // 0, and they are still recorded.
    scan += "\t0," + std::to_string(target) + ",0\t  " + std::to_string(target) +
            ") 'ACME    ' 'RW 9000         ' '1.0 ' Removable CD-ROM\n";
  }
  transcript("cdrecord", "-scanbus", scan);

  detection.detectWriters();

  ASSERT_EQ(config.writerCount, Config::kMaxWriters);
  EXPECT_EQ(config.writers[19].device, "0,19,0");
  // Index 19 carries the suffix 20, because twins are numbered from 1 and the image files from 0.
  EXPECT_EQ(config.writers[19].key, "device.ACMERW9000-20");
  EXPECT_EQ(config.writers[19].imageFile, "/spool/cdimage19.iso");
  EXPECT_EQ(config.find("device.ACMERW9000-21.CD"), -1);
  // The limit also stops the questions: the drive at target 20 is not asked for its capabilities.
  EXPECT_EQ(calls().find("dev=0,20,0"), std::string::npos);
}

// Beside the built-in items the table holds the speed items of 15 drives; further
// drives are left out rather than making the whole configuration fail.
TEST_F(WriterDetectionTest, DrivesBeyondTheItemTableAreIgnored) {
  std::string scan = kScanHeader;
  for (int target = 0; target < 20; ++target) {
    scan += "\t0," + std::to_string(target) + ",0\t  " + std::to_string(target) +
            ") 'ACME    ' 'RW 9000         ' '1.0 ' Removable CD-ROM\n";
  }
  transcript("cdrecord", "-scanbus", scan);
  EXPECT_NO_THROW(detection_->detectWriters());
  // Each drive takes eight speed items, and the integer division drops the remainder that is too
  // small for one more drive. Fifteen drives use 120 items.
  EXPECT_EQ(config_->writerCount, (Config::kMaxItems - Config::kBuiltInItemCount) / 8);
  EXPECT_LE(config_->itemCount(), Config::kMaxItems);
}

TEST_F(WriterDetectionTest, RawDeviceFallbacks) {
  writeFile(root_ / "dev" / "scd0", "");
  writeFile(root_ / "dev" / "sr1", "");
  writeFile(root_ / "proc" / "ide" / "hda" / "media", "disk\n");
  // Without a prefix the index selects scd or sr nodes; with ATAPI it counts the entries whose
  // media is cdrom. hda is a disk, so hdb is number 0 and hdd is number 1, found with or without a
  // line end in the file. Index 2 has no match either way and gives scd2, although no such file
  // exists.
  writeFile(root_ / "proc" / "ide" / "hdb" / "media", "cdrom\n");
  writeFile(root_ / "proc" / "ide" / "hdd" / "media", "cdrom");
  const struct {
    int index;
    const char* prefix;
    const char* device;
  } cases[] = {
      {0, "", "scd0"},     {1, "", "sr1"},      {2, "", "scd2"},
      {0, "ATAPI", "hdb"}, {1, "ATAPI", "hdd"}, {2, "ATAPI", "scd2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detection_->rawDeviceOf(c.index, c.prefix), (root_ / "dev" / c.device).string())
        << c.index << " " << c.prefix;
  }
}

TEST_F(WriterDetectionTest, InquireReadsTheDriveName) {
  // The records are filled by hand, since inquire() needs only the device address of an entry.
  config_->writerCount = 2;
  config_->writers[0].device = "0,1,0";
  config_->writers[0].name = "old";
  config_->writers[1].device = "ATAPI:0,0,0";
  config_->writers[1].name = "kept";
  transcript("cdrecord", "dev=0,1,0 -inq",
             "Device type    : Removable CD-ROM\n"
             "Version        : 0\n"
             "Response Format: 2\n"
             "Capabilities   : \n"
             "Vendor_info    : 'ACME    '\n"
             "Identifikation : 'RW 9000         '\n"
             "Revision       : '1.0 '\n"
             "Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n");
  // The output holds a usable vendor line, but the exit code 255 must win: the call throws and the
  // old name stays.
  transcript("cdrecord", "dev=ATAPI:0,0,0 -inq", "Vendor_info    : 'OTHER   '\n", 255);

  detection_->inquire(0);
  // Vendor, model and revision are joined by single blanks after the padding is cut, unlike the
  // padded name that the scan records.
  EXPECT_EQ(config_->writers[0].name, "ACME RW 9000 1.0");

  // wodim spells the model's field in English.
  config_->writerCount = 3;
  config_->writers[2].device = "0,2,0";
  transcript("cdrecord", "dev=0,2,0 -inq",
             "Vendor_info    : 'ACME    '\n"
             "Identification : 'RW 9000         '\n"
             "Revision       : '1.0 '\n");
  detection_->inquire(2);
  EXPECT_EQ(config_->writers[2].name, "ACME RW 9000 1.0");

  const Exception e = thrownBy([&] { detection_->inquire(1); });
  EXPECT_EQ(e.message, "Error running cdrecord dev=ATAPI:0,0,0 -inq");
  EXPECT_EQ(config_->writers[1].name, "kept");
}

TEST_F(WriterDetectionTest, PrepareDevices) {
  config_->uid = 4321;
  config_->writerCount = 2;
  config_->writers[0].rawDevice = (root_ / "dev" / "sr0").c_str();
  config_->writers[1].rawDevice = (root_ / "dev" / "sr1").c_str();
  // Only the first of the two raw devices exists.
  writeFile(root_ / "dev" / "sr0", "");

  set("simulation", "true");
  detection_->prepareDevices();  // simulation touches no device
  EXPECT_FALSE(fs::exists(tools_ / "calls.log"));

  set("simulation", "false");
  const Exception e = thrownBy([&] { detection_->prepareDevices(); });
  EXPECT_EQ(e.message, "The raw device " + (root_ / "dev" / "sr1").string() + " does not exist!");
  // The whole log is compared: the first device was prepared before the missing second one stopped
  // the loop, and nothing else was run.
  EXPECT_EQ(calls(),
            "ZLVrootGate -prepareDevice dev=" + (root_ / "dev" / "sr0").string() + " uid=4321\n");
}

TEST_F(WriterDetectionTest, CheckToolMessages) {
  set("simulation", "false");
  set("cdrecordInternalPath", (root_ / "missing" / "cdrecord").string());
  Exception e = thrownBy([&] { detection_->checkTool("cdrecord", 3); });
  EXPECT_EQ(e.message,
            "Cannot read the required tool " + (root_ / "missing" / "cdrecord").string());
  EXPECT_EQ(e.help, "/config/error/cdrecord.html");

  set("growisofsPath", (root_ / "missing" / "growisofs").string());
  // Worded differently from cdrecord's error, and the help leads to the tool's entry on the
  // configuration page rather than to an error page.
  e = thrownBy([&] { detection_->checkTool("growisofs", 2); });
  EXPECT_EQ(e.message, "The tool growisofs (" + (root_ / "missing" / "growisofs").string() +
                           ") does not exist");
  EXPECT_EQ(e.help, "/config/tools.html#growisofs");

  // In simulation the internal copy is not needed; the dummy must exist.
  set("simulation", "true");
  // cdrecordInternalPath still names a missing file here; the check passes because
  // cdrecordSimulationPath leads to the fake.
  EXPECT_NO_THROW(detection_->checkTool("cdrecord", 3));
  // A tool that must run as root is checked for it, except where simulation runs a
  // dummy, which needs no rights.
  config_->uid = 1000;
  EXPECT_NO_THROW(detection_->checkTool("cdrecord", 3));
  set("simulation", "false");
  set("cdrecordInternalPath", (tools_ / "cdrecord").string());
  // The fake exists but has no set-user-id bit, so uid 1000 could not run it as root.
  e = thrownBy([&] { detection_->checkTool("cdrecord", 3); });
  EXPECT_EQ(e.message, "Cannot run " + (tools_ / "cdrecord").string() + " as root");
  EXPECT_NO_THROW(detection_->checkTool("ogg123", 0));
}

TEST_F(WriterDetectionTest, CheckRunAsRoot) {
  // Changing the owner to root fails for other users, so the cases cannot be set up without it.
  if (geteuid() != 0) GTEST_SKIP() << "making root-owned set-user-id files needs root";
  config_->uid = 1000;
  config_->gid = 50;
  config_->groupName = "cdwrite";
  // Accepted means owned by root, set-user-id and executable for the daemon. "group-runs"
  // qualifies because its group 50 is config_->gid, "others-run" through the execute bit for
  // others. "other-group" gives neither, "not-setuid" would run with the caller's rights, and
  // "user-owned" would switch to uid 1000 instead of root.
  const struct {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool accepted;
  } cases[] = {
      {"group-runs", 0, 50, 04750, true},     {"others-run", 0, 0, 04701, true},
      {"other-group", 0, 0, 04750, false},    {"not-setuid", 0, 50, 0755, false},
      {"user-owned", 1000, 50, 04755, false},
  };
  for (const auto& c : cases) {
    const std::string path = (root_ / c.name).string();
    writeFile(path, "#!/bin/sh\n");
    // The owner is set before the mode because Linux clears the set-user-id bit of an executable
    // when its owner changes.
    ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.accepted) {
      EXPECT_NO_THROW(detection_->checkRunAsRoot(path)) << c.name;
    } else {
      const Exception e = thrownBy([&] { detection_->checkRunAsRoot(path); });
      EXPECT_EQ(e.message, "Cannot run " + path + " as root") << c.name;
      // The suggested command uses the group's name, not the number 50 that the check compares.
      EXPECT_EQ(e.help, "Try\n<ul>\n<li>run<br>[chown root.cdwrite " + path + "<br>\nchmod 4750 " +
                            path + "]</li></ul>");
    }
    config_->uid = 0;  // the daemon running as root may run anything
    EXPECT_NO_THROW(detection_->checkRunAsRoot(path)) << c.name;
    config_->uid = 1000;
  }
  // Running as root skips the test of the rights but not that of existence.
  config_->uid = 0;
  const Exception e = thrownBy([&] { detection_->checkRunAsRoot((root_ / "none").string()); });
  EXPECT_EQ(e.message, "Cannot find " + (root_ / "none").string());
}

// genisoimage, under its own name and as "mkisofs" (where it prints a line claiming an old
// mkisofs version first), reads UTF-8 names when told to: both give its own version.
TEST_F(WriterDetectionTest, MkisofsVersionOfTheInstalledGenisoimage) {
  // Both paths must be installed; a missing one skips the rest of the test.
  for (const char* path : {"/usr/bin/genisoimage", "/usr/bin/mkisofs"}) {
    if (!fs::exists(path)) GTEST_SKIP() << path << " is not installed";
    SCOPED_TRACE(path);
    set("mkisofsInternalPath", path);
    // Reset on each pass, so a value left by the first path cannot make the second one pass.
    config_->mkisofsUTF8 = false;
    detection_->testMkisofs();
    // "genisoimage " is 12 characters long, so the version starts at index 12. No further blank
    // may follow, which means the text ends after the version number.
    EXPECT_EQ(config_->toolVersions().mkisofs.substring(0, 12), "genisoimage ");
    EXPECT_TRUE(std::isdigit(config_->toolVersions().mkisofs.charAt(12)));
    EXPECT_EQ(config_->toolVersions().mkisofs.indexOf(" ", 12), -1);
    EXPECT_TRUE(config_->mkisofsUTF8);
  }
}

TEST_F(WriterDetectionTest, MkisofsVersionOfTheCapturedGenisoimage) {
  // The same program captured under two names; the extra first line printed as mkisofs must not
  // change the result.
  for (const char* capture : {"genisoimage/version", "genisoimage/version-as-mkisofs"}) {
    SCOPED_TRACE(capture);
    realTranscript("mkisofs", "-version", capture);
    config_->mkisofsUTF8 = false;
    detection_->testMkisofs();
    EXPECT_EQ(config_->toolVersions().mkisofs, "genisoimage 1.1.11");
    EXPECT_TRUE(config_->mkisofsUTF8);
  }
}

TEST_F(WriterDetectionTest, MkisofsVersionLines) {
  // The warning also begins with the tool's name but is not the version line. From the second line
  // the name and the version are kept, and the part in parentheses is dropped.
  transcript("mkisofs", "-version",
             "mkisofs: Warning: cannot parse .mkisofsrc line 3\n"
             "mkisofs 2.01-UTF-8 (x86_64-unknown-linux-gnu)\n");
  detection_->testMkisofs();
  EXPECT_EQ(config_->toolVersions().mkisofs, "mkisofs 2.01-UTF-8");
  EXPECT_TRUE(config_->mkisofsUTF8);

  // The exit code comes first: "mkisofs 2.01" with code 1 is a failed run. With code 0, output
  // without a mkisofs line means the tool cannot run, and a line with the name but no version is
  // an error of its own.
  const struct {
    const char* output;
    int exitCode;
    const char* message;
  } failures[] = {
      {"", 0, "Cannot run mkisofs"},
      {"Warning: no .mkisofsrc found\n", 0, "Cannot run mkisofs"},
      {"mkisofs 2.01\n", 1, "Error running mkisofs -version"},
      {"mkisofs\n", 0, "Cannot get the version of mkisofs"},
  };
  for (const auto& f : failures) {
    transcript("mkisofs", "-version", f.output, f.exitCode);
    EXPECT_EQ(thrownBy([&] { detection_->testMkisofs(); }).message, f.message) << f.output;
  }
}

TEST_F(WriterDetectionTest, CdrecordVersionAndModifiedCdrecords) {
  set("simulation", "true");
  // Names with ProDVD and versions ending in -dvd are refused unless tryPatchedCdrecord is set. An
  // accepted version consists of the first two words of the line, so "Cdrecord-Clone 2.01.01a03
  // (x86_64-pc-linux-gnu)" is cut before the parenthesis.
  const struct {
    const char* output;
    int exitCode;
    bool tryPatched;
    const char* message;  // null: accepted with the version text in `help`
    const char* help;
  } cases[] = {
      {"Cdrecord-Clone 2.01.01a03 (x86_64-pc-linux-gnu) Copyright (C) 1995-2004\n", 0, false,
       nullptr, "Cdrecord-Clone 2.01.01a03"},
      {"Cdrecord-ProDVD-Clone 2.01b31 (i686-pc-linux-gnu)\n", 0, false, "no original cdrecord",
       "/config/error/noOriginalCdrecord.html"},
      {"Cdrecord-ProDVD-Clone 2.01b31 (i686-pc-linux-gnu)\n", 0, true, nullptr,
       "Cdrecord-ProDVD-Clone 2.01b31"},
      {"Cdrecord 2.01-dvd (i686-pc-linux-gnu)\n", 0, false, "no original cdrecord",
       "/config/error/noOriginalCdrecord.html"},
      {"", 0, false, "Cannot run cdrecord", ""},
      {"cdrecord\n", 0, false, "Cannot get version of cdrecord", ""},
      {"Cdrecord-Clone 2.01\nsome trouble\n", 3, false, "Error running \"cdrecord -version\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    set("tryPatchedCdrecord", c.tryPatched ? "true" : "false");
    transcript("cdrecord", "-version", c.output, c.exitCode);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(detection_->checkCdrecordVersion());
      EXPECT_EQ(config_->toolVersions().cdrecord, c.help);
    } else {
      const Exception e = thrownBy([&] { detection_->checkCdrecordVersion(); });
      EXPECT_EQ(e.message, c.message);
      EXPECT_EQ(e.help, c.help);
    }
  }
  // Replaces the failing transcript of the last case, so the steps below start from an accepted
  // version.
  transcript("cdrecord", "-version", "Cdrecord-Clone 2.01 (x86_64)\n");
  detection_->checkCdrecordVersion();
  EXPECT_EQ(config_->toolVersions().cdrecord, "Cdrecord-Clone 2.01");

  // Outside simulation the real cdrecord is also searched for the resmgr patch.
  set("simulation", "false");
  // The search reads the file at cdrecordInternalPath, here the fake script, which does not
  // contain the text looked for.
  EXPECT_NO_THROW(detection_->checkCdrecordVersion());
  // The literal is split after \x7f because the E of ELF would otherwise be taken as another hex
  // digit. The length is given since the text holds null bytes: 4 for the magic, 2 nulls, 11 for
  // the path and 1 final null make 18.
  writeFile(root_ / "patched", std::string("\x7f"
                                           "ELF\0\0/dev/resmgr\0",
                                           18));
  set("cdrecordInternalPath", (root_ / "patched").string());
  Exception e = thrownBy([&] { detection_->checkForResMgrPatch("cdrecord"); });
  EXPECT_EQ(e.message, "cdrecord with resmgr patch");
  EXPECT_EQ(e.help, "/config/error/resmgrPatch.html");
  set("cdrecordInternalPath", (root_ / "none").string());
  e = thrownBy([&] { detection_->checkForResMgrPatch("cdrecord"); });
  EXPECT_EQ(e.message, "Cannot read cdrecord (" + (root_ / "none").string() + ")");
  EXPECT_EQ(e.help, "/config/error/cdrecord.html");
}

// wodim names itself on its second line; the first one's "-dvd" does not make it a
// modified cdrecord. Other DVD builds stay refused.
TEST_F(WriterDetectionTest, WodimIsAcceptedByItsOwnVersionLine) {
  set("tryPatchedCdrecord", "false");
  // Both modes read the same capture; outside simulation the search for the resmgr patch runs as
  // well and must not object.
  for (const char* simulation : {"true", "false"}) {
    SCOPED_TRACE(simulation);
    set("simulation", simulation);
    realTranscript("cdrecord", "-version", "wodim/version");
    EXPECT_NO_THROW(detection_->checkCdrecordVersion());
    EXPECT_EQ(config_->toolVersions().cdrecord, "Wodim 1.1.11");
  }
  set("simulation", "true");
  // Near misses of the second line: no line at all, a longer name that only begins with Wodim, the
  // name without a version, and a leading blank. In each case the -dvd of the first line decides.
  const char* refused[] = {
      "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n",
      "Cdrecord 2.01-dvd (i686-pc-linux-gnu)\nWodimX 1.1.11\n",
      "Cdrecord 2.01-dvd (i686-pc-linux-gnu)\nWodim\n",
      "Cdrecord 2.01-dvd (i686-pc-linux-gnu)\n Wodim 1.1.11\n",
  };
  for (const char* output : refused) {
    SCOPED_TRACE(output);
    transcript("cdrecord", "-version", output);
    EXPECT_EQ(thrownBy([&] { detection_->checkCdrecordVersion(); }).message,
              "no original cdrecord");
  }
  // A wodim that fails its own version run still fails.
  transcript("cdrecord", "-version",
             "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n"
             "Wodim 1.1.11\n",
             2);
  // The version line alone would be accepted; the exit code 2 is what makes this fail.
  EXPECT_EQ(thrownBy([&] { detection_->checkCdrecordVersion(); }).message,
            "Error running \"cdrecord -version\"");
}

// The tools installed here, run for real: wodim's version, its help text (which offers
// gracetime) and a scan on a machine without drives; cdrdao's version.
TEST_F(WriterDetectionTest, InstalledWodimAndCdrdao) {
  for (const char* tool : {"/usr/bin/wodim", "/usr/bin/cdrdao"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  set("simulation", "false");
  set("tryPatchedCdrecord", "false");
  set("cdrecordInternalPath", "/usr/bin/wodim");
  set("cdrdaoInternalPath", "/usr/bin/cdrdao");
  detection_->checkCdrecordVersion();
  // "Wodim " has six characters, so the version has to begin at index 6.
  EXPECT_EQ(config_->toolVersions().cdrecord.substring(0, 6), "Wodim ");
  EXPECT_TRUE(std::isdigit(config_->toolVersions().cdrecord.charAt(6)));
  detection_->checkGracetime();
  EXPECT_EQ(config_->item(String("gracetime")).fileValue().toString(), "2");
  detection_->checkCdrdaoVersion();
  EXPECT_TRUE(std::isdigit(config_->toolVersions().cdrdao.charAt(0)))
      << config_->toolVersions().cdrdao.str();

  // What a scan finds on such a machine cannot be predicted, so the part below is left out.
  if (fs::exists("/dev/sg0") || fs::exists("/dev/sr0")) return;  // a machine with drives
  // The root gate is still the fake one; an empty list keeps IDE drives out of the real scan.
  ideDevices("");
  const Exception e = thrownBy([&] { detection_->detectWriters(); });
  // The message says cdrecord although wodim was started: it names the role of the tool, not the
  // program at the path.
  EXPECT_EQ(e.message, "Error running \"cdrecord -scanbus\"");
  EXPECT_EQ(config_->writerCount, 0);
}

TEST_F(WriterDetectionTest, CdrdaoVersionLines) {
  realTranscript("cdrdao", "version", "cdrdao/version");
  detection_->checkCdrdaoVersion();
  EXPECT_EQ(config_->toolVersions().cdrdao, "1.2.4");
  // Without a readable version the result is an empty string and no exception, and it replaces the
  // version found by the case before.
  const struct {
    const char* output;
    const char* version;
  } cases[] = {
      {"Cdrdao-dummy version 1.2.4 - virtual drive\n", "1.2.4"},
      {"Usage: cdrdao <command> [options] [toc-file]\n", ""},
      {"Cdrdao version\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The exit code 1 is stored on purpose, as a version must be read in spite of it.
    transcript("cdrdao", "version", c.output, 1);
    EXPECT_NO_THROW(detection_->checkCdrdaoVersion());
    EXPECT_EQ(config_->toolVersions().cdrdao, c.version);
  }
}

TEST_F(WriterDetectionTest, GracetimeFollowsTheHelpText) {
  transcript("cdrecord", "-help",
             "Usage: cdrecord [options] track1...trackn\n"
             "\t-dummy\t\tdo everything with laser turned off\n");
  detection_->checkGracetime();
  // The help text offers no gracetime option, so the file value is 9; with the option it becomes
  // 2.
  EXPECT_EQ(config_->item(String("gracetime")).fileValue().toString(), "9");

  transcript("cdrecord", "-help",
             "Usage: cdrecord [options] track1...trackn\n"
             "\tgracetime=#\tset the grace time before starting to write\n");
  detection_->checkGracetime();
  EXPECT_EQ(config_->item(String("gracetime")).fileValue().toString(), "2");
  EXPECT_EQ(config_->getActiveInt("gracetime"), 9);  // in force after the next activation

  // Puts the file value back to 9, so the 2 expected below can only come from the captured help
  // text.
  config_->item(String("gracetime")).setFileValue("9");
  realTranscript("cdrecord", "-help", "wodim/help");
  detection_->checkGracetime();
  EXPECT_EQ(config_->item(String("gracetime")).fileValue().toString(), "2");
}

TEST_F(WriterDetectionTest, GrowisofsVersions) {
  // The oldest accepted version is 5.10. Major and minor are compared as whole numbers: 5.10 is
  // newer than 5.9 although it is smaller as a decimal, and 4.20 fails on its major number. The
  // version ends at a comma, and the 1.1.11 of the front-ending line must not be taken for it.
  const struct {
    const char* output;
    const char* message;  // null: accepted with `version`
    const char* version;
  } cases[] = {
      {"growisofs 5.9\n", "growisofs 5.9 is to old", nullptr},
      {"growisofs 4.20\n", "growisofs 4.20 is to old", nullptr},
      {"growisofs 5.10\n", nullptr, "5.10"},
      {"growisofs 5.21, front-ending to mkisofs\n", nullptr, "5.21"},
      {"* growisofs by <someone@example.org>, version 6.0,\n", nullptr, "6.0"},
      {"* growisofs by <someone@example.org>, version 7.1,\n"
       "  front-ending to genisoimage: genisoimage 1.1.11 (Linux)\n",
       nullptr, "7.1"},
      {"usage: growisofs [options]\n", "Unexpected output of \"growisofs -version\"", nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Cleared so that the version of the case before cannot satisfy this one.
    config_->toolVersions().growisofs = "";
    transcript("growisofs", "-version", c.output);
    // A case with a version is accepted. With neither version nor message, as for empty output,
    // the expected text is built below because it contains the temporary path.
    if (c.version != nullptr) {
      detection_->checkGrowisofsVersion();
      EXPECT_EQ(config_->toolVersions().growisofs, c.version);
      continue;
    }
    const Exception e = thrownBy([&] { detection_->checkGrowisofsVersion(); });
    EXPECT_EQ(e.message, c.message != nullptr
                             ? std::string(c.message)
                             : "Cannot run growisofs (" + (tools_ / "growisofs").string() + ")");
    EXPECT_EQ(e.help, "/config/error/dvd+rw-tools.html");
  }
}

TEST_F(WriterDetectionTest, GrowisofsVersionOfTheCapturedTool) {
  realTranscript("growisofs", "-version", "growisofs/version");
  detection_->checkGrowisofsVersion();
  EXPECT_EQ(config_->toolVersions().growisofs, "7.1");
}

TEST_F(WriterDetectionTest, AudioToolVersions) {
  // The first line also contains numbers, 1.0/2.0/2.5, but the version is the word after "Version"
  // on the second.
  transcript("mpg123", "--longhelp",
             "High Performance MPEG 1.0/2.0/2.5 Audio Player\n"
             "Version 0.59r (1999/Jun/15)\n");
  // The text after the tool's name is kept up to the line end; the second line starts with the
  // same name and must not replace or extend it.
  transcript("ogg123", "--version", "ogg123 from vorbis-tools 1.0rc3\nogg123 again: x\n");
  transcript("sox", "-h", "sox: Version 12.17.9\n\nUsage summary: [gopts]\n");
  detection_->checkMpg123();
  detection_->checkOgg123();
  detection_->checkSox();
  EXPECT_EQ(config_->toolVersions().mpg123, "0.59r");
  EXPECT_EQ(config_->toolVersions().ogg123, "from vorbis-tools 1.0rc3");
  EXPECT_EQ(config_->toolVersions().sox, "12.17.9");

  // Silent tools, and tools that cannot be started at all.
  const struct {
    // Member pointers let one loop run the three checks, which share the form of their message and
    // help.
    const char* tool;
    const char* argument;
    void (WriterDetection::*check)();
  } tools[] = {
      {"mpg123", "--longhelp", &WriterDetection::checkMpg123},
      {"ogg123", "--version", &WriterDetection::checkOgg123},
      {"sox", "-h", &WriterDetection::checkSox},
  };
  for (const auto& t : tools) {
    transcript(t.tool, t.argument, "");
    // Two ways to fail with the same message: the fake exists but prints nothing, then the path
    // leads to a directory that does not exist.
    for (const fs::path& dir : {tools_, root_ / "missing"}) {
      const std::string path = (dir / t.tool).string();
      set((std::string(t.tool) + "Path").c_str(), path);
      // unique_ptr has no ->* operator, so the pointer is dereferenced first and the member called
      // through .* instead.
      const Exception e = thrownBy([&] { ((*detection_).*t.check)(); });
      EXPECT_EQ(e.message, std::string("Cannot run ") + t.tool + " (" + path + ")");
      EXPECT_EQ(e.help, std::string("/config/error/") + t.tool + ".html");
    }
  }
}

TEST_F(WriterDetectionTest, InstalledTools) {
  // A single missing tool skips the whole test, so the checks below can count on all four.
  for (const char* tool : {"mpg123", "ogg123", "sox", "growisofs"}) {
    if (!fs::exists(std::string("/usr/bin/") + tool)) GTEST_SKIP() << tool << " is not installed";
    set((std::string(tool) + "Path").c_str(), std::string("/usr/bin/") + tool);
  }
  // Today's releases word their version lines differently from older ones; both read.
  detection_->checkMpg123();
  EXPECT_TRUE(std::isdigit(config_->toolVersions().mpg123.charAt(0)))
      << config_->toolVersions().mpg123.str();
  // Punctuation behind the number must be cut off, here a semicolon and for growisofs a comma.
  EXPECT_EQ(config_->toolVersions().mpg123.indexOf(";"), -1);
  detection_->checkSox();
  EXPECT_TRUE(std::isdigit(config_->toolVersions().sox.charAt(0)))
      << config_->toolVersions().sox.str();
  detection_->checkOgg123();
  // "from vorbis-tools " is 18 characters long; the release number behind it is left open, as it
  // depends on the installation.
  EXPECT_EQ(config_->toolVersions().ogg123.substring(0, 18), "from vorbis-tools ");
  detection_->checkGrowisofsVersion();
  EXPECT_FALSE(config_->toolVersions().growisofs.isEmpty());
  EXPECT_EQ(config_->toolVersions().growisofs.indexOf(","), -1);
}

}  // namespace
}  // namespace diduvuvir
