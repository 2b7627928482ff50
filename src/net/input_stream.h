// InputStream: a buffered reader over a descriptor, with look-back.
//
// One InputStream serves everyone who reads a connection: the HTTP tokenizer (byte by
// byte with one byte of look-ahead: mark(1), read(), reset()), the HTTP body and the
// command lines (readLine), and uploads (read, readFully, skip). Bytes come out of the
// buffer first, so switching from one reader to the next loses nothing.
//
// Reading API at a glance:
//   read()                 one byte as 0..255, or -1 at end of stream or on an error
//   read(data, n)          up to n bytes, as soon as any are there; 0 at end
//   readFully(data, n)     exactly n bytes unless the stream ends first
//   skip(n)                reads and drops n bytes unless the stream ends first
//   readLine(line, max)    one line, its line feed included, cut after max bytes
//   available(ms)          whether a read would find data within ms milliseconds
//   mark(limit), reset()   go back to a remembered position
//
// End of stream and read errors look the same to every reader: no more bytes. A read
// interrupted by a signal is repeated. The stream does not own the descriptor. Not safe
// for use by two threads at once.
#pragma once

#include <cstddef>
#include <vector>

#include "base/string_class.h"

namespace diduvuvir {

class InputStream {
 public:
  static constexpr int kDefaultCapacity = 4096;
  // mark() keeps this much room beyond its read limit, so the buffer can always be
  // refilled while a mark is valid.
  static constexpr int kMarkHeadroom = 1024;

  // A stream over `fd` (not owned) with a buffer of `capacity` bytes.
  explicit InputStream(int fd, int capacity = kDefaultCapacity);
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  int getFd() const { return fd_; }

  // The next byte as a value from 0 to 255; -1 at end of stream or on a read error.
  int read();

  // Up to `length` bytes into `data`: what is buffered, or else what one read of the
  // descriptor delivers (waiting until something arrives). Returns the count, 0 only at
  // end of stream, on an error, or when `length` is 0. Large reads without a mark go
  // straight from the descriptor into `data`.
  std::size_t read(char* data, std::size_t length);

  // Reads until `length` bytes are in `data` or the stream ends; returns the count read,
  // below `length` only when the stream ended.
  std::size_t readFully(char* data, std::size_t length);

  // Reads and drops `count` bytes; returns how many were dropped, fewer only when the
  // stream ended.
  long long skip(long long count);

  // Replaces `line` by the bytes up to and including the next line feed, or by the next
  // `maxLength` bytes when no line feed comes before that, or by what is left before the
  // end of the stream. A carriage return is an ordinary byte here (CR LF arrives as
  // "...\r\n"); the rest of an overlong line is what the next call returns. Returns false,
  // leaving `line` empty, when the stream ended before the first byte.
  // REQUIRES: maxLength > 0.
  bool readLine(String& line, int maxLength);

  // Remembers the current position. The mark stays valid while at most `readLimit` bytes
  // are read after it; the buffer grows first when it is smaller than readLimit + 1024.
  // REQUIRES: readLimit >= 0.
  void mark(int readLimit);
  // Forgets the mark, so that large reads go straight into the caller's buffer again.
  void unmark() { mark_ = -1; }

  // With a valid mark: moves back to it (the mark stays) and returns how many bytes were
  // read since. When more than the read limit was read since, the mark is dropped, the
  // position stays and 0 is returned; without a mark 0 is returned.
  int reset();

  // True at once when unread bytes are buffered; otherwise waits up to `ms` milliseconds
  // (0: just looks) for the descriptor to become readable and returns whether it did.
  // The end of the stream counts as readable (a read then ends), and so does an error of
  // the wait. An interrupted wait goes on with the time left.
  bool available(int ms);

  // Unread bytes held in the buffer.
  int buffered() const { return fill_ - pos_; }
  // True when the unread bytes in the buffer hold a line feed: a whole line can be read
  // without waiting.
  bool hasLine() const;

 private:
  bool markValid() const { return mark_ >= 0 && pos_ - mark_ <= readLimit_; }
  // Makes room and reads once from the descriptor into the buffer; returns the count,
  // 0 or less at end of stream or on an error. REQUIRES: pos_ == fill_.
  long fillBuffer();

  int fd_;
  std::vector<char> buffer_;  // its size is the capacity
  int fill_ = 0;
  int pos_ = 0;
  int mark_ = -1;
  int readLimit_ = 0;
};

}  // namespace diduvuvir
