/*
 * Both writeFileAtomically overloads go through replace, which fills a temporary file beside the
 * target, sets its mode and any owner under that private name, and only then renames it over the
 * target. Sharing the directory matters because rename cannot cross file systems.
 * isAtomicTemporaryName recognises the resulting names by leading dot, infix and length.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/helpers.h"
#include "base/unique_handle.h"

namespace diduvuvir {

namespace {
constexpr std::string_view kTemporaryInfix = ".tmp";

bool replace(const std::string& path, std::string_view content, mode_t mode, uid_t owner,
             gid_t group, AtomicWrite how) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string pattern = dir + "/." + base + std::string(kTemporaryInfix) + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp opens with O_CREAT|O_EXCL, which never follows a link at the new name.
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return false;
  // unlink may change errno, so the value from the step that failed is kept for the caller.
  const auto fail = [&] {
    const int saved = errno;
    ::unlink(name.data());
    errno = saved;
    return false;
  };
  if (!writeAll(fd.get(), content)) return fail();
  if (::fchmod(fd.get(), mode) != 0) return fail();
  if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
      ::fchown(fd.get(), owner, group) != 0)
    return fail();
  const bool durable = how == AtomicWrite::kDurable;
  // The data must reach the disk before the rename, or a power loss could leave the new name on
  // incomplete content.
  if (durable && ::fsync(fd.get()) != 0) return fail();
  // release gives up ownership first, so the descriptor is not closed again when UniqueFd is
  // destroyed.
  if (::close(fd.release()) != 0) return fail();
  if (::rename(name.data(), path.c_str()) != 0) return fail();
  if (durable) {
    // Make the rename itself durable.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) ::fsync(dirFd.get());
  }
  return true;
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                         uid_t owner, gid_t group) {
  return replace(path, content, mode, owner, group, AtomicWrite::kDurable);
}

bool writeFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                         AtomicWrite how) {
  return replace(path, content, mode, static_cast<uid_t>(-1), static_cast<gid_t>(-1), how);
}

bool isAtomicTemporaryName(std::string_view name) {
  if (name.size() < 1 + kTemporaryInfix.size() + 6 || name[0] != '.') return false;
  // The length check above keeps this subtraction from wrapping. For ".accounts.tmpAb12Cd", 19
  // characters, it gives 19 - 6 - 4 = 9, where ".tmp" starts.
  const std::size_t at = name.size() - 6 - kTemporaryInfix.size();
  return name.substr(at, kTemporaryInfix.size()) == kTemporaryInfix;
}

}  // namespace diduvuvir
