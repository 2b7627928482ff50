// The configuration printer and the three default files of a new configuration
// directory.

#include "config/config_printer.h"

#include <string_view>

#include "base/exception.h"
#include "config/config.h"
#include "config/file_access.h"
#include "base/html.h"

namespace diduvuvir {

namespace {

// Placeholder shown for an error-mail address that is not configured; the line is
// commented out, so it documents the key without taking effect.
constexpr const char* kMailPlaceholder = "root@localhost";

const char* onOff(bool value) { return value ? "on" : "off"; }

// The default files are written while the daemon is still root, in a directory the run
// user may be able to write: each is a new file renamed over the name, so a link planted
// there is replaced rather than followed.
void writeDefaultFile(const String& path, const String& text, const String& error, int owner = -1,
                      int group = -1) {
  if (!replaceFile(path, text.view(), 0644, owner, group)) throw Exception(error);
}

}  // namespace

void ConfigPrinter::printConfig() {
  const auto section = [this](const char* title) {
    if (printHTML) {
      printBuffer += String("<h2>") + title + "</h2>\n";
    } else {
      printBuffer += String("\n") + title + "\n\n";
    }
  };
  // Values come from the configuration file and the host; on a page they are text.
  const auto entry = [this](const char* name, const String& value) {
    if (printHTML) {
      printBuffer += String(name) + " = " + htmlEscape(value.view()) + "<br>\n";
    } else {
      printBuffer += String(name) + "=" + value + "\n";
    }
  };
  const auto flag = [&entry](const char* name, bool value) { entry(name, onOff(value)); };
  const auto number = [&entry](const char* name, int value) { entry(name, String::EMPTY + value); };
  const auto active = [this, &entry](const char* name) {
    const Object& value = config_.item(String(name)).activeValue();
    if (value.instanceOf("Boolean")) {
      entry(name, onOff(config_.getActiveBoolean(name)));
    } else if (value.instanceOf("Integer")) {
      entry(name, String::EMPTY + config_.getActiveInt(name));
    } else {
      entry(name, config_.getActiveValue(name));
    }
  };
  // "cdrecordPath" prints settings::toolPath(*this, settings::Tool::kCdrecord): the program the
  // server really runs.
  const auto tool = [this, &entry](const char* name) {
    const std::string_view text = name;
    entry(name, config_.getToolPath(String(text.substr(0, text.size() - 4))));
  };

  section("# 1. Features");
  active("audioCDSupport");
  active("cdrdao");
  active("copySupport");
  flag("imageOnTheFly", config_.imageOnTheFly);
  flag("laser", config_.laser);
  active("MP3decoding");
  active("simulation");
  flag("useUTF8", config_.mkisofsUTF8);
  active("verify");

  section("# 2. Server");
  if (!printHTML) {
    entry("group", config_.groupName);
    entry("user", config_.userName);
  }
  active("portNo");
  number("statusPortNo", config_.statusPortNo);
  active("maxOpenConnections");

  section("# 3. Directories");
  active("exportDir");
  active("logDir");
  active("projectsDir");
  active("spoolDir");

  section("# 4. Cache");
  const Config::SpoolLimits limits = config_.spoolLimits();
  number("maxMBytesInSpoolDir", limits.maxMBytesInSpoolDir);
  number("maxMBytesPerSession", limits.maxMBytesPerSession);
  active("maxOpenSessions");
  number("reservedMBytes", limits.reservedMBytes);

  section("# 5. CD-ROM(s) and CD-writer(s)");
  active("defaultSpeed");
  number("maxSpeed", config_.maxSpeedOfAll);
  active("useBurnFree");

  section("# 6. Programs");
  tool("cdrdaoPath");
  tool("cdrecordPath");
  if (settings::DVDSupport(config_)) {
    tool("dvd+rw-formatPath");
    tool("dvd+rw-mediainfoPath");
    tool("growisofsPath");
  }
  tool("mkisofsPath");
  active("mpg123Path");
  active("ogg123Path");
  tool("readcdPath");
  active("soxPath");

  section("# 7. Options");
  active("anonymousUse");
  active("cdrecordArgs");
  active("debug");
  active("defaultFilesDir");
  active("ejectOnDone");
  active("ejectOnReservation");
  if (config_.eMailOnError) {
    entry("eMailOnError", *config_.eMailOnError);
  } else {
    entry("#eMailOnError", kMailPlaceholder);
  }
  number("logLevel", config_.logLevel);
  active("logoURL");
  number("maxCopies", config_.maxCopies);
  active("mkisofsArgs");
  entry("organization", config_.organization);
  flag("removeSessions", config_.removeSessions);
  active("showUsers");
  number("waitForCD", config_.waitForCD);
}

void ConfigPrinter::createConfigFile() {
  printBuffer = "# Configuration of DIDuvuvir\n# See config.html for details\n\n";
  printHTML = false;
  printConfig();
  // Owned by the run user: the editor rewrites the file after the daemon gave up root.
  writeDefaultFile(config_.configFile, printBuffer,
                   String("Cannot create configFile ") + config_.configFile, config_.uid,
                   config_.gid);
}

void ConfigPrinter::createGreetingFile() {
  writeDefaultFile(
      config_.greetingFile,
      String("Welcome to DIDuvuvir.\n\nThis is the contents of ") + config_.greetingFile + ".\n",
      String("Cannot create ") + config_.greetingFile);
}

void ConfigPrinter::createWaitForCDFile() {
  writeDefaultFile(
      config_.waitForCDFile,
      String("The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
             "minutes.\nPlease insert a CD-R(W) and wait until it is ejected!\n\n"
             "This is the contents of ") +
          config_.waitForCDFile + ".\n",
      String("Cannot create ") + config_.waitForCDFile);
}

}  // namespace diduvuvir
