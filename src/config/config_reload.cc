// The reload: reading the configuration again and checking the host it describes.

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "config/editor_password.h"
#include "config/file_access.h"
#include "config/writer_detection.h"

namespace diduvuvir {

namespace {

// Runs an outside program to its end for the log's sake only: its output goes into the
// server log, and neither a failure to start nor its exit status matter.
void runIntoLog(const String& program, const char* firstArg, const char* secondArg = nullptr) {
  try {
    Process process(program);
    process.addArg(String(firstArg));
    if (secondArg != nullptr) process.addArg(String(secondArg));
    process.setLogFile(nullptr);
    process.runToEnd();
  } catch (const Exception& e) {
    theLog().log(2, String("Config::reload(): ") + program + ": " + e.message);
  }
}

// Builds the HTML help for a directory with wrong rights. The item is the link text, and the user
// and path fill the command: for "spoolDir", "runner" and "/x" it reads [chown runner /x -R].
String treeHelp(const char* item, const String& userName, const String& path) {
  return String("Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">") + item +
         "</a></li>\n<li>run<br>[chown " + userName + " " + path + " -R]</li></ul>";
}

}  // namespace

// The old error has to be cleared first: raise refuses a level equal to the one in force, so an
// error left at 100 would hide the new one. The first Exception out of readAndCheck ends the
// checks and becomes the problem; a warning that survived the clearing, at 50 for instance, is
// replaced by it.
void Config::reload() {
  prepareReload();
  try {
    readAndCheck();
  } catch (const Exception& e) {
    theLog().log(1, String("reload():") + e.message);
    problem_.raise(Problem::kErrorLevel, e.message, e.help);
  }
}

void Config::prepareReload() {
  theLog().log(1, "Config::reload() started");
  problem_.clearForReload();

  runIntoLog("/bin/uname", "-a");
  runIntoLog("/bin/rpm", "-q", "Zelvar");
  for (const settings::TextSetting& tool :
       {settings::cdrecordInternalPath, settings::mkisofsInternalPath}) {
    // The setting is looked up before runIntoLog is entered, so its own catch does not cover that
    // step. Catching inside the loop lets mkisofs be tried even when the lookup for cdrecord
    // throws.
    try {
      runIntoLog(tool(*this), "-version");
    } catch (const Exception& e) {
      theLog().log(2, String("Config::reload(): ") + e.message);
    }
  }

  const String mimePath = inDirectory(configDir, "mime.types");
  // The table is assigned only after a successful read, so a file that has gone missing leaves the
  // one loaded earlier in use.
  if (std::optional<std::string> text = readFileText(mimePath)) {
    mimeTypes = String(std::move(*text));
  } else {
    theLog().log(2, String("Cannot open ") + mimePath);
  }
}

void Config::readAndCheck() {
  read();

  // Listing the values is for the log only, so an item that throws is noted and the loop goes on
  // to the next.
  for (const auto& entry : items_) {
    try {
      theLog().log(5,
                   String("\"") + entry->name() + "\" \"" + entry->activeValue().toString() + "\"");
    } catch (const Exception& e) {
      theLog().log(2, String("Config::reload(): ") + e.message);
    }
  }

  // Everything below is checked with the rights the daemon serves with.
  WriterDetection detection(*this);
  // The effective ids are compared because they decide the process's file access. Both must match;
  // one wrong id is enough to end the reload before any directory or tool is looked at.
  if (::geteuid() != static_cast<uid_t>(uid) || ::getegid() != static_cast<gid_t>(gid)) {
    throw Exception(String("Cannot set user \"") + userName + "\" and group \"" + groupName + "\"",
                    "Restart DIDuvuvir as root by [/etc/init.d/DIDuvuvir restart]");
  }
  theLog().log(5, String("Config::reload(): geteuid() = ") + static_cast<long>(::geteuid()));

  // The array order decides which missing directory is reported when several are absent: logDir,
  // then projectsDir, then spoolDir.
  for (const settings::TextSetting& dir :
       {settings::logDir, settings::projectsDir, settings::spoolDir}) {
    const String path = dir(*this);
    if (!fileExists(path.c_str())) {
      throw Exception(String(dir.key) + " " + path + " does not exist");
    }
    theLog().log(5, String("Config::reload(): ") + dir.key + " = " + path);
  }

  // The flags say what each tool needs beyond being present (see checkTool).
  if (settings::cdrdao(*this)) detection.checkTool("cdrdao", 3);
  detection.checkTool("cdrecord", 3);
  // Optional tools are checked only when their feature is switched on, so a host without the DVD
  // programs can pass with DVDSupport off.
  if (settings::DVDSupport(*this)) {
    detection.checkTool("dvd+rw-format", 2);
    detection.checkTool("dvd+rw-mediainfo", 0);
    detection.checkTool("growisofs", 2);
    detection.checkGrowisofsVersion();
  }
  detection.checkTool("mkisofs", 1);
  if (settings::simulation(*this)) {
    // checkTool skips the internal copy in simulation, yet images are still made with it.
    const String path = settings::mkisofsInternalPath(*this);
    if (!opensForReading(path)) {
      throw Exception(String("Cannot read the required tool ") + path,
                      "/config/error/mkisofs.html");
    }
  }
  if (settings::audioCDSupport(*this)) {
    if (settings::MP3decoding(*this)) detection.checkTool("mpg123", 0);
    if (settings::oggDecoding(*this)) detection.checkTool("ogg123", 0);
    detection.checkTool("sox", 0);
  }
  detection.checkTool("setScheduler", 4);
  if (settings::verify(*this)) detection.checkTool("verify", 6);

  activateAll();

  // These go through checkFile, which throws, so only the first unusable file of the three is
  // reported.
  checkFile("accounts", accountsFile);
  checkFile("config", configFile);
  checkFile("password", editorPasswordFile(*this));

  // Skipped for uid 0, as in checkFile, because root is not held back by ordinary permission bits
  // or ownership.
  if (uid != 0) {
    for (const settings::TextSetting& dir : {settings::logDir, settings::projectsDir}) {
      const String path = dir(*this);
      if (!checkTree(path, uid, gid, 1024)) {
        throw Exception(String(dir.key) + " " + path +
                            " or a file below it is not read and/or writable by the user \"" +
                            userName + "\"",
                        treeHelp(dir.key, userName, path));
      }
    }
    const String spoolDir = settings::spoolDir(*this);
    // The spool directory is judged by owner, not by permission bits as the two directories above
    // are.
    if (!checkOwner(spoolDir, uid, 0)) {
      throw Exception(String("spoolDir ") + spoolDir +
                          " or a file below it is not owned by the user \"" + userName + "\"",
                      treeHelp("spoolDir", userName, spoolDir));
    }
  }

  detection.testMkisofs();
  detection.checkCdrecordVersion();
  if (settings::cdrdao(*this)) detection.checkCdrdaoVersion();
  detection.checkGracetime();
  detection.detectWriters();
  for (int i = 0; i < writerCount; ++i) detection.inquire(i);
  detection.prepareDevices();

  if (settings::audioCDSupport(*this)) {
    if (settings::MP3decoding(*this)) detection.checkMpg123();
    if (settings::oggDecoding(*this)) {
      detection.checkOgg123();
      // Looked at after checkOgg123 has run. The match may be anywhere in the version text, so
      // "1.0rc3" is refused and "1.0" passes.
      if (toolVersions_.ogg123.indexOf("1.0rc") >= 0) {
        throw Exception(
            String("ogg123 ") + toolVersions_.ogg123 + " does not work with Zelvar. Get 1.0!",
            "/config/error/ogg123.html");
      }
    }
    detection.checkSox();
  }

  activateAll();
  // Reached only when no check above threw, so a failed reload does not get as far as resetting
  // the edited values and item messages here.
  for (auto& entry : items_) {
    entry->resetEditedValue();
    entry->errorMessage = "";
  }
}

// Throws unless the configured user can read and write the path. The kind serves only to word the
// message; the help names the user and path in a chown command without -R, as a single file is
// meant.
void Config::checkFile(const char* kind, const String& path) {
  if (uid == 0) return;
  if (checkTree(path, uid, gid, 1024)) return;
  throw Exception(String("The user \"") + userName + "\" cannot read and/or write the " + kind +
                      " \"" + path + "\"",
                  String("Try\n<ul>\n<li>run<br>[chown ") + userName + " " + path + "]</li></ul>");
}

}  // namespace diduvuvir
