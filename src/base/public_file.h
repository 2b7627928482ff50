// Opening, for a privileged process, a file that a local user names, without letting the
// name reach anything that user could not read.
//
// The server may run as root while the user who names the file does not: root can open
// /etc/shadow, a device node, a FIFO, /proc/<server>/environ. Whatever the server then
// does with the file (comparing it, linking it onto a disc) would tell the user about it
// or hand it over. openPublicFile therefore opens only what every local user could read
// anyway, and looks at nothing a user could not look at:
//  - the path is absolute and has no "." or ".." component (".." through a private
//    directory would tell whether something in it exists);
//  - it is walked one component at a time from "/", each opened without following a
//    symbolic link, so no link (planted before or swapped in during the walk) is ever
//    followed; a path with a link anywhere is refused;
//  - every directory on the way, "/" included, must be searchable by others; the walk
//    checks that before it looks inside, so a private directory's entries are never
//    examined;
//  - the file must be a regular file readable by others, and not on a kernel pseudo
//    file system (/proc, /sys), whose modes say nothing about who may read them. Its
//    type is checked before it is opened and again on the open descriptor; the open
//    never blocks (a FIFO swapped in is refused, never waited on).
// Group permissions are not taken into account: the server does not know the user's
// groups.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/unique_handle.h"

namespace diduvuvir {

struct PublicFile {
  UniqueFd fd;        // open for reading, blocking mode
  std::string path;   // the path walked, with empty components dropped
  struct stat st {};  // of the open descriptor
};

// The open file, or nullopt when `path` fails any of the rules above (or cannot be
// opened). Never throws.
std::optional<PublicFile> openPublicFile(const std::string& path);

}  // namespace diduvuvir
