/*
 * Walks a path by directory descriptor, so that each check and the lookup after it concern the
 * same directory even if names are swapped meanwhile. The path is split and vetted first, then
 * each directory is tested before a name is looked up in it. The last component is examined by
 * name, opened, and examined again through its descriptor; a failed check or open gives nullopt.
 */
#include "base/public_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace diduvuvir {

namespace {

std::vector<std::string> componentsOf(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    // Without this, npos + 1 would wrap to 0 and the loop would start over for ever.
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool isSearchableDirectory(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) != 0;
}

bool isPublicRegular(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & S_IROTH) != 0;
}

bool onPseudoFileSystem(int fd) {
  struct statfs fs;
  // A file system that cannot be identified counts as pseudo, so the file is refused.
  if (::fstatfs(fd, &fs) != 0) return true;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC || fs.f_type == DEBUGFS_MAGIC ||
         fs.f_type == SECURITYFS_MAGIC;
}

}  // namespace

std::optional<PublicFile> openPublicFile(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  const std::vector<std::string> parts = componentsOf(path);
  if (parts.empty()) return std::nullopt;
  for (const std::string& part : parts) {
    if (part == "." || part == "..") return std::nullopt;
  }
  // O_PATH: a directory needs no read permission to be walked through, only search
  // permission, which is checked by hand (root would pass every check of the kernel).
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Stops before the last component: for "/a/b/c" it opens a and b. A failed open is noticed by
  // the next test of dir, here or after the loop.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!dir || !isSearchableDirectory(dir.get())) return std::nullopt;
    dir = UniqueFd(
        ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir || !isSearchableDirectory(dir.get())) return std::nullopt;

  const std::string& last = parts.back();
  struct stat before;
  // A device node must not even be opened (opening one can act on the device).
  if (::fstatat(dir.get(), last.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
      !isPublicRegular(before)) {
    return std::nullopt;
  }
  PublicFile file;
  file.fd = UniqueFd(
      ::openat(dir.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Equal device and inode numbers tie the open file to the one examined by name.
  if (!file.fd || ::fstat(file.fd.get(), &file.st) != 0 || !isPublicRegular(file.st) ||
      file.st.st_dev != before.st_dev || file.st.st_ino != before.st_ino ||
      onPseudoFileSystem(file.fd.get())) {
    return std::nullopt;
  }
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  for (const std::string& part : parts) file.path += "/" + part;
  return file;
}

}  // namespace diduvuvir
