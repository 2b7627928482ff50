// The writing tool's input FIFO: a reader thread copies one track's input into a ring
// buffer as fast as the input delivers it, and the drive side takes the bytes out at the
// drive's own pace. How full the buffer is at any moment is what the progress lines show,
// and a buffer that runs dry while the input is still coming is what makes a drive
// underrun.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace diduvuvir::vdrive {

class Fifo {
 public:
  // The size the real tool uses by default ("fs=4m").
  static constexpr size_t kDefaultSize = 4 << 20;

  // Starts the reader on `fd` (not owned; it must stay open while the object lives). It
  // reads until the end of the input, or `limit` bytes when `limit` is 0 or more.
  // Throws Error when the thread or its wake-up pipe cannot be had.
  Fifo(int fd, long long limit, size_t capacity = kDefaultSize);
  // Stops the reader, also one that is blocked on input that never comes, and joins it.
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  // Blocks until the buffer is full or the input has ended.
  void waitFilled();
  // Blocks until the buffer holds a byte or the input has ended.
  void waitData();
  // Moves up to `size` bytes out of the buffer into `data` and returns how many; 0 when it
  // is empty. Never blocks.
  size_t take(char* data, size_t size);

  size_t capacity() const { return buffer_.size(); }
  // Bytes held now.
  size_t fill() const;
  // fill() in percent of the capacity, rounded down, as the progress lines show it.
  int percent() const;
  // True once the reader has stopped: end of input, the limit, or a read error. Bytes read
  // before may still be held.
  bool ended() const;
  // The errno of the read error that ended the input; 0 when it ended cleanly.
  int error() const;
  // Bytes the reader has taken from the input so far.
  long long bytesRead() const;
  // Reads that put bytes into the buffer, and how often the reader found it full and had
  // to wait for the drive side.
  long long puts() const;
  long long timesFull() const;

 private:
  void readLoop();

  int fd_;
  long long limit_;
  std::vector<char> buffer_;
  int wakeRead_ = -1;   // the reader polls this besides the input, so that
  int wakeWrite_ = -1;  // the destructor can stop it at once

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // signalled on every put, take and the end
  size_t head_ = 0;                  // where the oldest held byte is
  size_t count_ = 0;                 // bytes held
  long long read_ = 0;
  long long puts_ = 0;
  long long timesFull_ = 0;
  bool ended_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::thread reader_;  // last: it starts once everything above is set up
};

}  // namespace diduvuvir::vdrive
