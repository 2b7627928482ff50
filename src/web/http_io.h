// The byte source and byte sink of the HTTP message layer.
//
// The request parser reads through HTTPInput and the response writes through
// HTTPOutput, so the message layer does not depend on the connection classes. A
// connection's buffered input stream and its writer plug in through the StreamInput
// and WriterOutput adapters below; tests and in-memory callers use StringInput and
// StringOutput.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/exception.h"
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

// What reading one request header may cost a connection, and the messages of the
// exceptions that end a request beyond it.
struct RequestBudget {
  static constexpr std::chrono::milliseconds kDefaultTime{30000};
  static constexpr std::size_t kDefaultHeaderBytes = 64 * 1024;
  static constexpr const char* kTooLong = "request header too long";
  static constexpr const char* kTimeOut = "request time-out";

  // From the start of the request until its header is complete.
  std::chrono::milliseconds time = kDefaultTime;
  // The request line and all header lines with their line ends.
  std::size_t headerBytes = kDefaultHeaderBytes;
};

// StreamInput with a budget: the stream's bytes, but at most budget.headerBytes of them
// (counted as the position in the request, so bytes read again after a reset count
// once) and only until the deadline. A read beyond either throws Exception with
// RequestBudget::kTooLong or kTimeOut, so a client that sends an endless header, or
// sends it a byte at a time, loses its connection instead of holding the thread for
// ever. Bytes already buffered are read without looking at the clock.
// Stream: as for StreamInput, plus `int buffered()` (unread bytes in its buffer) and
// `bool available(int ms)` (waits up to ms for data, true at the end of the stream).
template <class Stream>
class BudgetedInput final : public HTTPInput {
 public:
  using Clock = std::chrono::steady_clock;

  BudgetedInput(Stream& stream, const RequestBudget& budget)
      : stream_(stream), maxBytes_(budget.headerBytes), deadline_(Clock::now() + budget.time) {}

  int read() override {
    if (consumed_ >= maxBytes_) throw Exception(String(RequestBudget::kTooLong));
    if (stream_.buffered() == 0) {
      const long long left = msLeft();
      if (left <= 0 || !stream_.available(static_cast<int>(std::min<long long>(left, INT_MAX)))) {
        throw Exception(String(RequestBudget::kTimeOut));
      }
    }
    const int c = stream_.read();
    if (c >= 0) ++consumed_;
    return c;
  }
  void mark(int readLimit) override { stream_.mark(readLimit); }
  int reset() override {
    const int since = static_cast<int>(stream_.reset());
    consumed_ -= static_cast<std::size_t>(since);
    return since;
  }

  // Milliseconds until the deadline, rounded up; 0 or less once it has passed.
  long long msLeft() const {
    const auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return std::chrono::ceil<std::chrono::milliseconds>(left).count();
  }
  // Bytes of the request read so far.
  std::size_t consumed() const { return consumed_; }

 private:
  Stream& stream_;
  std::size_t maxBytes_;
  Clock::time_point deadline_;
  std::size_t consumed_ = 0;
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
