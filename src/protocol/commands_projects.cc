// Handlers of the project commands and the recording of project lines.
//
// A project is a text file projectsDir/<user>/<name> holding the client's project
// command lines as it sent them. The server only stores and returns them; names pass
// checkName, so every project stays inside the user's project directory.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "base/atomic_file.h"
#include "base/exception.h"
#include "base/helpers.h"
#include "base/log.h"
#include "config/config.h"
#include "protocol/client_identity.h"
#include "protocol/command_args.h"
#include "protocol/command_connection.h"
#include "protocol/commands.h"
#include "protocol/project_file.h"
#include "protocol/session_slot.h"
#include "spool/store.h"

namespace diduvuvir {

using command_args::requireArgs;

namespace {

// Longest project path kept.
constexpr int kMaxProjectPath = 1023;

// The commands recorded into an open project file instead of being run.
constexpr const char* kProjectCommands[] = {"add", "boot", "medium", "mkdir", "mv", "rm", "type"};

String projectDir(const Config& config, const String& user) {
  return settings::projectsDir(config) + "/" + user;
}

// projectsDir/user/name, cut to the path limit.
String projectPath(const Config& config, const String& user, const String& name) {
  // The user is part of the path too: it must not climb out of the projects directory.
  checkName(user);
  String path = projectDir(config, user) + "/" + name;
  if (path.length() > kMaxProjectPath) path = path.substring(0, kMaxProjectPath);
  return path;
}

}  // namespace

bool recordProjectLine(CommandScope& s, const String& command) {
  ProjectFile* project = s.slot.project();
  if (project == nullptr) return false;
  for (const char* word : kProjectCommands) {
    if (command.equalsIgnoreCase(word)) {
      project->append(s.line());
      s.connection.sendOK(String::EMPTY);
      return true;
    }
  }
  if (!command.equalsIgnoreCase("list")) s.slot.closeProject();
  return false;
}

void cmdSaveProject(CommandScope& s, const Command& c) {
  requireArgs(c, 1);
  checkName(c.word[1]);
  s.slot.closeProject();
  const String path = projectPath(s.config(), s.identity.user(), c.word[1]);
  mkParentDirs(path.c_str());
  s.slot.startProject(path);
  theLog().logf(3, "project %s started", path.c_str());
  s.connection.sendOK(String::EMPTY);
}

void cmdLoadProject(CommandScope& s, const Command& c) {
  requireArgs(c, 1);
  checkName(c.word[1]);
  s.slot.closeProject();
  const String path = projectPath(s.config(), s.identity.user(), c.word[1]);
  const UniqueFile file(std::fopen(path.c_str(), "re"));
  if (!file) throw Exception("Cannot open " + path);
  char piece[kLineBufferSize];
  while (std::fgets(piece, sizeof piece, file.get()) != nullptr)
    s.connection.sendLine("HINT", "%s", piece);
  s.connection.sendOK(String::EMPTY);
}

void cmdListProjects(CommandScope& s, const Command& c) {
  requireArgs(c, 0);
  checkName(s.identity.user());
  const String dirPath = projectDir(s.config(), s.identity.user());
  const UniqueDir dir(::opendir(dirPath.c_str()));
  if (!dir) throw Exception("Cannot open the directory " + dirPath);
  while (const dirent* entry = ::readdir(dir.get())) {
    const String name(entry->d_name);
    if (name == "." || name == "..") continue;
    // A project another connection is recording now, or what a killed daemon left of
    // one: not a project.
    if (isAtomicTemporaryName(name.view())) continue;
    int files = 0;
    int tracks = 0;
    long long sizeKB = 0;
    try {
      s.store().getSessionInfo(s.identity.user(), name, files, tracks, sizeKB);
    } catch (const Exception&) {
      // No session of that name.
      files = tracks = 0;
      sizeKB = 0;
    }
    struct stat st;
    const long long modified =
        ::stat((dirPath + "/" + name).c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : 0;
    s.connection.sendLine("HINT", "%s %d %d %lld %lld", encodeText(name.c_str()).c_str(), files,
                          tracks, sizeKB, modified);
  }
  s.connection.sendOK(String::EMPTY);
}

}  // namespace diduvuvir
