#include "net/input_stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace diduvuvir {

namespace {

ssize_t readRetrying(int fd, char* data, std::size_t length) {
  ssize_t n;
  do {
    n = ::read(fd, data, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

InputStream::InputStream(int fd, int capacity)
    : fd_(fd), buffer_(static_cast<std::size_t>(std::max(capacity, 1))) {}

long InputStream::fillBuffer() {
  if (!markValid()) {
    fill_ = 0;
    pos_ = 0;
    mark_ = -1;
  } else if (mark_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + mark_, static_cast<std::size_t>(fill_ - mark_));
    fill_ -= mark_;
    pos_ -= mark_;
    mark_ = 0;
  }
  ssize_t n =
      readRetrying(fd_, buffer_.data() + fill_, buffer_.size() - static_cast<std::size_t>(fill_));
  if (n > 0) fill_ += static_cast<int>(n);
  return static_cast<long>(n);
}

int InputStream::read() {
  if (pos_ >= fill_ && fillBuffer() <= 0) return -1;
  return static_cast<unsigned char>(buffer_[static_cast<std::size_t>(pos_++)]);
}

std::size_t InputStream::read(char* data, std::size_t length) {
  if (length == 0) return 0;
  if (pos_ >= fill_) {
    if (!markValid() && length >= buffer_.size()) {
      // Nothing to keep for a mark: spare the copy through the buffer.
      fill_ = 0;
      pos_ = 0;
      mark_ = -1;
      ssize_t n = readRetrying(fd_, data, length);
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (fillBuffer() <= 0) return 0;
  }
  std::size_t count = std::min(length, static_cast<std::size_t>(fill_ - pos_));
  std::memcpy(data, buffer_.data() + pos_, count);
  pos_ += static_cast<int>(count);
  return count;
}

std::size_t InputStream::readFully(char* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    std::size_t n = read(data + done, length - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

long long InputStream::skip(long long count) {
  char chunk[16384];
  long long done = 0;
  while (done < count) {
    std::size_t want = static_cast<std::size_t>(
        std::min<long long>(count - done, static_cast<long long>(sizeof chunk)));
    std::size_t n = read(chunk, want);
    if (n == 0) break;
    done += static_cast<long long>(n);
  }
  return done;
}

bool InputStream::readLine(String& line, int maxLength) {
  std::string text;
  const std::size_t max = static_cast<std::size_t>(std::max(maxLength, 1));
  while (text.size() < max) {
    if (pos_ >= fill_ && fillBuffer() <= 0) break;
    const char* start = buffer_.data() + pos_;
    std::size_t want = std::min(static_cast<std::size_t>(fill_ - pos_), max - text.size());
    const void* lineFeed = std::memchr(start, '\n', want);
    std::size_t take =
        lineFeed ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - start) + 1 : want;
    text.append(start, take);
    pos_ += static_cast<int>(take);
    if (lineFeed) break;
  }
  line = String(std::move(text));
  return !line.isEmpty();
}

bool InputStream::hasLine() const {
  return pos_ < fill_ && std::memchr(buffer_.data() + pos_, '\n',
                                     static_cast<std::size_t>(fill_ - pos_)) != nullptr;
}

void InputStream::mark(int readLimit) {
  readLimit = std::max(readLimit, 0);
  std::size_t wanted = static_cast<std::size_t>(readLimit) + kMarkHeadroom;
  if (buffer_.size() < wanted) buffer_.resize(wanted);
  mark_ = pos_;
  readLimit_ = readLimit;
}

int InputStream::reset() {
  if (mark_ < 0) return 0;
  if (!markValid()) {
    mark_ = -1;
    return 0;
  }
  int since = pos_ - mark_;
  pos_ = mark_;
  return since;
}

bool InputStream::available(int ms) {
  if (pos_ < fill_) return true;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc < 0 && errno == EINTR) continue;
    return rc != 0;
  }
}

}  // namespace diduvuvir
