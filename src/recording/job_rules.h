// The small decisions of the write jobs that need no drive: what kind of session a burn
// writes (for the sessions log), which blanking mode a "blank" line asks for, how many
// jobs a burn runs at once, and the copies its jobs share.
#pragma once

#include <mutex>
#include <optional>

#include "base/string_class.h"

namespace diduvuvir {

class JobRules {
 public:
  // The session type of the sessions log for a session whose first track is
  // `firstTrack`: "S" when that names an existing directory (a data session made into
  // an image), "A" when its file name ends in ".wav" (an audio CD; the case counts),
  // "I" otherwise (a ready image file); `dvd` appends "D".
  static String sessionType(const String& firstTrack, bool dvd);

  // The blanking mode of the whole "blank" command line `line`: "all", "fast" or
  // "session" when that word stands between blanks (tested in this order; the line's
  // end counts as a blank), none otherwise. The command word in front never matches.
  static std::optional<String> blankMode(const String& line);

  // How many jobs a burn of `copies` runs at once on `qualifyingWriters` writers: one
  // per writer, but never more than there are copies (0 when either is 0 or less).
  static int parallelJobs(int qualifyingWriters, int copies);
};

// The copies of one burn not yet started, shared by all its jobs: each job takes one
// before every disc it writes, so a faster writer ends up writing more of them. Any
// thread may call any operation.
class CopyPool {
 public:
  explicit CopyPool(int copies = 0) : left_(copies) {}
  CopyPool(const CopyPool&) = delete;
  CopyPool& operator=(const CopyPool&) = delete;

  // Starts a new burn with `copies` copies.
  void reset(int copies);
  // Takes one copy: true when one was left (it is now the caller's), false when none.
  bool take();
  int left();

 private:
  std::mutex lock_;
  int left_;
};

}  // namespace diduvuvir
