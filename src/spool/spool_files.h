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

// Replaces the info file of `dir` atomically (a temporary file renamed over it), so
// that a reader or a crash sees the old counts or the new ones, never half a file.
// Returns false when it could not be written (the old file stays).
bool writeInfo(const String& dir, const SessionCounts& counts);

}  // namespace diduvuvir
