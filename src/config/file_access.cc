#include "config/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/atomic_file.h"
#include "base/helpers.h"
#include "base/open_for_owner.h"
#include "base/unique_handle.h"

namespace diduvuvir {

std::optional<std::string> readFileText(const String& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[16384];
  while (text.size() < limit) {
    // The last request is cut to what the limit leaves: with a limit of 20000 and a full first
    // read of 16384, at most 3616 bytes are asked for.
    const std::size_t wanted = std::min(sizeof chunk, limit - text.size());
    const ssize_t got = ::read(fd.get(), chunk, wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

bool opensForReading(const String& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)).isOpen();
}

std::optional<std::vector<std::string>> directoryEntries(const String& path) {
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

bool replaceFile(const String& path, std::string_view content, mode_t mode, int owner, int group) {
  const bool root = ::geteuid() == 0;
  return writeFileAtomically(path.str(), content, mode, static_cast<uid_t>(root ? owner : -1),
                             static_cast<gid_t>(root ? group : -1));
}

bool replaceOrRewriteFile(const String& path, std::string_view content, mode_t mode, int owner,
                          int group) {
  if (replaceFile(path, content, mode, owner, group)) return true;
  // Other errors, such as a full disk, end here with the old text intact, since the fallback
  // truncates the file before writing.
  if (errno != EACCES && errno != EPERM) return false;
  // openForOwner may overwrite errno, and the caller is to learn why the replacement was refused.
  const int saved = errno;
  UniqueFd fd = openForOwner(path.str(), O_WRONLY, 0);
  if (!fd) {
    errno = saved;
    return false;
  }
  // The mode first: a file made private is private before the new text is in it.
  return ::fchmod(fd.get(), mode) == 0 && ::ftruncate(fd.get(), 0) == 0 &&
         writeAll(fd.get(), content) && ::fsync(fd.get()) == 0;
}

bool checkTree(const String& path, int uid, int gid, int depth) {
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
  const std::optional<std::vector<std::string>> names = directoryEntries(path);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!checkTree(path + "/" + name, uid, gid, depth - 1)) return false;
  }
  return true;
}

bool checkOwner(const String& path, int uid, int level) {
  struct stat info;
  const int result = level <= 1 ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0 || info.st_uid != static_cast<uid_t>(uid)) return false;
  if (!S_ISDIR(info.st_mode)) return true;
  const std::optional<std::vector<std::string>> names = directoryEntries(path);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!checkOwner(path + "/" + name, uid, level + 1)) return false;
  }
  return true;
}

}  // namespace diduvuvir
