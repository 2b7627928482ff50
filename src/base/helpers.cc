/*
 * Small helpers over C streams, descriptors and paths that mostly stand alone, with failure
 * reported differently by each. parseBoolean throws, writeAll returns false, and skipBytes and
 * mkParentDirs stay silent, so their callers must look at the stream or path themselves.
 * SigpipeBlocker is the one piece with state: its constructor saves what its destructor needs, on
 * the same thread.
 */
#include "base/helpers.h"

#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/exception.h"

namespace diduvuvir {

void skipBytes(std::FILE* stream, long long count) {
  char chunk[16384];
  while (count > 0) {
    std::size_t want = count < static_cast<long long>(sizeof chunk)
                           ? static_cast<std::size_t>(count)
                           : sizeof chunk;
    std::size_t got = std::fread(chunk, 1, want, stream);
    // End of file and a read error both give 0; count would no longer shrink, so going on would
    // loop forever.
    if (got == 0) return;
    count -= static_cast<long long>(got);
  }
}

bool parseBoolean(const char* text) {
  std::string_view s = text ? text : "";
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string word(s);
  for (const char* yes : {"1", "on", "true"})
    if (strcasecmp(word.c_str(), yes) == 0) return true;
  for (const char* no : {"0", "off", "false"})
    if (strcasecmp(word.c_str(), no) == 0) return false;
  throw Exception("invalid boolean");
}

void mkParentDirs(const char* path) {
  if (path == nullptr) return;
  std::string p(path);
  if (p.size() > 1023) p.resize(1023);
  // The search starts at 1 so that a leading '/' yields no empty prefix: "/a/b/c" makes "/a", then
  // "/a/b".
  for (std::size_t slash = p.find('/', 1); slash != std::string::npos;
       slash = p.find('/', slash + 1)) {
    ::mkdir(p.substr(0, slash).c_str(), 0700);
  }
}

int setCloseOnExec(int fd) {
  if (fd >= 0) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return fd;
}

bool fileExists(const char* path) {
  struct stat info;
  return path != nullptr && ::stat(path, &info) == 0;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

SigpipeBlocker::SigpipeBlocker() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE already pending here was not raised under this object, so the destructor must leave
  // it.
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SigpipeBlocker::~SigpipeBlocker() {
  if (!wasPending_) {
    const timespec zero{0, 0};
    // The zero timeout polls without waiting. This has to come before the old mask returns, or the
    // pending signal would be delivered.
    while (::sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace diduvuvir
