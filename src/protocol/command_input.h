// CommandInput: the reading side of a command connection: command lines, the line a job
// read and kept for the command loop, and the raw bytes of uploads.
//
// Lines are read through a stdio stream of its own whose bytes come from the connection's
// ByteTransport; closing the stream never ends the transport. A line keeps at most 1023
// bytes (the rest of a longer one is the next line). Before any read that may wait for
// the client, `beforeWait` runs: the connection sends what waits to go out, or client
// and server would wait for each other.
//
// Owned by the connection; one thread (the connection's own) reads.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "services/activity_log.h"
#include "spool/byte_source.h"

namespace diduvuvir {

class ByteTransport;

class CommandInput {
 public:
  // Size of the line buffer (a line keeps at most 1023 bytes).
  static constexpr int kLineBufferSize = diduvuvir::kLineBufferSize;

  // Reads through `transport` (not owned; null: a connection without a client, which
  // reads nothing).
  CommandInput(ByteTransport* transport, std::function<void()> beforeWait);
  CommandInput(const CommandInput&) = delete;
  CommandInput& operator=(const CommandInput&) = delete;

  // Reads one line into the line buffer, waiting as long as it takes; false at end of
  // input. A line begun by readLineNow is completed.
  bool readLine();
  // What readLineNow found.
  enum class LineNow { kLine, kNotYet, kEnd };
  // Reads a line into the line buffer only as far as the client has sent it: a line
  // still incomplete is kept back (kNotYet) and completed by a later call or by readLine.
  // A job reads its client this way, so a client that sends half a line and then nothing
  // (or a byte a second) cannot hold up the job. kEnd at end of input.
  LineNow readLineNow();
  // True when a line can be read within `seconds`: bytes the stream or the transport
  // hold already count at once (a wait on the transport alone would miss them). Runs
  // `beforeWait` first.
  bool lineReadable(int seconds);
  // True when a complete command line is already at hand: pending, begun, or held by
  // the stream or the transport.
  bool nextLineBuffered() const;

  // The current line, NUL-terminated, its line feed included until the command loop
  // cuts it off.
  using LineBuffer = char[kLineBufferSize];
  LineBuffer& line() { return lineBuffer_; }
  const LineBuffer& line() const { return lineBuffer_; }
  // A line read while a job ran stays pending for the command loop, which serves it
  // next instead of reading; while one is pending nothing more is read.
  bool pending() const { return linePending_; }
  void setPending(bool pending) { linePending_ = pending; }

  // Reads a line if one is there now (nothing pending) and tells whether it is the
  // client's cancel; any other line stays pending.
  bool readCancel();
  // When the pending line is the client's cancel, takes it and returns true.
  bool takePendingCancel();
  // Whether a line the client sent during a job is its cancel: "cancel", ignoring case,
  // in its first six characters.
  static bool isCancelLine(const char* line);

  // The connection's bytes for an upload: what the line stream has buffered first, then
  // straight from the transport into the caller's buffer, saving the copy through the
  // stream's buffer. A FileSource over the line stream, for readers that need the
  // stream itself. REQUIRES: the input outlives it.
  class Upload : public FileSource {
   public:
    explicit Upload(CommandInput& input) : FileSource(input.stream_.get()), input_(input) {}
    std::size_t read(char* data, std::size_t length) override;

   private:
    CommandInput& input_;
  };

 private:
  // The read function of the line stream.
  static ssize_t readInput(void* cookie, char* data, std::size_t size);

  ByteTransport* transport_;
  std::function<void()> beforeWait_;
  // The stream's buffer is glibc's own, allocated at the first read: uploads read past
  // it (Upload), so an idle connection needs no more.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream_{nullptr, &std::fclose};
  char lineBuffer_[kLineBufferSize] = {};
  bool linePending_ = false;
  // The beginning of a line readLineNow could not complete yet.
  std::string partialLine_;
  // readInput reports "nothing now" instead of waiting (readLineNow only).
  bool readsNow_ = false;
};

}  // namespace diduvuvir
