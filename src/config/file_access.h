// Reading host files and directories for the configuration checks, and writing the
// files of the configuration directory.
//
// Every file and directory is opened close-on-exec, so that a child another thread
// starts meanwhile never inherits it, and is closed before the call returns. None of
// these throws.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_class.h"

namespace diduvuvir {

// The bytes of `path` from its start, at most `limit` of them (all of them by default);
// none when the file cannot be opened or a read fails.
std::optional<std::string> readFileText(const String& path,
                                        std::size_t limit = static_cast<std::size_t>(-1));

// True when `path` opens for reading with the process's effective rights.
bool opensForReading(const String& path);

// The names in the directory `path` except "." and ".."; none when it cannot be opened.
// The directory is closed before the caller goes on, so a walk down a deep tree never
// holds many descriptors at once.
std::optional<std::vector<std::string>> directoryEntries(const String& path);

// Replaces `path` with a file of `content` and `mode`: the text goes into a new file
// beside it, which is renamed over the name (writeFileAtomically), so a link planted at
// the name is replaced, never followed, and a crash leaves the old or the new file.
// Running as root, the new file is first given to `owner` and `group` on its descriptor
// (-1 keeps the process's own); otherwise it stays the process's own file, since only
// root can hand a file to someone else. False on failure, with errno telling why; `path`
// is then as it was.
bool replaceFile(const String& path, std::string_view content, mode_t mode, int owner = -1,
                 int group = -1);

// replaceFile for a file the run user owns in a directory it may not be able to write
// (a configuration directory of root's): when the new file cannot be made there (EACCES
// or EPERM), an existing regular file of the process's own effective user with a single
// link (openForOwner: never a link, a FIFO or a file of someone else) is rewritten
// through its descriptor and given `mode` instead. That rewrite is not atomic: a crash
// in it can leave the file empty or short. False on failure, with errno telling why.
bool replaceOrRewriteFile(const String& path, std::string_view content, mode_t mode, int owner = -1,
                          int group = -1);

// True when `path` can be read and written by a process of user `uid` and group `gid`
// judged by the permission class that applies (owner, else group, else others), and
// so can everything below a directory down to `depth` levels. Symbolic links are
// followed; the depth bounds loops.
bool checkTree(const String& path, int uid, int gid, int depth);
// True when `path` and everything below it belong to user `uid`. Symbolic links are
// followed for the path itself and its direct entries only (level 0 and 1), so a link
// deeper down counts as the link and is never descended into.
bool checkOwner(const String& path, int uid, int level);

}  // namespace diduvuvir
