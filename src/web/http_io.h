// The byte source and byte sink of the HTTP message layer.
//
// The request parser reads through HTTPInput and the response writes through
// HTTPOutput, so the message layer does not depend on the connection classes. A
// connection's buffered input stream and its writer plug in through the StreamInput
// and WriterOutput adapters below; tests and in-memory callers use StringInput and
// StringOutput.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/string_class.h"

namespace diduvuvir {

// A byte stream with a look-back mark, the operations of the connection's input stream.
class HTTPInput {
 public:
  virtual ~HTTPInput() = default;
  // The next byte as 0 to 255, or a negative value at the end of the input or on a read
  // error. The parser takes any negative value for the end of the input.
  virtual int read() = 0;
  // Remembers the current position; the mark stays valid while at most readLimit bytes
  // are read after it.
  virtual void mark(int readLimit) = 0;
  // Moves back to a valid mark and returns how many bytes were read since it; returns 0
  // and stays where it is without a valid mark.
  virtual int reset() = 0;
};

// Adapts any stream offering `int read()`, `void mark(int)` and `int reset()` with the
// meaning above (the connection's input stream) without copying or buffering: bytes the
// parser leaves unread stay in the underlying stream for the next reader.
template <class Stream>
class StreamInput final : public HTTPInput {
 public:
  explicit StreamInput(Stream& stream) : stream_(stream) {}
  int read() override { return stream_.read(); }
  void mark(int readLimit) override { stream_.mark(readLimit); }
  int reset() override { return static_cast<int>(stream_.reset()); }

 private:
  Stream& stream_;
};

// Input from a text held in memory. Bytes read as 0 to 255.
class StringInput final : public HTTPInput {
 public:
  explicit StringInput(std::string text) : text_(std::move(text)) {}
  int read() override {
    if (position_ >= text_.size()) return -1;
    return static_cast<unsigned char>(text_[position_++]);
  }
  void mark(int readLimit) override {
    mark_ = position_;
    readLimit_ = static_cast<std::size_t>(readLimit < 0 ? 0 : readLimit);
    marked_ = true;
  }
  int reset() override {
    if (!marked_) return 0;
    std::size_t since = position_ - mark_;
    if (since > readLimit_) {
      marked_ = false;
      return 0;
    }
    position_ = mark_;
    return static_cast<int>(since);
  }
  // The bytes not read yet.
  std::string_view rest() const { return std::string_view(text_).substr(position_); }

 private:
  std::string text_;
  std::size_t position_ = 0;
  std::size_t mark_ = 0;
  std::size_t readLimit_ = 0;
  bool marked_ = false;
};

// Where a response goes: the connection's writer or a buffer.
class HTTPOutput {
 public:
  virtual ~HTTPOutput() = default;
  virtual void write(const char* data, int length) = 0;
  virtual void flush() {}
  void write(std::string_view text) { write(text.data(), static_cast<int>(text.size())); }
};

// Adapts a writer offering `write(const char* data, int offset, int length)` (the
// connection's writer, which throws on a write time-out), and `flush()` when it has one.
template <class Writer>
class WriterOutput final : public HTTPOutput {
 public:
  explicit WriterOutput(Writer& writer) : writer_(writer) {}
  using HTTPOutput::write;
  void write(const char* data, int length) override { writer_.write(data, 0, length); }
  void flush() override {
    if constexpr (requires(Writer & w) { w.flush(); }) writer_.flush();
  }

 private:
  Writer& writer_;
};

// Collects everything written; counts the flushes.
class StringOutput final : public HTTPOutput {
 public:
  using HTTPOutput::write;
  void write(const char* data, int length) override {
    if (length > 0) text.append(data, static_cast<std::size_t>(length));
  }
  void flush() override { ++flushes; }

  std::string text;
  int flushes = 0;
};

}  // namespace diduvuvir
