#include "base/open_for_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace diduvuvir {

namespace {

constexpr uid_t kKeepOwner = static_cast<uid_t>(-1);
constexpr gid_t kKeepGroup = static_cast<gid_t>(-1);

// fchown where the owner or group differs from what `st` shows.
bool giveTo(int fd, const struct stat& st, uid_t owner, gid_t group) {
  const uid_t newOwner = owner != kKeepOwner && owner != st.st_uid ? owner : kKeepOwner;
  const gid_t newGroup = group != kKeepGroup && group != st.st_gid ? group : kKeepGroup;
  if (newOwner == kKeepOwner && newGroup == kKeepGroup) return true;
  return ::fchown(fd, newOwner, newGroup) == 0;
}

// Back to blocking mode unless the caller asked for O_NONBLOCK itself.
bool restoreBlocking(int fd, int callerFlags) {
  if ((callerFlags & O_NONBLOCK) != 0) return true;
  const int now = ::fcntl(fd, F_GETFL);
  return now >= 0 && ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) == 0;
}

UniqueFd failWith(int error) {
  errno = error;
  return UniqueFd();
}

}  // namespace

UniqueFd openForOwner(const std::string& path, int flags, mode_t mode, uid_t owner, gid_t group) {
  const bool create = (flags & O_CREAT) != 0;
  const bool exclusive = (flags & O_EXCL) != 0;
  const bool truncate = (flags & O_TRUNC) != 0;
  // O_NONBLOCK: opening a FIFO must not wait for its other end; it is refused below.
  const int base =
      (flags & (O_ACCMODE | O_APPEND)) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const uid_t self = ::geteuid();
  const uid_t expected = owner == kKeepOwner ? self : owner;

  // Two rounds: the name may vanish between the exclusive create and the plain open.
  for (int round = 0; round < 2; ++round) {
    if (create) {
      // Nobody but this process can reach the new file until it has its owner and mode.
      UniqueFd fd(::open(path.c_str(), base | O_CREAT | O_EXCL, 0600));
      if (fd) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !giveTo(fd.get(), st, owner, group) ||
            ::fchmod(fd.get(), mode & 07777) != 0 || !restoreBlocking(fd.get(), flags))
          return UniqueFd();
        return fd;
      }
      if (errno != EEXIST || exclusive) return UniqueFd();
    }

    UniqueFd fd(::open(path.c_str(), base));
    if (!fd) {
      if (errno == ENOENT && create) continue;
      return UniqueFd();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return UniqueFd();
    if (!S_ISREG(st.st_mode)) return failWith(EINVAL);
    // A second name may be a hard link planted to a file of someone else.
    if (st.st_nlink != 1) return failWith(EMLINK);
    if (st.st_uid != expected && st.st_uid != self) return failWith(EPERM);
    if (!giveTo(fd.get(), st, owner, group)) return UniqueFd();
    if (truncate && ::ftruncate(fd.get(), 0) != 0) return UniqueFd();
    if (!restoreBlocking(fd.get(), flags)) return UniqueFd();
    return fd;
  }
  return failWith(ENOENT);
}

}  // namespace diduvuvir
