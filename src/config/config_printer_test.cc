// The configuration printer and the default files of a new configuration directory.

#include "config/config_printer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/exception.h"
#include "config/config.h"
#include "config/config_file_fixture.h"
#include "config/config_value.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using namespace config_testing;

// Compares the whole file, so a changed default, order or spacing shows up here. The header ends
// with a blank line and each section title brings its own newline before it, which leaves two
// blank lines ahead of the first title. Tool entries such as cdrecordPath show the path that
// getToolPath picks, here the internal one, while mpg123Path is printed from its item.
TEST_F(ConfigFileTest, NewConfigurationFileHasTheFullLayout) {
  ConfigPrinter(c).createConfigFile();
  EXPECT_EQ(readFile(dir.file("config")),
            "# Configuration of DIDuvuvir\n"
            "# See config.html for details\n"
            "\n"
            "\n# 1. Features\n\n"
            "audioCDSupport=on\n"
            "cdrdao=off\n"
            "copySupport=on\n"
            "imageOnTheFly=on\n"
            "laser=on\n"
            "MP3decoding=off\n"
            "simulation=off\n"
            "useUTF8=off\n"
            "verify=on\n"
            "\n# 2. Server\n\n"
            "group=zlvserve\n"
            "user=zlvserve\n"
            "portNo=12411\n"
            "statusPortNo=0\n"
            "maxOpenConnections=10\n"
            "\n# 3. Directories\n\n"
            "exportDir=" DIDUVUVIR_STATE_DIR
            "/export\n"
            "logDir=/var/log/DIDuvuvir\n"
            "projectsDir=" DIDUVUVIR_STATE_DIR
            "/projects\n"
            "spoolDir=/var/spool/DIDuvuvir\n"
            "\n# 4. Cache\n\n"
            "maxMBytesInSpoolDir=4000\n"
            "maxMBytesPerSession=800\n"
            "maxOpenSessions=3\n"
            "reservedMBytes=10\n"
            "\n# 5. CD-ROM(s) and CD-writer(s)\n\n"
            "defaultSpeed=8\n"
            "maxSpeed=8\n"
            "useBurnFree=on\n"
            "\n# 6. Programs\n\n"
            "cdrdaoPath=" DIDUVUVIR_STATE_DIR
            "/bin/cdrdao\n"
            "cdrecordPath=" DIDUVUVIR_STATE_DIR
            "/bin/cdrecord\n"
            "dvd+rw-formatPath=/usr/bin/dvd+rw-format\n"
            "dvd+rw-mediainfoPath=/usr/bin/dvd+rw-mediainfo\n"
            "growisofsPath=/usr/bin/growisofs\n"
            "mkisofsPath=" DIDUVUVIR_STATE_DIR
            "/bin/mkisofs\n"
            "mpg123Path=/usr/bin/mpg123\n"
            "ogg123Path=/usr/bin/ogg123\n"
            "readcdPath=" DIDUVUVIR_STATE_DIR
            "/bin/readcd\n"
            "soxPath=/usr/bin/sox\n"
            "\n# 7. Options\n\n"
            "anonymousUse=on\n"
            "cdrecordArgs=\n"
            "debug=\n"
            "defaultFilesDir=" +
                dir.file("default_files") +
                "\n"
                "ejectOnDone=on\n"
                "ejectOnReservation=on\n"
                "#eMailOnError=root@localhost\n"
                "logLevel=1\n"
                "logoURL=http://@SERVER@:@PORT@/penguin.png\n"
                "maxCopies=10\n"
                "mkisofsArgs=-disable-deep-relocation\n"
                "organization=unknown\n"
                "removeSessions=off\n"
                "showUsers=on\n"
                "waitForCD=10\n");
}

TEST_F(ConfigFileTest, PrinterShowsFieldsAndToolsInForce) {
  // The printer reads active values, so the file value is set first and then activated.
  const auto setActive = [this](const char* name, const char* value) {
    c.item(name).setFileValue(value);
    c.item(name).activate();
  };
  setActive("DVDSupport", "off");
  // Simulation makes getToolPath choose cdrecord-dummy. There is no simulation item for mkisofs,
  // so its internal path is still expected.
  setActive("simulation", "on");
  c.eMailOnError = String("admin@example.org");
  // The useUTF8 line prints this field, not the item of that name, which keeps its default of
  // false. In the same way maxSpeed prints maxSpeedOfAll.
  c.mkisofsUTF8 = true;
  c.maxSpeedOfAll = 48;
  ConfigPrinter printer(c);
  printer.printConfig();
  const std::string text = printer.printBuffer.str();
  // The leading newline ties each match to the start of a line, so "\neMailOnError" cannot match
  // the commented-out "#eMailOnError". The mkisofsPath text runs on into the next line to show
  // that mpg123Path follows directly, with no DVD tools in between.
  for (const char* line : {"\nsimulation=on\n", "\nuseUTF8=on\n", "\nmaxSpeed=48\n",
                           "\ncdrecordPath=/usr/bin/cdrecord-dummy\n",
                           "\nmkisofsPath=" DIDUVUVIR_STATE_DIR "/bin/mkisofs\nmpg123Path=",
                           "\neMailOnError=admin@example.org\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("growisofsPath"), std::string::npos);

  // printConfig appends, so without this reset the page would follow the earlier file text and the
  // check for its beginning would fail.
  printer.printBuffer = "";
  printer.printHTML = true;
  printer.printConfig();
  const std::string html = printer.printBuffer.str();
  EXPECT_EQ(html.rfind("<h2># 1. Features</h2>\naudioCDSupport = on<br>\n", 0), 0u);
  // User and group are left out of pages. The search text "\nuser" does not match useUTF8 or
  // useBurnFree, which are present.
  EXPECT_EQ(html.find("\nuser"), std::string::npos);
  EXPECT_EQ(html.find("\ngroup"), std::string::npos);
}

TEST_F(ConfigFileTest, DefaultFilesReportTheirPath) {
  // The parent directory does not exist, so each write fails and the exception must carry the full
  // path.
  c.configFile = dir.file("missing/config");
  c.greetingFile = dir.file("missing/greeting");
  c.waitForCDFile = dir.file("missing/waitForCD");
  ConfigPrinter printer(c);
  EXPECT_EQ(thrownMessage([&] { printer.createConfigFile(); }),
            "Cannot create configFile " + dir.file("missing/config"));
  EXPECT_EQ(thrownMessage([&] { printer.createGreetingFile(); }),
            "Cannot create " + dir.file("missing/greeting"));
  EXPECT_EQ(thrownMessage([&] { printer.createWaitForCDFile(); }),
            "Cannot create " + dir.file("missing/waitForCD"));
  // read() finds no configuration file and tries to create one, so the error of that first write
  // comes through to the caller.
  EXPECT_EQ(thrownMessage([&] { c.read(); }),
            "Cannot create configFile " + dir.file("missing/config"));
}

// The default files are written while the daemon is still root, into a directory the
// run user may be able to write. A link planted at a name is replaced by a regular file,
// never followed, so no file elsewhere is created or changed.
TEST_F(ConfigFileTest, DefaultFilesReplaceALinkAtTheirName) {
  const struct {
    const char* name;
    // A pointer to member function lets one loop run all three writers through the same checks.
    void (ConfigPrinter::*create)();
    const char* start;  // of the text written
  } files[] = {
      {"config", &ConfigPrinter::createConfigFile, "# Configuration of DIDuvuvir\n"},
      {"greeting", &ConfigPrinter::createGreetingFile, "Welcome to DIDuvuvir.\n"},
      {"waitForCD", &ConfigPrinter::createWaitForCDFile, "The CD-writer No. $writerNo"},
  };
  const std::string victim = dir.file("victim");
  for (const auto& file : files) {
    // Following the link would create the victim when it is absent and overwrite it when it
    // exists, so both cases are needed.
    for (const bool victimExists : {false, true}) {
      SCOPED_TRACE(std::string(file.name) + (victimExists ? ", link to a file" : ", dangling"));
      const std::string path = dir.file(file.name);
      fs::remove(victim);
      // The previous pass left a regular file or a link at this name, and create_symlink fails if
      // the name is taken. Removing a link leaves its target alone, which is why the victim is
      // removed separately.
      fs::remove(path);
      if (victimExists) writeFile(victim, "precious\n");
      fs::create_symlink(victim, path);

      ConfigPrinter printer(c);
      (printer.*file.create)();

      EXPECT_TRUE(isPlainFile(path));
      EXPECT_EQ(modeOf(path), 0644u);
      EXPECT_EQ(readFile(path).rfind(file.start, 0), 0u);
      if (victimExists) {
        EXPECT_EQ(readFile(victim), "precious\n");
      } else {
        // symlink_status does not follow links, so even a dangling link at the victim's name would
        // count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
      }
    }
  }
}

// Run as root, a new configuration file goes to the run user and group: the editor
// rewrites it after the daemon gave up root.
TEST_F(ConfigFileTest, NewConfigurationFileIsHandedToTheRunUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  // The two ids differ, so a swap of owner and group would be noticed. They need no account on the
  // machine, because ownership is set by number.
  c.uid = 54321;
  c.gid = 54322;
  ConfigPrinter(c).createConfigFile();
  EXPECT_EQ(ownersOf(dir.file("config")), std::make_pair(54321, 54322));
}

}  // namespace
}  // namespace diduvuvir
