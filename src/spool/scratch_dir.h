// ScratchDir: a private working directory of its own for one job, below a directory the
// server owns.
//
// A fixed path in a place every local user may write to (below /tmp) belongs to
// whoever makes it first: he can fill it or lock the server out of it. A ScratchDir is
// made afresh by mkdtemp (a new name, created by this call alone, mode 0700), so it
// holds exactly what the job puts there, and it is removed with everything in it when
// the object goes.
#pragma once

#include <string_view>

#include "base/string_class.h"

namespace diduvuvir {

class ScratchDir {
 public:
  // Makes `parent`/`prefix` followed by six random characters. Throws "cannot create a
  // working directory in <parent>" when that fails (a missing or unwritable parent).
  ScratchDir(const String& parent, std::string_view prefix);
  // Removes the directory and whatever is in it; never throws.
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const String& path() const { return path_; }

 private:
  String path_;
};

}  // namespace diduvuvir
