// Replacing a file's whole content so that a crash at any moment leaves either the old
// or the new content under the name, never a truncated file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace diduvuvir {

// Writes `content` to a new file beside `path` (same directory, a name of the form
// ".<base>.tmpXXXXXX", created with O_EXCL and O_NOFOLLOW, so no planted link is
// followed), gives it `mode` with fchmod, fsyncs it and renames it over `path`. A link
// at `path` itself is replaced, not followed. On any failure the temporary file is
// removed, `path` is left as it was, errno tells why and the result is false.
// `owner`/`group` other than -1 are applied with fchown before the rename (for files a
// root process hands to the run user).
bool writeFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                         uid_t owner = static_cast<uid_t>(-1),
                         gid_t group = static_cast<gid_t>(-1));

// How far a replacement is made to last.
enum class AtomicWrite {
  // fsync of the file and of its directory, as above: the old or the new content also
  // survives a power loss.
  kDurable,
  // The same temporary file and rename without the fsync calls: a process that is killed
  // or crashes at any moment leaves the old or the new content, but after a power loss
  // the file system may hold an empty file. For small files rewritten at a high rate (a
  // spool session's counts after every completed upload), where an fsync each time
  // costs more than the uploads themselves.
  kOrdered,
};

// writeFileAtomically without a change of owner, made to last as `how` says.
bool writeFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                         AtomicWrite how);

// Whether `name` (a bare file name) is one of the temporary names writeFileAtomically
// makes, so that a directory scan can skip or remove those a crash left behind.
bool isAtomicTemporaryName(std::string_view name);

}  // namespace diduvuvir
