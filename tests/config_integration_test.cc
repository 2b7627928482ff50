// The configuration brought to life in a private root: Config::load writes the default
// files, Config::reload checks the host and finds the virtual writers, and every broken
// piece of the installation becomes the configuration problem with its text and help.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/log.h"
#include "config/config.h"
#include "private_root.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using testing::PrivateRoot;
using testing::readFile;
using testing::writeFile;

// Loads and reloads a fresh configuration of `root`.
void loadAndReload(Config& config, const PrivateRoot& root) {
  // The root reaches Config only through the environment here, so it has to be exported before
  // load looks for its files.
  root.exportEnvironment();
  // Users and groups come from the real host files, because the paths are set on the Config and
  // not derived from the root.
  config.hostUsers().passwdPath = "/etc/passwd";
  config.hostUsers().groupPath = "/etc/group";
  config.load(String());
  config.reload();
}

TEST(ConfigIntegration, HealthyRootHasNoProblemAndTwoWriters) {
  PrivateRoot root(2);
  root.writeConfig();
  root.writeRootConfig();
  Config config;
  loadAndReload(config, root);

  EXPECT_EQ(config.problem().level(), 0)
      << config.problem().snapshot().text.str() << " / " << config.problem().snapshot().help.str();
  // A wrong count has to end the test here, since the loop below reads writers[0] and writers[1]
  // whatever was found.
  ASSERT_EQ(config.writerCount, 2);
  for (int i = 0; i < 2; ++i) {
    const WriterRecord& w = config.writers[i];
    EXPECT_TRUE(w.key.startsWith("device.")) << w.key.str();
    // Keys count drives from 1 while the array and the image files count from 0: writers[0] has a
    // key ending in "-1" and the image cdimage0.iso.
    EXPECT_TRUE(w.key.endsWith(i == 0 ? "-1" : "-2")) << w.key.str();
    EXPECT_FALSE(w.name.isEmpty());
    EXPECT_EQ(w.media, "CD-R, CD-RW");
    EXPECT_EQ(w.speedCD, 16);
    EXPECT_EQ(w.speedCDR, 8);
    EXPECT_EQ(w.speedCDRW, 4);
    EXPECT_EQ(w.speedDVDR, 0);
    EXPECT_EQ(w.imageFile, String(root.spoolDir() + "/cdimage" + std::to_string(i) + ".iso"));
  }
  EXPECT_TRUE(config.canReadCD);
  // The maximum is taken from writing speeds: it equals speedCDR, 8, although speedCD is 16.
  EXPECT_EQ(config.maxSpeedOfAll, 8);
  EXPECT_FALSE(config.toolVersions().mkisofs.isEmpty());
  EXPECT_FALSE(config.toolVersions().sox.isEmpty());
}

TEST(ConfigIntegration, DVDWriterReportsItsMedia) {
  PrivateRoot root(0);
  // The root starts with no drives, so this one is the only writer and must appear as writers[0].
  // The expected media string lists the same types in the same order, but joined with a comma and
  // a space.
  root.vdrive({"add", "--writes", "CD-R,CD-RW,DVD-R,DVD-RW,DVD+R,DVD+RW", "--medium", "DVD+RW"});
  root.writeConfig();
  root.writeRootConfig();
  Config config;
  loadAndReload(config, root);
  EXPECT_EQ(config.problem().level(), 0) << config.problem().snapshot().text.str();
  ASSERT_EQ(config.writerCount, 1);
  EXPECT_EQ(config.writers[0].media, "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW");
  EXPECT_EQ(config.writers[0].speedDVDplusRW, 2);
}

TEST(ConfigIntegration, MissingFilesGetTheirDefaults) {
  PrivateRoot root(2);
  // Only the root configuration is written, which leaves the main file and the texts beside it for
  // load to create. There is no reload, so what is checked below comes from load alone.
  root.writeRootConfig();
  root.exportEnvironment();
  Config config;
  config.load(String());

  const std::string configText = readFile(root.configFile());
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the file begins with this header.
  EXPECT_EQ(configText.rfind("# Configuration of DIDuvuvir\n# See config.html for details\n\n", 0),
            0u);
  EXPECT_NE(configText.find("portNo=12411\n"), std::string::npos);
  EXPECT_EQ(configText.find("password="), std::string::npos);
  EXPECT_EQ(
      readFile(root.configDir() + "/greeting"),
      "Welcome to DIDuvuvir.\n\nThis is the contents of " + root.configDir() + "/greeting.\n");
  // The $ names must be stored literally; nothing is substituted when the default text is written.
  EXPECT_EQ(readFile(root.configDir() + "/waitForCD"),
            "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
            "Please insert a CD-R(W) and wait until it is ejected!\n\nThis is the contents of " +
                root.configDir() + "/waitForCD.\n");

  // The built-in editor password never stays: 8 capitals, in a file only the owner reads.
  const std::string password = readFile(root.configDir() + "/password");
  // Exactly eight bytes also means that the file holds no trailing newline.
  ASSERT_EQ(password.size(), 8u);
  for (char c : password) EXPECT_TRUE(c >= 'A' && c <= 'Z') << password;
  // The mask keeps only the read, write and execute bits of owner, group and others, so the
  // comparison amounts to mode 0600.
  EXPECT_EQ(fs::status(root.configDir() + "/password").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(config.problem().level(), 0) << config.problem().snapshot().text.str();
}

// One broken thing at a time, and the problem it must become.
struct Breakage {
  // Becomes the suffix of the generated test's name, so it must be unique in the list and made of
  // letters and digits.
  const char* name;
  // Runs after both configuration files are written and before they are loaded, so it may also
  // write them again with extra lines.
  std::function<void(const PrivateRoot&)> breakIt;
  // A function, not a string, because most texts contain paths of a root that is created only when
  // the test runs.
  std::function<std::string(const PrivateRoot&)> text;
  std::string help;
  // The number of drives the root is created with; only the case without drives changes it.
  int writers = 2;
  // A failed host check ends the reload: writer detection never runs after it.
  bool checksSkipped = true;
};

class BrokenRoot : public ::testing::TestWithParam<Breakage> {};

// The text and help are compared whole, so a breakage that also caused a different problem to be
// recorded in its place would fail here.
TEST_P(BrokenRoot, RecordsExactlyItsProblem) {
  const Breakage& b = GetParam();
  PrivateRoot root(b.writers);
  root.writeConfig();
  root.writeRootConfig();
  b.breakIt(root);
  Config config;
  loadAndReload(config, root);
  EXPECT_EQ(config.problem().level(), 100);
  EXPECT_EQ(config.problem().snapshot().text.str(), b.text(root));
  EXPECT_EQ(config.problem().snapshot().help.str(), b.help);
  if (b.checksSkipped) {
    EXPECT_EQ(config.writerCount, 0);
  }
}

// A file that exists but that not even root may open for reading.
std::string unreadableFile(const PrivateRoot& root) {
  // Permission bits do not stop root from reading, so for root the last step below would leave the
  // file readable.
  if (geteuid() == 0) return "/proc/sys/vm/compact_memory";  // write-only, for root too
  std::string path = root.dir() + "/unreadable";
  writeFile(path, "x");
  fs::permissions(path, fs::perms::none);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Breakages, BrokenRoot,
    ::testing::Values(
        Breakage{
            "MissingSpoolDir", [](const PrivateRoot& r) { fs::remove_all(r.spoolDir()); },
            [](const PrivateRoot& r) { return "spoolDir " + r.spoolDir() + " does not exist"; },
            ""},
        Breakage{"MissingTool",
                 [](const PrivateRoot& r) {
                   // Named in the file: the built-in default would fall back to /usr/bin.
                   r.writeConfig({"soxPath = " + r.binDir() + "/sox"});
                   // The file must go after the configuration names it, so that the path in the
                   // message is the configured one.
                   fs::remove(r.binDir() + "/sox");
                 },
                 [](const PrivateRoot& r) {
                   return "The tool sox (" + r.binDir() + "/sox) does not exist";
                 },
                 "/config/tools.html#sox"},
        Breakage{"UnreadableInternalMkisofs",
                 [](const PrivateRoot& r) {
                   fs::remove(r.toolsDir() + "/mkisofs");
                   // The link itself exists, so the tool counts as present but unreadable, not as
                   // missing. The old entry is removed first because a symlink cannot be created
                   // over an existing path.
                   fs::create_symlink(unreadableFile(r), r.toolsDir() + "/mkisofs");
                 },
                 [](const PrivateRoot& r) {
                   return "Cannot read the required tool " + r.toolsDir() + "/mkisofs";
                 },
                 "/config/error/mkisofs.html"},
        Breakage{"OldStoreKey", [](const PrivateRoot& r) { r.writeConfig({"maxStoreMBs = 100"}); },
                 [](const PrivateRoot& r) {
                   // The message shows the entry as key=value without the spaces it was written
                   // with. The line number depends on how many lines writeConfig puts before the
                   // extra one.
                   return "Error in " + r.configFile() +
                          ": line 4: \"maxStoreMBs=100\": : use maxMBytesInSpoolDir (see "
                          "DIDuvuvir/config.eg)";
                 },
                 "", 2, false},
        Breakage{"KeySetInBothFiles",
                 [](const PrivateRoot& r) {
                   r.writeConfig({"logLevel=3"});
                   r.writeRootConfig({"logLevel 4"});
                 },
                 [](const PrivateRoot& r) {
                   return "Error in " + r.configFile() +
                          "-root: line 3: \"logLevel=4\": logLevel already set in line 4";
                 },
                 "", 2, false},
        Breakage{"OldGrowisofs",
                 [](const PrivateRoot& r) {
                   // Removing the entry first makes the write create a new file; if the entry is a
                   // link, writing through it would change its target.
                   fs::remove(r.binDir() + "/growisofs-dummy");
                   writeFile(r.binDir() + "/growisofs-dummy",
                             "#!/bin/sh\necho 'growisofs 5.9, front-ending to mkisofs'\n");
                   // The script needs the execute bit, or it could not be run to report its
                   // version.
                   fs::permissions(r.binDir() + "/growisofs-dummy", fs::perms::owner_all);
                 },
                 [](const PrivateRoot&) { return std::string("growisofs 5.9 is to old"); },
                 "/config/error/dvd+rw-tools.html"},
        Breakage{
            "NoDrives", [](const PrivateRoot&) {},
            // With no drive at all the scan itself fails, as on a host without any.
            [](const PrivateRoot&) { return std::string("Error running \"cdrecord -scanbus\""); },
            "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">"
            "simulation mode</a>!",
            0}),
    [](const ::testing::TestParamInfo<Breakage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace diduvuvir
