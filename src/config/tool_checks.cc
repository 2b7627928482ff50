// Tool checks: presence and rights of the external tools, and their versions.

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "base/string_tokenizer.h"
#include "config/config.h"
#include "config/file_access.h"
#include "config/writer_detection.h"

namespace diduvuvir {

namespace {

// White space as scanf's "%s" sees it.
constexpr const char* kScanfSpace = " \t\n\v\f\r";

// A started child that prints its output for one argument.
void startTool(Process& process, const char* argument) {
  process.addArg(String(argument));
  process.logArgs();
  process.start(static_cast<const char*>(nullptr));
}

// Callers use this before getResult(): a child that still has output to write could block on a
// full pipe and never exit.
void drain(Process& process) {
  while (process.nextLine(0) != nullptr) {
  }
}

// The first two scanf words of `line`; false when there are fewer.
bool twoWords(const char* line, String& first, String& second) {
  // On false the outputs may be half set: a line with a single word has already overwritten
  // `first`, so callers use neither string then.
  StringTokenizer words(line, kScanfSpace);
  if (!words.hasMoreTokens()) return false;
  first = words.nextToken();
  if (!words.hasMoreTokens()) return false;
  second = words.nextToken();
  return true;
}

// Room for any field sscanf may take out of `line`.
std::vector<char> fieldBuffer(const char* line) {
  // A field is at most as long as the whole line, plus one for the terminating zero. "Version 1.2"
  // has 11 characters and gets 12 bytes, so the unbounded %s and %[ conversions below cannot
  // overrun it.
  return std::vector<char>(std::char_traits<char>::length(line) + 1);
}

// Runs the audio tool named by the item `item` with `argument`; `parse` sees every
// line. A tool that prints nothing at all (also one that cannot be executed) throws
// "Cannot run " + tool + " (" + path + ")" with the tool's help page.
template <typename Parse>
void checkAudioTool(const Config& config, const char* tool, const char* item, const char* argument,
                    Parse parse) {
  const String path = config.getActiveValue(item);
  Process process(path);
  startTool(process, argument);
  bool output = false;
  while (const char* line = process.nextLine(0)) {
    output = true;
    parse(line);
  }
  // The exit code is collected but not judged. A tool that prints its help and then ends with a
  // non-zero code still passes; only silence counts as failure.
  process.getResult();
  if (!output) {
    throw Exception(String("Cannot run ") + tool + " (" + path + ")",
                    String("/config/error/") + tool + ".html");
  }
}

}  // namespace

// Goes from the internal copy to the existence of the path to the rights, and the first failure
// throws. With flags 0 only the existence is checked; flags 4 skips the internal copy but still
// ends in checkRunAsRoot.
void WriterDetection::checkTool(const char* tool, int flags) {
  const String name(tool);
  if (!config_.getActiveBoolean("simulation") && (flags & 1) != 0) {
    const String internal = config_.getActiveValue(name + "InternalPath");
    if (!opensForReading(internal)) {
      throw Exception(String("Cannot read the required tool ") + internal,
                      String("/config/error/") + name + ".html");
    }
  }
  const String path = config_.getToolPath(name);
  struct stat info;
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  if (::stat(path.c_str(), &info) != 0) {
    throw Exception(String("The tool ") + name + " (" + path + ") does not exist",
                    String("/config/tools.html#") + name);
  }
  // In simulation a tool with a dummy runs the dummy, which touches no device and so
  // needs no rights: an unprivileged installation can simulate without set-user-id files.
  const bool dummy =
      config_.getActiveBoolean("simulation") && config_.find(name + "SimulationPath") >= 0;
  if ((flags & (1 | 4)) != 0 && !dummy) checkRunAsRoot(path);
  theLog().log(2, name + " = " + path);
}

void WriterDetection::checkRunAsRoot(const String& path) const {
  struct stat info;
  // Done before the uid test, so a missing file is reported even to a daemon that runs as root.
  if (::stat(path.c_str(), &info) != 0) throw Exception(String("Cannot find ") + path);
  // A child of a root process is already root, so neither the owner nor the set-user-id bit
  // matters here.
  if (config_.uid == 0) return;
  // Only the configured gid is compared; supplementary groups of the process do not count.
  const bool groupMayRun =
      static_cast<int>(info.st_gid) == config_.gid && (info.st_mode & S_IXGRP) != 0;
  const bool othersMayRun = (info.st_mode & S_IXOTH) != 0;
  // All three conditions must hold. A root-owned file of mode 4750 passes when its group is the
  // configured gid; with another group it fails, because the final 0 gives others no execute
  // right.
  if (info.st_uid != 0 || (info.st_mode & S_ISUID) == 0 || !(groupMayRun || othersMayRun)) {
    // The order of the two commands in the hint matters: chown may clear the set-user-id bit, so
    // chmod has to come second.
    throw Exception(String("Cannot run ") + path + " as root",
                    String("Try\n<ul>\n") + "<li>run<br>[chown root." + config_.groupName + " " +
                        path + "<br>\n" + "chmod 4750 " + path + "]</li></ul>");
  }
}

void WriterDetection::testMkisofs() {
  Process process(config_.getToolPath("mkisofs"));
  startTool(process, "-version");
  String line;
  bool found = false;
  while (const char* text = process.nextLine(0)) {
    // Complaints about a missing or broken .mkisofsrc come before the version.
    if (std::string_view(text).find(".mkisofsrc") != std::string_view::npos) continue;
    line = text;
    found = true;
    break;
  }
  // Reading stopped at the version line, so the rest must be consumed before the exit code is
  // collected.
  drain(process);
  // Also reached when every line was a .mkisofsrc complaint, since those never set `found`.
  if (!found) throw Exception(String("Cannot run mkisofs"));
  if (process.getResult() != 0) throw Exception(String("Error running mkisofs -version"));
  theLog().log(3, String("Config::testMkisofs(): ") + line);
  StringTokenizer words(line.c_str(), " \t");
  if (!words.hasMoreTokens()) throw Exception(String("Cannot get the version of mkisofs"));
  const String first = words.nextToken();
  if (!words.hasMoreTokens()) throw Exception(String("Cannot get the version of mkisofs"));
  const String second = words.nextToken();
  // Only the second word is searched. A second word "2.01-UTF-8" sets the flag, while "UTF-8"
  // further along the line does not.
  config_.mkisofsUTF8 = second.indexOf("UTF-8") >= 0;
  config_.mkisofsVersion = first + " " + second;
}

void WriterDetection::checkCdrecordVersion() {
  Process process(config_.getToolPath("cdrecord"));
  startTool(process, "-version");
  const char* line = process.nextLine(0);
  if (line == nullptr) throw Exception(String("Cannot run cdrecord"));
  String first, second;
  if (!twoWords(line, first, second)) throw Exception(String("Cannot get version of cdrecord"));
  // Stored before the checks that follow, so the version text is set even when one of them throws.
  config_.cdrecordVersion = first + " " + second;
  theLog().log(3, String(line));

  // Runs ahead of the test for modified builds, so a binary that fails both is reported for the
  // resmgr patch.
  if (!config_.getActiveBoolean("simulation")) checkForResMgrPatch("cdrecord");
  // Modified cdrecords (the DVD builds) behave differently enough to break the output
  // parsing; they are used only when the administrator asks for it.
  if (!config_.getActiveBoolean("tryPatchedCdrecord") &&
      (first.indexOf("DVD") >= 0 || first.indexOf("dvd") >= 0 || second.indexOf("dvd") >= 0)) {
    throw Exception(String("no original cdrecord"),
                    String("/config/error/noOriginalCdrecord.html"));
  }
  drain(process);
  if (process.getResult() != 0) throw Exception(String("Error running \"cdrecord -version\""));
}

void WriterDetection::checkForResMgrPatch(const char* tool) {
  const String path = config_.getToolPath(tool);
  theLog().log(3, String("Config::checkForResMgrPatch ") + path);
  // This reads the executable itself, so a non-root daemon needs read permission as well as
  // execute: mode 4711 can satisfy checkRunAsRoot and still fail here.
  const std::optional<std::string> contents = readFileText(path);
  if (!contents) {
    throw Exception(String("Cannot read ") + tool + " (" + path + ")",
                    String("/config/error/") + tool + ".html");
  }
  // The search goes by the string's length, so zero bytes in the binary do not end it early.
  if (contents->find("resmgr") != std::string::npos) {
    throw Exception(String(tool) + " with resmgr patch", String("/config/error/resmgrPatch.html"));
  }
}

void WriterDetection::checkGracetime() {
  Process process(config_.getToolPath("cdrecord"));
  startTool(process, "-help");
  bool offered = false;
  // There is no early exit after a match: reading to the end also empties the pipe before
  // getResult().
  while (const char* line = process.nextLine(0)) {
    if (std::string_view(line).find("gracetime=#") != std::string_view::npos) offered = true;
  }
  process.getResult();
  // Without the option in the help text the item keeps whatever value it had.
  if (offered) config_.item(String("gracetime")).setFileValue("2");
}

void WriterDetection::checkGrowisofsVersion() {
  const char* help = "/config/error/dvd+rw-tools.html";
  Process process(config_.getToolPath("growisofs"));
  startTool(process, "-version");
  const char* first = process.nextLine(0);
  if (first == nullptr) {
    throw Exception(
        String("Cannot run growisofs (") + config_.getActiveValue("growisofsPath") + ")",
        String(help));
  }
  // Copied before drain() reads further lines, so the text does not depend on how long the pointer
  // from nextLine stays valid.
  const String line(first);
  drain(process);
  process.getResult();

  if (line.startsWith("growisofs ")) {
    // 10 is the length of "growisofs ", so the version text begins right behind it.
    config_.growisofsVersion = line.substring(10);
  } else if (line.indexOf("growisofs by") >= 0 && line.indexOf("version ") >= 0) {
    // 8 is the length of "version ". A line ending in "version 5.21," leaves "5.21,", and the
    // comma is cut off at the end of this method.
    config_.growisofsVersion = line.substring(line.indexOf("version ") + 8);
  }
  int major = 0;
  int minor = 0;
  // Parsing stops at the first character after the second number, so "5.21, front-end" gives 5 and
  // 21. Both numbers are required.
  if (std::sscanf(config_.growisofsVersion.c_str(), "%d.%d", &major, &minor) != 2) {
    throw Exception(String("Unexpected output of \"growisofs -version\""), String(help));
  }
  // The parts are compared as whole numbers, not as a decimal fraction: 5.9 is rejected (9 < 10),
  // 5.10 is accepted, and 6.0 passes on its major number alone.
  if (major < 5 || (major == 5 && minor < 10)) {
    throw Exception(String("growisofs ") + major + "." + minor + " is to old", String(help));
  }
  const int comma = config_.growisofsVersion.indexOf(",");
  if (comma > 0) config_.growisofsVersion = config_.growisofsVersion.substring(0, comma);
}

void WriterDetection::checkMpg123() {
  checkAudioTool(config_, "mpg123", "mpg123Path", "--longhelp", [this](const char* line) {
    std::vector<char> version = fieldBuffer(line);
    // No flag stops the search, so a later matching line replaces an earlier one. If no line
    // matches, the version stays as it was and nothing is thrown.
    if (std::sscanf(line, "Version %s", version.data()) == 1) {
      config_.mpg123Version = version.data();
    } else if (std::sscanf(line, " version %[^; ]", version.data()) == 1) {
      // Current releases print "\tversion 1.31.2; written and copyright by ...".
      config_.mpg123Version = version.data();
    }
  });
}

void WriterDetection::checkOgg123() {
  bool found = false;
  checkAudioTool(config_, "ogg123", "ogg123Path", "--version", [this, &found](const char* line) {
    // The first line with two fields wins. checkAudioTool still delivers the remaining lines,
    // which are ignored here.
    if (found) return;
    std::vector<char> word = fieldBuffer(line);
    std::vector<char> version = fieldBuffer(line);
    // The second field runs to a colon or the end of the line and may contain spaces: "ogg123 from
    // vorbis-tools 1.4.0" stores "from vorbis-tools 1.4.0".
    if (std::sscanf(line, "%s %[^:]", word.data(), version.data()) == 2) {
      config_.ogg123Version = version.data();
      found = true;
    }
  });
}

void WriterDetection::checkSox() {
  checkAudioTool(config_, "sox", "soxPath", "-h", [this](const char* line) {
    std::vector<char> name = fieldBuffer(line);
    std::vector<char> version = fieldBuffer(line);
    // `name` only takes the text before the colon and is not used. For "sox:      SoX v14.4.2"
    // this format fills just that one field and returns 1, so the next one is tried; its space
    // matches the whole run of blanks and it yields "14.4.2".
    if (std::sscanf(line, "%[^:]: Version %s", name.data(), version.data()) == 2) {
      config_.soxVersion = version.data();
    } else if (std::sscanf(line, "%[^:]: SoX v%s", name.data(), version.data()) == 2) {
      // Current releases print "sox:      SoX v14.4.2".
      config_.soxVersion = version.data();
    }
  });
}

}  // namespace diduvuvir
