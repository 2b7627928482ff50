// ByteSource: where upload bytes come from.
//
// The spool reads uploads from the connection's byte stream and linked tracks from
// server files; it knows neither the connection classes nor their buffering. Anything
// with `read(data, n)` (up to n bytes, 0 only at the end) and `skip(n)` serves through
// StreamSource, so the connection's InputStream plugs in without the spool depending on
// it; FileSource covers stdio streams (the command stream, files opened for linking).
#pragma once

#include <cstddef>
#include <cstdio>

namespace diduvuvir {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `length` bytes into `data` (at least one unless the source ended). 0 only at the end of
  // the source (or on a read error, which looks the same) or when `length` is 0.
  virtual std::size_t read(char* data, std::size_t length) = 0;
  // Reads and drops `count` bytes; returns how many were dropped, fewer only when the
  // source ended.
  virtual long long skip(long long count);
};

// Adapts any reader with read(char*, size_t) and skip(long long), such as InputStream.
// The reader is not owned and must outlive the adapter.
template <typename Reader>
class StreamSource : public ByteSource {
 public:
  explicit StreamSource(Reader& reader) : reader_(reader) {}
  std::size_t read(char* data, std::size_t length) override {
    return static_cast<std::size_t>(reader_.read(data, length));
  }
  long long skip(long long count) override { return reader_.skip(count); }

 private:
  Reader& reader_;
};

// A stdio stream (not owned). Bytes the stream has buffered come first, so a command
// line reader and the uploads can share one stream.
class FileSource : public ByteSource {
 public:
  explicit FileSource(std::FILE* file) : file_(file) {}
  std::size_t read(char* data, std::size_t length) override;
  std::FILE* file() const { return file_; }

 private:
  std::FILE* file_;
};

// A descriptor (not owned), read with read(2); a signal's interruption is repeated.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::size_t read(char* data, std::size_t length) override;

 private:
  int fd_;
};

}  // namespace diduvuvir
