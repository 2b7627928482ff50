// The directory helpers of the spool and the session info file.
//
// A directory is a session exactly when it holds the info file "DIDuvuvir.info":
//   sizeInKBytes=<KB accounted>\nfiles=<files stored>\ntracks=<tracks created>\n
// Read line by line (at most 1023 bytes a line); names ignoring case; unknown lines
// ignored; a missing line leaves 0, so an empty file is an empty session. Values out of
// range are clamped: counts to 0..INT_MAX, the size to 0..kMaxSessionKB.
#pragma once

#include <climits>
#include <concepts>
#include <string_view>
#include <type_traits>

#include "base/string_class.h"
#include "spool/path.h"

namespace diduvuvir {

inline constexpr const char* kSessionInfoName = "DIDuvuvir.info";

// The largest size an info file is believed: no configuration allows a session above
// INT_MAX MB. Larger (or negative) values are corrupt and read as this bound (or 0), so
// that the store's total of many sessions stays far from overflowing.
inline constexpr long long kMaxSessionKB = static_cast<long long>(INT_MAX) * 1024;

// The whole KB that `bytes` occupy, rounded up: the unit of every size the spool
// accounts. Negative counts are 0. Never overflows, whatever the type: 2^64 - 1 bytes
// are 2^54 KB.
template <std::integral T>
constexpr long long kbOf(T bytes) {
  if constexpr (std::is_signed_v<T>) {
    if (bytes < 0) return 0;
  }
  const auto n = static_cast<std::make_unsigned_t<T>>(bytes);
  return static_cast<long long>(n / 1024 + (n % 1024 != 0 ? 1 : 0));
}

// Whether `used` + `add` stays within `limit`, for `used` and `add` >= 0, asked without
// forming the sum (which can overflow when a client announces an absurd count).
constexpr bool fitsWithin(long long used, long long add, long long limit) {
  return add <= limit && used <= limit - add;
}

// The counts an info file holds.
struct SessionCounts {
  long long sizeInKBytes = 0;
  int files = 0;
  int tracks = 0;
};

// Uploads are written under a temporary name in the directory of their final name and
// renamed to it when they complete, so that a crash leaves no half file under a
// client's name: what it leaves carries this prefix, is counted nowhere and is removed
// when the session is next opened or the store is built. Clients cannot make names
// with this prefix (the session refuses them).
inline constexpr std::string_view kTemporaryPrefix = ".DIDuvuvir-";
// The temporary name of an uploaded file, in the file's directory.
inline constexpr std::string_view kTemporaryUploadName = ".DIDuvuvir-upload";
// The temporary name of a track being stored, in the session directory.
inline constexpr std::string_view kTemporaryTrackName = ".DIDuvuvir-track";

// Whether `name` (one path component) begins with kTemporaryPrefix.
bool isTemporaryName(std::string_view name);

// Removes from the session directory `dir` what a crash can leave: every entry with a
// temporary name anywhere below it, and beside the info file the temporary names of its
// rewrite. Never follows a symbolic link (linked files point outside the spool).
// Returns how many entries were removed.
int removeTemporaries(const String& dir);

// Creates `path` and each missing ancestor, from the root down, mode 0700. A prefix
// that exists (stat succeeds) is skipped; the first mkdir that fails ends it with false.
bool makeDirs(const String& path);

// Deletes `path`: nothing when lstat fails; a non-directory (a symbolic link counts as
// one) is unlinked; a directory is emptied the same way, entry by entry, and removed.
// Errors are ignored. Never follows a symbolic link.
void removeTree(const String& path);

// The info file of `dir` can be stat'ed.
bool isSession(const String& dir);

// The "sizeInKBytes" of the info file of `dir`. Throws "internal error: can't read
// sessionInfo" when the file cannot be opened.
long long readSize(const String& dir);

// All counts of the info file of `dir`; logs them at level 3. Throws "internal error:
// Cannot read sessionInfo." when the file cannot be opened.
SessionCounts readInfo(const String& dir);

// Replaces the info file of `dir` atomically (writeFileAtomically, ordered but not
// synced), so that a reader or a killed process sees the old counts or the new ones,
// never half a file. Returns false when it could not be written (the old file stays).
bool writeInfo(const String& dir, const SessionCounts& counts);

}  // namespace diduvuvir
