/*
 * Moves bytes from a file descriptor through a ring buffer to a consumer that runs at its own
 * speed. The constructor starts one thread in readLoop(), which sleeps while the ring is full,
 * polls the input and reads straight into free space. The consumer blocks in waitFilled() or
 * waitData() and then copies bytes out with take(), which wakes the reader again. One mutex guards
 * the counters and flags, and one condition variable serves both sides, so every waiter rechecks
 * its own condition after a wake-up.
 */
#include "fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "drive_store.h"

namespace diduvuvir::vdrive {

namespace {

// The most one read asks for: big enough for a fast file, small enough that the drive
// side sees the buffer grow steadily.
constexpr size_t kReadChunk = 1 << 20;

}  // namespace

Fifo::Fifo(int fd, long long limit, size_t capacity) : fd_(fd), limit_(limit), buffer_(capacity) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw Error(std::string("Cannot create the FIFO's pipe: ") + std::strerror(errno));
  }
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  try {
    reader_ = std::thread(&Fifo::readLoop, this);
  } catch (const std::system_error& e) {
    ::close(wakeRead_);
    ::close(wakeWrite_);
    throw Error(std::string("Cannot start the FIFO's reader: ") + e.what());
  }
}

Fifo::~Fifo() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // The reader can be asleep in two places: the notify reaches it waiting for room, the byte on
  // the pipe reaches it in poll().
  changed_.notify_all();
  char byte = 0;
  while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
  reader_.join();
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void Fifo::readLoop() {
  for (;;) {
    size_t tail = 0;
    size_t room = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (limit_ >= 0 && read_ >= limit_) {
        ended_ = true;
        break;
      }
      // Counted before the wait, so one full spell adds one however often the wait wakes up.
      if (count_ == buffer_.size()) ++timesFull_;
      changed_.wait(lock, [this] { return stopping_ || count_ < buffer_.size(); });
      if (stopping_) break;
      // With a capacity of 997, head_ 900 and count_ 50, tail is 950 and room is 47; once those
      // are filled, tail is 0 and room 900.
      tail = (head_ + count_) % buffer_.size();
      // Only the free bytes after the tail that do not wrap; the next round takes the rest.
      room = std::min(buffer_.size() - count_, buffer_.size() - tail);
      room = std::min(room, kReadChunk);
      if (limit_ >= 0) room = static_cast<size_t>(std::min<long long>(room, limit_ - read_));
    }
    // The free part of the ring belongs to this thread until count_ says otherwise, so the
    // read goes straight into it without the lock.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = errno;
      ended_ = true;
      break;
    }
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(fd_, buffer_.data() + tail, room);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      if (n < 0) error_ = errno;
      ended_ = true;
      break;
    }
    // Only now do the new bytes become visible to take(), which never looks past count_.
    count_ += static_cast<size_t>(n);
    read_ += n;
    ++puts_;
    changed_.notify_all();
    if (limit_ >= 0 && read_ >= limit_) {
      ended_ = true;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

void Fifo::waitFilled() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return ended_ || count_ == buffer_.size(); });
}

void Fifo::waitData() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return ended_ || count_ > 0; });
}

size_t Fifo::take(char* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = std::min(size, count_);
  // With a capacity of 997, head_ 900 and n 313, the first copy takes 97 bytes up to the end, the
  // second 216 from the start, and head_ becomes 216.
  size_t first = std::min(n, buffer_.size() - head_);
  std::memcpy(data, buffer_.data() + head_, first);
  std::memcpy(data + first, buffer_.data(), n - first);
  head_ = (head_ + n) % buffer_.size();
  count_ -= n;
  if (n > 0) changed_.notify_all();
  return n;
}

size_t Fifo::fill() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

int Fifo::percent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(count_ * 100 / buffer_.size());
}

bool Fifo::ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

int Fifo::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

long long Fifo::bytesRead() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_;
}

long long Fifo::puts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puts_;
}

long long Fifo::timesFull() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timesFull_;
}

}  // namespace diduvuvir::vdrive
