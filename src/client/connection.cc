#include "client/connection.h"

#include <algorithm>
#include <chrono>

namespace diduvuvir::client {

namespace {
// A longer line than the server ever sends (8190 characters) means the stream is not a
// command connection any more.
constexpr std::size_t kMaxLine = 65536;
constexpr std::size_t kReadPiece = 65536;
}  // namespace

bool Greeting::hasHint(std::string_view word) const {
  return std::find(hints.begin(), hints.end(), word) != hints.end();
}

Connection::Connection(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

Greeting Connection::greet(int timeoutMs) {
  // The method word makes the server skip its wait for an HTTP request.
  sendLine("ZODI");
  Greeting greeting;
  // The greeting is the reply owed to the connection itself.
  const Reply reply = readReply({}, timeoutMs);
  for (const ReplyLine& l : reply.lines) {
    if (l.kind != ReplyLine::kTagged) continue;
    if (l.tag == "HINT") {
      greeting.hints.push_back(l.text);
    } else if (l.tag == "INFO") {
      (greeting.banner.empty() ? greeting.banner : greeting.info.emplace_back()) = l.text;
    }
  }
  if (!reply.ok) throw ServerError("greeting", reply.text);
  return greeting;
}

Reply Connection::command(const std::string& line, const LineHandler& onLine, int timeoutMs) {
  sendLine(line);
  return readReply(onLine, timeoutMs);
}

Reply Connection::readReply(const LineHandler& onLine, int timeoutMs) {
  Reply reply;
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::optional<std::string> text = readLine(timeoutMs);
    // A signal may end a wait early; only the full time without a line counts.
    if (!text && (timeoutMs < 0 || Clock::now() < deadline)) continue;
    if (!text) {
      throw ConnectionLost("no reply from " + peer() + " in time");
    }
    deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    ReplyLine parsed = parseReplyLine(*text);
    if (parsed.isFinal()) {
      reply.ok = parsed.kind == ReplyLine::kOk;
      reply.text = parsed.text;
      return reply;
    }
    if (onLine) onLine(parsed);
    reply.lines.push_back(std::move(parsed));
  }
}

Reply Connection::require(const std::string& line, const LineHandler& onLine, int timeoutMs) {
  Reply reply = command(line, onLine, timeoutMs);
  if (!reply.ok) throw ServerError(line.substr(0, line.find(' ')), reply.text);
  return reply;
}

void Connection::sendLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  transport_->write(text);
}

void Connection::sendBytes(std::string_view bytes) { transport_->write(bytes); }

std::optional<std::string> Connection::readLine(int timeoutMs) {
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (buffer_.size() > kMaxLine) throw ConnectionLost("the server sent a line too long to read");
    char piece[kReadPiece];
    const std::size_t n = transport_->read(piece, sizeof piece, timeoutMs);
    if (n == 0) return std::nullopt;
    buffer_.append(piece, n);
  }
}

std::string Connection::readBytes(std::size_t count, int timeoutMs) {
  while (buffer_.size() < count) {
    char piece[kReadPiece];
    const std::size_t n = transport_->read(piece, sizeof piece, timeoutMs);
    if (n == 0) throw ConnectionLost("the image data from " + peer() + " stopped");
    buffer_.append(piece, n);
  }
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return bytes;
}

}  // namespace diduvuvir::client
