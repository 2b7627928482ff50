#include "protocol/command_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "net/byte_transport.h"

namespace diduvuvir {

CommandInput::CommandInput(ByteTransport* transport, std::function<void()> beforeWait)
    : transport_(transport), beforeWait_(std::move(beforeWait)) {
  if (transport_ == nullptr) return;
  // A stream of our own whose reads go to the transport; closing it leaves the
  // connection alone.
  cookie_io_functions_t io{};
  io.read = &CommandInput::readInput;
  stream_.reset(::fopencookie(this, "r", io));
  if (!stream_) {
    theLog().log(1, String("Server::Server: fopencookie: ") + std::strerror(errno));
  }
}

std::size_t CommandInput::Upload::read(char* data, std::size_t length) {
  std::FILE* stream = file();
  if (stream == nullptr || length == 0) return 0;
  // glibc's stream fields tell how much it holds; only that much is taken from it.
  const std::size_t buffered =
      static_cast<std::size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
  if (buffered > 0) return std::fread(data, 1, std::min(length, buffered), stream);
  const ssize_t n = readInput(&input_, data, length);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

ssize_t CommandInput::readInput(void* cookie, char* data, std::size_t size) {
  CommandInput* self = static_cast<CommandInput*>(cookie);
  // A read that may wait for the client: the replies to everything it sent so far
  // must be on their way first, or client and server wait for each other.
  if (!self->readsNow_ && self->transport_->held() == 0) self->beforeWait_();
  // stdio hands back what it read so far when a read fails with EAGAIN.
  if (self->readsNow_ && !self->transport_->readable(0)) {
    errno = EAGAIN;
    return -1;
  }
  return static_cast<ssize_t>(self->transport_->read(data, size));
}

bool CommandInput::readLine() {
  if (!stream_) return false;
  // Nothing of an earlier, longer line (a password) may stay behind the new one's end.
  std::memset(lineBuffer_, 0, sizeof lineBuffer_);
  std::size_t begun = partialLine_.size();
  std::memcpy(lineBuffer_, partialLine_.data(), begun);
  partialLine_.clear();
  if (begun > 0 && (lineBuffer_[begun - 1] == '\n' || begun + 1 >= sizeof lineBuffer_)) return true;
  for (;;) {
    char* rest = lineBuffer_ + begun;
    if (std::fgets(rest, static_cast<int>(sizeof lineBuffer_ - begun), stream_.get()) != nullptr)
      return true;
    // The end of input completes a line begun earlier.
    if (begun > 0) return true;
    // A signal that interrupted the read is no reason to end the connection.
    if (std::ferror(stream_.get()) && errno == EINTR) {
      std::clearerr(stream_.get());
      continue;
    }
    return false;
  }
}

CommandInput::LineNow CommandInput::readLineNow() {
  if (!stream_) return LineNow::kEnd;
  std::FILE* stream = stream_.get();
  readsNow_ = true;
  bool ended = false;
  char piece[kLineBufferSize];
  // The line buffer's limit splits an overlong line as readLine would.
  while (partialLine_.size() + 1 < sizeof lineBuffer_ &&
         (partialLine_.empty() || partialLine_.back() != '\n')) {
    const int room = static_cast<int>(sizeof lineBuffer_ - partialLine_.size());
    if (std::fgets(piece, room, stream) == nullptr) {
      ended = std::feof(stream) != 0;
      std::clearerr(stream);
      break;
    }
    partialLine_ += piece;
    // stdio stops part way when the client has sent no more.
    if (std::ferror(stream)) {
      std::clearerr(stream);
      if (partialLine_.back() != '\n') break;
    }
  }
  readsNow_ = false;
  const bool complete = !partialLine_.empty() && (partialLine_.back() == '\n' ||
                                                  partialLine_.size() + 1 >= sizeof lineBuffer_);
  if (!complete && !ended) return LineNow::kNotYet;
  if (partialLine_.empty()) return LineNow::kEnd;
  // readLine takes the line (and, at the end of input, what there is of it).
  return readLine() ? LineNow::kLine : LineNow::kEnd;
}

bool CommandInput::lineReadable(int seconds) {
  if (!stream_) return false;
  beforeWait_();
#ifdef __GLIBC__
  // A line that stdio has already taken from below is invisible to a wait on the
  // transport.
  if (stream_->_IO_read_ptr < stream_->_IO_read_end) return true;
#endif
  return transport_->readable(seconds * 1000);
}

bool CommandInput::nextLineBuffered() const {
  if (linePending_) return true;
  if (!partialLine_.empty() && partialLine_.back() == '\n') return true;
  if (stream_) {
#ifdef __GLIBC__
    const char* from = stream_->_IO_read_ptr;
    const char* to = stream_->_IO_read_end;
    if (from < to && std::memchr(from, '\n', static_cast<std::size_t>(to - from)) != nullptr)
      return true;
#endif
  }
  return transport_ != nullptr && transport_->holdsLine();
}

bool CommandInput::isCancelLine(const char* text) {
  String line(text);
  if (line.length() < 7) {
    theLog().log(5, "* isCommandCancelled: <" + line + ">");
  } else {
    line = line.substring(0, 6);
  }
  return line.equalsIgnoreCase("cancel");
}

bool CommandInput::readCancel() {
  // A line read earlier still waits for the command loop; reading the next one would
  // overwrite it, and that command would never get its reply.
  if (linePending_) return false;
  if (!lineReadable(0) || readLineNow() != LineNow::kLine) return false;
  if (isCancelLine(lineBuffer_)) return true;
  linePending_ = true;
  return false;
}

bool CommandInput::takePendingCancel() {
  if (!linePending_ || !isCancelLine(lineBuffer_)) return false;
  linePending_ = false;
  return true;
}

}  // namespace diduvuvir
