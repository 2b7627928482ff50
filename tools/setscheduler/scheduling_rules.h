// The decisions of setScheduler, as pure functions of what it read about the caller,
// the target process and the root configuration, so that each rule is tested on its
// own. The program itself (set_scheduler.cc) only gathers the facts and acts.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace diduvuvir::scheduling {

// The root configuration file beside the main one, and the item in it that names the
// server's own copy of the image tool: the only program the helper gives real-time
// scheduling to.
inline constexpr const char* kDefaultConfigFile = "/etc/DIDuvuvir/config";
inline constexpr const char* kRootFileSuffix = "-root";
inline constexpr const char* kImageToolItem = "mkisofsInternalPath";

// What the helper checks about the target process.
struct Standing {
  uid_t owner;  // real user id
  pid_t parent;
};

// A file as the system knows it, whatever path led to it.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

inline FileId fileIdOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// Why the caller may not change process `pid`, or empty when it may: a caller whose
// real user id is root may name any process; anyone else only a child of its own
// (`callerPid`) under its own real user id.
inline std::string notGranted(pid_t pid, const Standing& standing, uid_t caller, pid_t callerPid) {
  if (caller == 0) return {};
  // A caller that is not root is not init: the parent pid 1 means the real caller ended
  // before the helper looked, and every orphan now has the parent the helper has.
  if (callerPid == 1) return "the caller has ended";
  const std::string process = "process " + std::to_string(pid);
  if (standing.owner != caller)
    return process + " belongs to user " + std::to_string(standing.owner) + ", not to the caller " +
           std::to_string(caller);
  if (standing.parent != callerPid)
    return process + " is not a child of the caller " + std::to_string(callerPid);
  return {};
}

// Why process `pid`, running the program `executable` (none when it cannot be read),
// is not the image tool `imageTool` that the root configuration names (none when it
// names none or that file cannot be read), or empty when it is. Every caller, root
// too, is held to it: real-time scheduling is for the image tool that feeds a writer.
inline std::string notTheImageTool(pid_t pid, const std::optional<FileId>& executable,
                                   const std::optional<FileId>& imageTool) {
  const std::string process = "process " + std::to_string(pid);
  if (!imageTool) return "the root configuration names no readable image tool";
  if (!executable) return "the program of " + process + " cannot be read";
  if (*executable != *imageTool) return process + " does not run the server's image tool";
  return {};
}

// Why the root configuration file with status `st` may not be believed, or empty when
// it may. A helper with rights beyond its caller's (`elevated`: installed set-user-id)
// believes only a regular file of the user it acts as (`effectiveUser`, root) that
// nobody else may write, for the caller chooses where the helper looks; without them
// it may believe any file, as it can do no more than its caller anyway.
inline std::string untrustedConfig(const struct stat& st, bool elevated, uid_t effectiveUser) {
  if (!S_ISREG(st.st_mode)) return "the root configuration is not a regular file";
  if (!elevated) return {};
  if (st.st_uid != effectiveUser) return "the root configuration belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write the root configuration";
  return {};
}

// The value of `item` in a configuration text, read as the server reads its files: a
// line that begins with '#' is a comment; blanks and tabs before the name are skipped;
// the name ends at a blank, tab or '=' and is compared ignoring case; blanks, tabs and
// '=' after it are skipped; the value is the rest of the line without trailing blanks
// and tabs. The first line that names the item counts; none: nothing.
inline std::optional<std::string> configValue(std::string_view text, std::string_view item) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos) continue;
    const std::size_t nameEnd = std::min(line.find_first_of(" \t=", at), line.size());
    const std::string_view name = line.substr(at, nameEnd - at);
    if (name.size() != item.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(name[i])) ==
             std::tolower(static_cast<unsigned char>(item[i]));
    }
    if (!same) continue;
    std::size_t value = line.find_first_not_of(" \t=", nameEnd);
    if (value == std::string_view::npos) return std::string();
    std::size_t last = line.find_last_not_of(" \t");
    return std::string(line.substr(value, last + 1 - value));
  }
  return std::nullopt;
}

}  // namespace diduvuvir::scheduling
