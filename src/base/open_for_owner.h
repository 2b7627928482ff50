// Opening a file that a privileged process creates, writes or hands over in a
// directory that a less privileged user can write (the log directory, the pid file's
// directory in a test set-up).
//
// Whoever can write such a directory can put anything under the name before root comes:
// a symbolic link to /etc/shadow, a hard link to it, a FIFO that blocks the opener for
// ever, or a file of a third user. Root must then neither write through the name nor
// give the file away. openForOwner refuses all of these and changes owners and modes
// only through the descriptor it opened, never by path, so nothing can be swapped in
// between the check and the change.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/unique_handle.h"

namespace diduvuvir {

// Opens `path` with the access mode of `flags` (O_RDONLY, O_WRONLY or O_RDWR) and
// whichever of O_APPEND, O_TRUNC, O_CREAT and O_EXCL it holds; O_NOFOLLOW, O_CLOEXEC and
// O_NOCTTY are always added. Only the last component of `path` is guarded: the
// directories above it are the caller's to trust.
//
// Let the expected owner be `owner`, or the calling process's effective user when
// `owner` is -1.
//  - A name that does not exist is created when O_CREAT is given, with O_EXCL (so never
//    through a link, dangling or not); it gets exactly the permission bits `mode` (the
//    umask does not narrow them) and is given to owner:group.
//  - An existing name is taken only when O_EXCL is not given and it is a regular file
//    with exactly one link, owned by the expected owner or by the effective user (a file
//    root made earlier). It is then given to owner:group, and truncated when O_TRUNC is
//    given; its mode stays.
// "Given to" means fchown on the descriptor, and only where the owner or group differs;
// -1 leaves that part alone.
//
// Returns the open descriptor, in blocking mode. On failure returns an empty UniqueFd,
// leaves an existing file untouched and sets errno: ELOOP for a symbolic link, EEXIST
// for an existing name with O_EXCL, EMLINK for a file with more than one link, EPERM
// for a file of another owner, EINVAL for anything but a regular file, or the error of
// open or fchown. A FIFO never blocks the call: open fails at once (ENXIO) or the FIFO
// is refused (EINVAL). A file created before a failing fchown or fchmod stays in place.
UniqueFd openForOwner(const std::string& path, int flags, mode_t mode,
                      uid_t owner = static_cast<uid_t>(-1), gid_t group = static_cast<gid_t>(-1));

}  // namespace diduvuvir
