// ByteSource: where upload bytes come from.
//
// The spool reads uploads from the connection's byte stream and linked tracks from
// server files; it knows neither the connection classes nor their buffering. FileSource
// covers stdio streams (the command stream, files opened for linking); the connection
// derives its own from it to read past the stream's buffer.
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

}  // namespace diduvuvir
