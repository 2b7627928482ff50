// The reload: reading the configuration again and checking the host it describes.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"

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

// Reads the whole file in chunks of 4094 bytes; none when it cannot be opened or read.
std::optional<String> readWholeFile(const String& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.isOpen()) {
    theLog().log(2, String("Cannot open ") + path);
    return std::nullopt;
  }
  std::string text;
  char chunk[4094];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return String(std::move(text));
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

// The names in a directory except "." and ".."; none when it cannot be opened. The
// directory is closed before the caller descends, so deep trees never hold many
// descriptors at once.
std::optional<std::vector<std::string>> entriesOf(const String& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

String treeHelp(const char* item, const String& userName, const String& path) {
  return String("Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">") + item +
         "</a></li>\n<li>run<br>[chown " + userName + " " + path + " -R]</li></ul>";
}

}  // namespace

// Reads the configuration again and checks the host: user and group, directories,
// tools, files and their owners, writers and the audio tools. Never throws: the first
// failing check ends the reload and becomes the problem (when no error is recorded
// yet) with its help text. The values read stay in force even when a later check
// failed.
void Config::reload() {
  prepareReload();
  try {
    readAndCheck();
  } catch (const Exception& e) {
    theLog().log(1, String("reload():") + e.message);
    std::lock_guard<std::mutex> guard(problemMutex_);
    if (problemLevel <= 99) {
      problemText = e.message;
      problemHelp = e.help;
      problemLevel = 100;
    }
  }
}

// The first part of a reload, none of which can fail it: clears an error or a pending
// reload warning (other warnings stay), logs the host's identity and the internal tool
// versions, and loads the MIME table (keeping the old text when mime.types cannot be
// read).
void Config::prepareReload() {
  theLog().log(1, "Config::reload() started");
  {
    std::lock_guard<std::mutex> guard(problemMutex_);
    if (problemLevel >= 100 || problemText.indexOf("pending") >= 0) {
      problemText = "";
      problemHelp = "";
      problemLevel = 0;
    }
  }

  runIntoLog("/bin/uname", "-a");
  runIntoLog("/bin/rpm", "-q", "Zelvar");
  for (const char* tool : {"cdrecordInternalPath", "mkisofsInternalPath"}) {
    try {
      runIntoLog(getActiveValue(tool), "-version");
    } catch (const Exception& e) {
      theLog().log(2, String("Config::reload(): ") + e.message);
    }
  }

  if (std::optional<String> text = readWholeFile(inDirectory(configDir, "mime.types"))) {
    mimeTypes = std::move(*text);
  }
}

// The checking part of a reload, in order; throws the first failure with its help text.
void Config::readAndCheck() {
  read();

  for (const auto& entry : items_) {
    try {
      theLog().log(5,
                   String("\"") + entry->name() + "\" \"" + entry->activeValue().toString() + "\"");
    } catch (const Exception& e) {
      theLog().log(2, String("Config::reload(): ") + e.message);
    }
  }

  // Everything below is checked with the rights the daemon serves with.
  if (::geteuid() != static_cast<uid_t>(uid) || ::getegid() != static_cast<gid_t>(gid)) {
    throw Exception(String("Cannot set user \"") + userName + "\" and group \"" + groupName + "\"",
                    "Restart DIDuvuvir as root by [/etc/init.d/DIDuvuvir restart]");
  }
  theLog().log(5, String("Config::reload(): geteuid() = ") + static_cast<long>(::geteuid()));

  for (const char* dir : {"logDir", "projectsDir", "spoolDir"}) {
    const String path = getActiveValue(dir);
    if (!fileExists(path.c_str())) throw Exception(String(dir) + " " + path + " does not exist");
    theLog().log(5, String("Config::reload(): ") + dir + " = " + path);
  }

  // The flags say what each tool needs beyond being present (see checkTool).
  if (getActiveBoolean("cdrdao")) checkTool("cdrdao", 3);
  checkTool("cdrecord", 3);
  if (getActiveBoolean("DVDSupport")) {
    checkTool("dvd+rw-format", 2);
    checkTool("dvd+rw-mediainfo", 0);
    checkTool("growisofs", 2);
    checkGrowisofsVersion();
  }
  checkTool("mkisofs", 1);
  if (getActiveBoolean("simulation")) {
    // checkTool skips the internal copy in simulation, yet images are still made with it.
    const String path = getActiveValue("mkisofsInternalPath");
    if (!UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)).isOpen()) {
      throw Exception(String("Cannot read the required tool ") + path,
                      "/config/error/mkisofs.html");
    }
  }
  if (getActiveBoolean("audioCDSupport")) {
    if (getActiveBoolean("MP3decoding")) checkTool("mpg123", 0);
    if (getActiveBoolean("oggDecoding")) checkTool("ogg123", 0);
    checkTool("sox", 0);
  }
  checkTool("setScheduler", 4);
  if (getActiveBoolean("verify")) checkTool("verify", 6);

  activateAll();

  checkFile("accounts", accountsFile);
  checkFile("config", configFile);
  checkFile("password", passwordFile());

  if (uid != 0) {
    for (const char* dir : {"logDir", "projectsDir"}) {
      const String path = getActiveValue(dir);
      if (!checkTree(path, uid, gid, 1024)) {
        throw Exception(String(dir) + " " + path +
                            " or a file below it is not read and/or writable by the user \"" +
                            userName + "\"",
                        treeHelp(dir, userName, path));
      }
    }
    const String spoolDir = getActiveValue("spoolDir");
    if (!checkOwner(spoolDir, uid, 0)) {
      throw Exception(String("spoolDir ") + spoolDir +
                          " or a file below it is not owned by the user \"" + userName + "\"",
                      treeHelp("spoolDir", userName, spoolDir));
    }
  }

  testMkisofs();
  checkCdrecordVersion();
  checkGracetime();
  detectWriters();
  for (int i = 0; i < writerCount; ++i) inquire(i);
  prepareDevices();

  if (getActiveBoolean("audioCDSupport")) {
    if (getActiveBoolean("MP3decoding")) checkMpg123();
    if (getActiveBoolean("oggDecoding")) {
      checkOgg123();
      if (ogg123Version.indexOf("1.0rc") >= 0) {
        throw Exception(String("ogg123 ") + ogg123Version + " does not work with Zelvar. Get 1.0!",
                        "/config/error/ogg123.html");
      }
    }
    checkSox();
  }

  activateAll();
  for (auto& entry : items_) {
    entry->resetEditedValue();
    entry->errorMessage = "";
  }
}

// When the daemon does not run as root, the run user must be able to read and write
// `path` (and everything below it); else throws the problem naming `kind`.
void Config::checkFile(const char* kind, const String& path) {
  if (uid == 0) return;
  if (checkTree(path, uid, gid, 1024)) return;
  throw Exception(String("The user \"") + userName + "\" cannot read and/or write the " + kind +
                      " \"" + path + "\"",
                  String("Try\n<ul>\n<li>run<br>[chown ") + userName + " " + path + "]</li></ul>");
}

// True when `path` can be read and written by a process of user `uid` and group `gid`
// judged by the permission class that applies (owner, else group, else others), and so
// can everything below a directory down to `depth` levels. Symbolic links are followed;
// the depth bounds loops.
bool Config::checkTree(const String& path, int uid, int gid, int depth) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  mode_t bits;
  if (info.st_uid == static_cast<uid_t>(uid)) {
    bits = S_IRUSR | S_IWUSR;
  } else if (info.st_gid == static_cast<gid_t>(gid)) {
    bits = S_IRGRP | S_IWGRP;
  } else {
    bits = S_IROTH | S_IWOTH;
  }
  if ((info.st_mode & bits) != bits) return false;
  if (!S_ISDIR(info.st_mode) || depth < 1) return true;
  const std::optional<std::vector<std::string>> names = entriesOf(path);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!checkTree(path + "/" + name, uid, gid, depth - 1)) return false;
  }
  return true;
}

// True when `path` and everything below it belong to user `uid`. Symbolic links are
// followed for the path itself and its direct entries only, so a link deeper down
// counts as the link and is never descended into.
bool Config::checkOwner(const String& path, int uid, int level) {
  struct stat info;
  const int result = level <= 1 ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0 || info.st_uid != static_cast<uid_t>(uid)) return false;
  if (!S_ISDIR(info.st_mode)) return true;
  const std::optional<std::vector<std::string>> names = entriesOf(path);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!checkOwner(path + "/" + name, uid, level + 1)) return false;
  }
  return true;
}

}  // namespace diduvuvir
