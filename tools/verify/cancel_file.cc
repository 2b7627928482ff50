#include "cancel_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "verify_error.h"

namespace diduvuvir::verify {

namespace {

constexpr std::chrono::milliseconds kLookEvery{50};

}  // namespace

CancelFile::CancelFile() : CancelFile("/tmp/ZLVcancel-" + std::to_string(::getpid())) {}

CancelFile::CancelFile(std::string path) : path_(std::move(path)) {}

bool CancelFile::requested() {
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // unlink removes a name and never follows it, so even a link swapped in since the
  // lstat only loses its name.
  ::unlink(path_.c_str());
  return true;
}

void CancelFile::poll() {
  auto now = std::chrono::steady_clock::now();
  if (now < nextLook_) return;
  nextLook_ = now + kLookEvery;
  if (requested()) throw Cancelled();
}

}  // namespace diduvuvir::verify
