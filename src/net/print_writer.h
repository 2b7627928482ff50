// PrintWriter: writes whole texts and byte ranges to a descriptor.
//
// Used for HTTP answers, the status server, the configuration editor and for writing
// files. The writer holds its own close-on-exec duplicate of the descriptor. Writes never
// block for longer than the write time-out on a peer that stops reading, and never raise
// SIGPIPE: on a socket whose peer is gone a write just fails (EPIPE) and returns false,
// whatever the process does with that signal. Nothing is buffered: a write is on its way
// when the call returns.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/string_buffer.h"
#include "base/string_class.h"
#include "base/unique_handle.h"

namespace diduvuvir {

class PrintWriter {
 public:
  static constexpr std::chrono::milliseconds kWriteTimeout{60000};

  // Duplicates `fd`. Throws Exception "PrintWriter::PrintWriter: dup " + error number +
  // " " + error text when that fails.
  explicit PrintWriter(int fd) : PrintWriter(fd, kWriteTimeout) {}
  // The same with another write time-out (tests use short ones).
  PrintWriter(int fd, std::chrono::milliseconds writeTimeout);
  ~PrintWriter();
  PrintWriter(const PrintWriter&) = delete;
  PrintWriter& operator=(const PrintWriter&) = delete;

  // Writes `length` bytes of `data` starting at `offset`. For each part, waits up to the
  // write time-out for the descriptor to take data and throws Exception "timeout" when
  // it does not. A failing write ends the call without an exception (the failure goes to
  // the debug category "PrintWriter::write") and returns false, as does a write after
  // close(); true when every byte was written.
  bool write(const char* data, std::size_t offset, std::size_t length);
  bool write(const char* text);  // a null text writes "<null>"
  bool write(const String& text) { return write(text.c_str(), 0, text.str().size()); }
  bool write(const StringBuffer& text) { return write(text.c_str(), 0, text.str().size()); }

  // Nothing is buffered; kept for callers that end an answer with a flush.
  void flush() {}

  // Closes the duplicate; later writes fail. Also done by the destructor.
  void close();

  // The duplicate, -1 once closed.
  int getFd() const { return fd_.get(); }

 private:
  enum class Kind { kSocket, kFile, kOther };

  // Waits up to the write time-out until the descriptor takes data; throws Exception
  // "timeout" when it does not. A failing wait is logged and returns.
  void waitUntilWritable();

  UniqueFd fd_;
  Kind kind_;
  std::chrono::milliseconds writeTimeout_;
};

}  // namespace diduvuvir
