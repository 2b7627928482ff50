// Owning handles for the C library's descriptors, streams and directory streams.
//
// Each handle owns at most one resource and releases it in its destructor; it moves but
// never copies. An empty handle holds -1 (UniqueFd) or null (UniqueFile, UniqueDir).
// release() gives up ownership without closing; reset() closes what is held and takes
// the new resource. None of them throws. Closing errors are ignored: code that must know
// whether the last bytes reached the disk calls fsync or fclose itself before the handle
// goes (see writeFileAtomically in helpers.h).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace diduvuvir {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The same as valid(), under the name older callers use.
  bool isOpen() const { return valid(); }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

namespace handle_detail {
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
}  // namespace handle_detail

// A stdio stream closed with fclose.
using UniqueFile = std::unique_ptr<std::FILE, handle_detail::FileCloser>;
// A directory stream closed with closedir.
using UniqueDir = std::unique_ptr<DIR, handle_detail::DirCloser>;
// Memory the C library allocated with malloc (realpath, getline, PAM answers).
template <typename T>
using UniqueMalloc = std::unique_ptr<T, handle_detail::FreeDeleter>;

}  // namespace diduvuvir
