#include "recording/job_rules.h"

#include <sys/stat.h>

#include <algorithm>

namespace diduvuvir {

String JobRules::sessionType(const String& firstTrack, bool dvd) {
  struct stat st {};
  String type;
  if (::stat(firstTrack.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    type = "S";
  } else {
    // Only the file name counts: a directory called "x.wav" on the way changes nothing.
    const int slash = firstTrack.lastIndexOf("/");
    const String name = slash < 0 ? firstTrack : firstTrack.substring(slash + 1);
    type = name.endsWith(".wav") ? "A" : "I";
  }
  if (dvd) type += "D";
  return type;
}

std::optional<String> JobRules::blankMode(const String& line) {
  // The blank added at the end lets a mode word that ends the line match; the one in
  // front of each word keeps the command word "blank" itself out.
  const String padded = line + " ";
  for (const char* mode : {"all", "fast", "session"}) {
    if (padded.indexOf(String(" ") + mode + " ") >= 0) return String(mode);
  }
  return std::nullopt;
}

int JobRules::parallelJobs(int qualifyingWriters, int copies) {
  return std::max(0, std::min(qualifyingWriters, copies));
}

void CopyPool::reset(int copies) {
  std::lock_guard guard(lock_);
  left_ = copies;
}

bool CopyPool::take() {
  std::lock_guard guard(lock_);
  if (left_ <= 0) return false;
  --left_;
  return true;
}

int CopyPool::left() {
  std::lock_guard guard(lock_);
  return left_;
}

}  // namespace diduvuvir
