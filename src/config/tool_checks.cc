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

// The version and help texts are a few lines; a tool that prints more is read to its end
// but only its first lines are kept.
constexpr std::size_t kMaxVersionLines = 200;

// Every output line of a started tool, up to kMaxVersionLines of them.
std::vector<String> outputLines(Process& process) {
  std::vector<String> lines;
  while (const char* line = process.nextLine(0)) {
    if (lines.size() < kMaxVersionLines) lines.emplace_back(line);
  }
  return lines;
}

// The first two scanf words of `line`; false when there are fewer.
bool twoWords(const char* line, String& first, String& second,
              const char* separators = kScanfSpace) {
  StringTokenizer words(line, separators);
  if (!words.hasMoreTokens()) return false;
  first = words.nextToken();
  if (!words.hasMoreTokens()) return false;
  second = words.nextToken();
  return true;
}

// "Wodim 1.1.11" when the version output has wodim's own line.
std::optional<String> wodimVersion(const std::vector<String>& lines) {
  for (const String& line : lines) {
    String name, version;
    if (line.startsWith("Wodim ") && twoWords(line.c_str(), name, version) &&
        name.equals("Wodim")) {
      return name + " " + version;
    }
  }
  return std::nullopt;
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

void WriterDetection::checkTool(const char* tool, int flags) {
  const String name(tool);
  if (!settings::simulation(config_) && (flags & 1) != 0) {
    const String internal = config_.getActiveValue(name + "InternalPath");
    if (!opensForReading(internal)) {
      throw Exception(String("Cannot read the required tool ") + internal,
                      String("/config/error/") + name + ".html");
    }
  }
  const String path = config_.getToolPath(name);
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    throw Exception(String("The tool ") + name + " (" + path + ") does not exist",
                    String("/config/tools.html#") + name);
  }
  // In simulation a tool with a dummy runs the dummy, which touches no device and so
  // needs no rights: an unprivileged installation can simulate without set-user-id files.
  const bool dummy = settings::simulation(config_) && config_.find(name + "SimulationPath") >= 0;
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
  Process process(settings::toolPath(config_, settings::Tool::kMkisofs));
  startTool(process, "-version");
  const std::vector<String> lines = outputLines(process);
  // Complaints about a missing or broken .mkisofsrc come before the version.
  std::vector<String> version;
  for (const String& line : lines) {
    if (line.indexOf(".mkisofsrc") < 0) version.push_back(line);
  }
  if (version.empty()) throw Exception(String("Cannot run mkisofs"));
  if (process.getResult() != 0) throw Exception(String("Error running mkisofs -version"));
  theLog().log(3, String("Config::testMkisofs(): ") + version.front());

  // genisoimage started as "mkisofs" first prints a line that claims an old mkisofs
  // version for front-ends that compare numbers; its own line follows. It converts file
  // names from UTF-8 when told "-input-charset utf-8", which every image gets then.
  for (const String& line : version) {
    String first, second;
    if (line.startsWith("genisoimage ") && twoWords(line.c_str(), first, second)) {
      config_.mkisofsUTF8 = true;
      config_.toolVersions().mkisofs = first + " " + second;
      return;
    }
  }
  String first, second;
  if (!twoWords(version.front().c_str(), first, second, " \t")) {
    throw Exception(String("Cannot get the version of mkisofs"));
  }
  config_.mkisofsUTF8 = second.indexOf("UTF-8") >= 0;
  config_.toolVersions().mkisofs = first + " " + second;
}

void WriterDetection::checkCdrecordVersion() {
  Process process(settings::toolPath(config_, settings::Tool::kCdrecord));
  startTool(process, "-version");
  const std::vector<String> lines = outputLines(process);
  if (lines.empty()) throw Exception(String("Cannot run cdrecord"));
  String first, second;
  if (!twoWords(lines.front().c_str(), first, second)) {
    throw Exception(String("Cannot get version of cdrecord"));
  }
  config_.toolVersions().cdrecord = first + " " + second;
  theLog().log(3, lines.front());

  // wodim's first line is a compatibility line whose version word ends in "-dvd"; its
  // own name and version follow on a line of their own. Its options and messages are
  // those the parsers read, so it is no modified cdrecord.
  const std::optional<String> wodim = wodimVersion(lines);
  if (wodim) config_.toolVersions().cdrecord = *wodim;

  if (!settings::simulation(config_)) checkForResMgrPatch("cdrecord");
  // Other modified cdrecords (the DVD builds) behave differently enough to break the
  // output parsing; they are used only when the administrator asks for it.
  if (!wodim && !settings::tryPatchedCdrecord(config_) &&
      (first.indexOf("DVD") >= 0 || first.indexOf("dvd") >= 0 || second.indexOf("dvd") >= 0)) {
    throw Exception(String("no original cdrecord"),
                    String("/config/error/noOriginalCdrecord.html"));
  }
  if (process.getResult() != 0) throw Exception(String("Error running \"cdrecord -version\""));
}

void WriterDetection::checkCdrdaoVersion() {
  Process process(settings::toolPath(config_, settings::Tool::kCdrdao));
  startTool(process, "version");
  config_.toolVersions().cdrdao = "";
  for (const String& line : outputLines(process)) {
    String name, word;
    // "Cdrdao version 1.2.4 - (C) ..." (after a warning about HOME, which the server
    // does not give its tools); a virtual drive's stand-in names itself "Cdrdao-dummy".
    if (line.startsWith("Cdrdao") && twoWords(line.c_str(), name, word) && word.equals("version")) {
      StringTokenizer words(line.c_str(), kScanfSpace);
      words.nextToken();
      words.nextToken();
      if (words.hasMoreTokens()) config_.toolVersions().cdrdao = words.nextToken();
      break;
    }
  }
  process.getResult();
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
  Process process(settings::toolPath(config_, settings::Tool::kCdrecord));
  startTool(process, "-help");
  bool offered = false;
  while (const char* line = process.nextLine(0)) {
    if (std::string_view(line).find("gracetime=#") != std::string_view::npos) offered = true;
  }
  process.getResult();
  if (offered) config_.item(String("gracetime")).setFileValue("2");
}

void WriterDetection::checkGrowisofsVersion() {
  const char* help = "/config/error/dvd+rw-tools.html";
  Process process(settings::toolPath(config_, settings::Tool::kGrowisofs));
  startTool(process, "-version");
  const char* first = process.nextLine(0);
  if (first == nullptr) {
    throw Exception(String("Cannot run growisofs (") + settings::growisofsPath(config_) + ")",
                    String(help));
  }
  const String line(first);
  drain(process);
  process.getResult();

  if (line.startsWith("growisofs ")) {
    config_.toolVersions().growisofs = line.substring(10);
  } else if (line.indexOf("growisofs by") >= 0 && line.indexOf("version ") >= 0) {
    config_.toolVersions().growisofs = line.substring(line.indexOf("version ") + 8);
  }
  int major = 0;
  int minor = 0;
  if (std::sscanf(config_.toolVersions().growisofs.c_str(), "%d.%d", &major, &minor) != 2) {
    throw Exception(String("Unexpected output of \"growisofs -version\""), String(help));
  }
  if (major < 5 || (major == 5 && minor < 10)) {
    throw Exception(String("growisofs ") + major + "." + minor + " is to old", String(help));
  }
  const int comma = config_.toolVersions().growisofs.indexOf(",");
  if (comma > 0)
    config_.toolVersions().growisofs = config_.toolVersions().growisofs.substring(0, comma);
}

void WriterDetection::checkMpg123() {
  checkAudioTool(config_, "mpg123", "mpg123Path", "--longhelp", [this](const char* line) {
    std::vector<char> version = fieldBuffer(line);
    if (std::sscanf(line, "Version %s", version.data()) == 1) {
      config_.toolVersions().mpg123 = version.data();
    } else if (std::sscanf(line, " version %[^; ]", version.data()) == 1) {
      // Current releases print "\tversion 1.31.2; written and copyright by ...".
      config_.toolVersions().mpg123 = version.data();
    }
  });
}

void WriterDetection::checkOgg123() {
  bool found = false;
  checkAudioTool(config_, "ogg123", "ogg123Path", "--version", [this, &found](const char* line) {
    if (found) return;
    std::vector<char> word = fieldBuffer(line);
    std::vector<char> version = fieldBuffer(line);
    if (std::sscanf(line, "%s %[^:]", word.data(), version.data()) == 2) {
      config_.toolVersions().ogg123 = version.data();
      found = true;
    }
  });
}

void WriterDetection::checkSox() {
  checkAudioTool(config_, "sox", "soxPath", "-h", [this](const char* line) {
    std::vector<char> name = fieldBuffer(line);
    std::vector<char> version = fieldBuffer(line);
    if (std::sscanf(line, "%[^:]: Version %s", name.data(), version.data()) == 2) {
      config_.toolVersions().sox = version.data();
    } else if (std::sscanf(line, "%[^:]: SoX v%s", name.data(), version.data()) == 2) {
      // Current releases print "sox:      SoX v14.4.2".
      config_.toolVersions().sox = version.data();
    }
  });
}

}  // namespace diduvuvir
