#include "net/print_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/exception.h"
#include "base/log.h"

namespace diduvuvir {

namespace {

constexpr const char* kDebugCategory = "PrintWriter::write";

}  // namespace

PrintWriter::PrintWriter(int fd, std::chrono::milliseconds writeTimeout)
    : fd_(fcntl(fd, F_DUPFD_CLOEXEC, 0)), kind_(Kind::kOther), writeTimeout_(writeTimeout) {
  if (!fd_) {
    int error = errno;
    throw Exception::format("PrintWriter::PrintWriter: dup %d %s", error, std::strerror(error));
  }
  struct stat info {};
  if (fstat(fd_.get(), &info) == 0) {
    if (S_ISSOCK(info.st_mode)) kind_ = Kind::kSocket;
    if (S_ISREG(info.st_mode)) kind_ = Kind::kFile;
  }
}

PrintWriter::~PrintWriter() = default;

void PrintWriter::close() { fd_.reset(); }

bool PrintWriter::write(const char* text) {
  if (text == nullptr) text = "<null>";
  return write(text, 0, std::strlen(text));
}

void PrintWriter::waitUntilWritable() {
  // A peer that stopped reading costs at most the time-out instead of the thread.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + writeTimeout_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_.get(), POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc > 0) return;
    if (rc == 0) throw Exception("timeout");
    int error = errno;
    if (error == EINTR) continue;
    theLog().debug(kDebugCategory, "select: errno = %d <%s>", error, std::strerror(error));
    return;
  }
}

bool PrintWriter::write(const char* data, std::size_t offset, std::size_t length) {
  if (!fd_) return length == 0;
  data += offset;
  // A socket (written without blocking) and a file are tried at once: a whole answer
  // usually finds room, and looking first would cost a system call per write. A pipe
  // may block, so it is seen writable first; so is every part after the first, which
  // is left only when the room ran out.
  bool wait = kind_ == Kind::kOther;
  while (length > 0) {
    if (wait) waitUntilWritable();
    wait = true;

    ssize_t n;
    do {
      switch (kind_) {
        case Kind::kSocket:
          // Never block inside the send (the wait bounds the time) and never raise
          // SIGPIPE: a gone peer is an EPIPE like any other failure.
          n = ::send(fd_.get(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
          break;
        case Kind::kFile:
          n = ::write(fd_.get(), data, length);
          break;
        default:
          // A pipe reported writable takes PIPE_BUF bytes without blocking.
          n = ::write(fd_.get(), data, std::min<std::size_t>(length, PIPE_BUF));
          break;
      }
    } while (n < 0 && errno == EINTR);

    if (n < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) continue;  // no room: wait for it
      theLog().debug(kDebugCategory, "write: errno = %d <%s>", error, std::strerror(error));
      return false;
    }
    if (n == 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace diduvuvir
