#include "protocol/command_connection.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/thread.h"
#include "protocol/connection_logs.h"
#include "protocol/option_set.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

// The sending side of the transport, as the ReplyOutput takes it.
class TransportSink : public ReplyOutput::Transport {
 public:
  explicit TransportSink(ByteTransport& transport) : transport_(transport) {}
  ssize_t send(const iovec* pieces, const PieceKind* kinds, int count) override {
    return transport_.send(pieces, kinds, count);
  }
  bool waitWritable(std::chrono::milliseconds timeout) override {
    return transport_.waitWritable(timeout);
  }

 private:
  ByteTransport& transport_;
};

}  // namespace

CommandConnection::CommandConnection(std::unique_ptr<ByteTransport> transport,
                                     WriterStates& writers, OptionSet& options, HolderToken holder,
                                     int connectionNumber, std::chrono::milliseconds sendTimeout,
                                     ConnectionLogs& logs, WriterWait::Hooks& hooks)
    : transport_(std::move(transport)),
      writers_(writers),
      options_(options),
      connectionNumber_(connectionNumber),
      logs_(logs),
      thread_(Thread::currentThread()),
      input_(transport_.get(), [this] { flushReplies(); }),
      wait_(*this, options, writers, holder, hooks) {
  if (transport_) {
    output_ =
        std::make_unique<ReplyOutput>(std::make_unique<TransportSink>(*transport_), sendTimeout);
  }
}

CommandConnection::~CommandConnection() { flushReplies(); }

// ---- Replies ----

bool CommandConnection::onOwnThread() const { return Thread::currentThread() == thread_; }

bool CommandConnection::takeReplyOwed() {
  int owed = openCommands_.load();
  while (owed > 0) {
    if (openCommands_.compare_exchange_weak(owed, owed - 1)) return true;
  }
  theLog().logf(3, "error: openCommands = %d", 0);
  return false;
}

void CommandConnection::dropReply() {
  int owed = openCommands_.load();
  while (owed > 0 && !openCommands_.compare_exchange_weak(owed, owed - 1)) {
  }
}

void CommandConnection::showToolLines(ToolLines lines) {
  (lines == ToolLines::kCdrecord ? showCdrecord_ : showMkisofs_) = true;
}

bool CommandConnection::tagAllowed(const char* tag) const {
  if (std::strcmp(tag, "CDRECORD") == 0) return showCdrecord_;
  if (std::strcmp(tag, "MKISOFS") == 0) return showMkisofs_;
  return true;
}

void CommandConnection::flushReplies() {
  if (!output_) return;
  std::lock_guard guard(sendLock_);
  flushLocked();
}

void CommandConnection::flushLocked() {
  if (output_->hasPending()) noteOutput(output_->flush());
}

void CommandConnection::noteOutput(ReplyOutput::State state) {
  if (state == ReplyOutput::State::kOpen || outputFailed_.exchange(true)) return;
  if (state == ReplyOutput::State::kStalled) {
    theLog().log(1, "client does not read: connection " + String() + connectionNumber_);
  } else {
    theLog().log(3, "connection " + String() + connectionNumber_ + ": send failed");
  }
}

void CommandConnection::writeLine(std::string_view line, bool isReply) {
  if (!output_) return;
  std::lock_guard guard(sendLock_);
  output_->append(line);
  // A store grown past its bound is sent at once; a client that stopped reading shows here.
  noteOutput(output_->state());
  // Only the connection's own thread may look at its input; a worker's reply goes at once.
  if (isReply && !holdLines_ && onOwnThread() && input_.nextLineBuffered()) return;
  if (holdLines_ && !isReply && onOwnThread()) return;
  flushLocked();
}

void CommandConnection::sendPieces(std::span<const iovec> pieces,
                                   std::span<const PieceKind> kinds) {
  if (!output_) return;
  std::lock_guard guard(sendLock_);
  const ReplyOutput::State state = output_->sendWithData(pieces, kinds);
  noteOutput(state);
  if (state == ReplyOutput::State::kStalled) throw Exception("client does not read");
  if (state != ReplyOutput::State::kOpen) throw Exception("Unexpected end of outStream");
}

void CommandConnection::sendText(const char* prefix, std::string_view text, bool isReply) {
  if (text.size() > kMaxReplyLength) text = text.substr(0, kMaxReplyLength);
  const std::size_t end = text.find_first_of(std::string_view("\n\0", 2));
  if (end != std::string_view::npos) text = text.substr(0, end);
  std::string line(prefix);
  line.append(text);
  line += '\n';
  writeLine(line, isReply);
}

void CommandConnection::sendFormatted(const char* prefix, bool isReply, const char* format,
                                      va_list args) {
  char text[kMaxReplyLength + 1];
  std::vsnprintf(text, sizeof text, format, args);
  sendText(prefix, text, isReply);
}

void CommandConnection::sendOK(const char* format, ...) {
  if (offline_ || !takeReplyOwed()) return;
  va_list args;
  va_start(args, format);
  sendFormatted("OK ", true, format, args);
  va_end(args);
}

void CommandConnection::sendOK(const String& text) {
  if (offline_ || !takeReplyOwed()) return;
  sendText("OK ", text.view(), true);
}

void CommandConnection::sendError(const char* format, ...) {
  if (offline_ || !takeReplyOwed()) return;
  va_list args;
  va_start(args, format);
  sendFormatted("ERR ", true, format, args);
  va_end(args);
}

void CommandConnection::sendLine(const char* tag, const char* format, ...) {
  if (offline_ || !onOwnThread() || !tagAllowed(tag)) return;
  va_list args;
  va_start(args, format);
  sendFormatted((std::string(tag) + " ").c_str(), false, format, args);
  va_end(args);
}

void CommandConnection::sendLine(const char* tag, const String& text) {
  if (offline_ || !onOwnThread() || !tagAllowed(tag)) return;
  sendText((std::string(tag) + " ").c_str(), text.view());
}

void CommandConnection::sendCodeLine(int code, const String& text, int level) {
  if (level < 10) theLog().log(level, String() + code + " " + text);
  if (offline_ || !onOwnThread()) return;
  sendText((std::to_string(code) + " ").c_str(), text.view());
}

void CommandConnection::sendJobCode(int code, const String& text, int level) {
  if (level < 10) theLog().log(level, String() + code + " " + text);
  if (offline_ || !onOwnThread()) return;
  sendText((std::to_string(code) + " ").c_str(), codeText(text).view());
}

String CommandConnection::codeText(const String& text) const {
  const WriterState* writer = writers_.held();
  if (writer != nullptr && options_.protocol() > 4 && writer->activity.load() != WriterState::kFree)
    return "W" + String() + writer->index() + " " + text;
  return text;
}

// ---- JobChannel ----

void CommandConnection::beginJob(std::time_t burnStartTime, bool withoutSession) {
  burnStartTime_ = burnStartTime;
  withoutSession_ = withoutSession;
  cancelled_ = false;
}

void CommandConnection::sendCode(int code, const String& text) {
  sendJobCode(code, text, 5);
  flushReplies();
}

void CommandConnection::sendCodeUnlogged(int code, const String& text) {
  // Levels from 10 on are never logged.
  sendJobCode(code, text, 10);
  flushReplies();
}

void CommandConnection::sendCodeWithData(int code, const String& text, const char* data,
                                         std::size_t size) {
  if (offline_ || !onOwnThread()) return;
  const String full = codeText(text);
  std::string_view line = full.view();
  if (line.size() > kMaxReplyLength) line = line.substr(0, kMaxReplyLength);
  std::string out = std::to_string(code);
  out += ' ';
  out.append(line);
  out += '\n';
  const iovec pieces[] = {{out.data(), out.size()}, {const_cast<char*>(data), size}};
  const PieceKind kinds[] = {PieceKind::kLines, PieceKind::kData};
  sendPieces(pieces, kinds);
}

void CommandConnection::sendCodesWithData(std::span<const CodeWithData> run) {
  if (offline_ || !onOwnThread() || !output_) return;
  // The writer prefix is the same for every line of one run (this thread sends it at
  // once): it is asked for once, not once per sector.
  const String prefix = codeText(String());
  const std::span<const iovec> pieces = run_.build(run, prefix.view(), kMaxReplyLength);
  sendPieces(pieces, run_.kinds());
}

void CommandConnection::goOffline() {
  // Only the connection's own job answers the command; a worker that reaches its disc
  // wait first leaves the reply, and the connection, to it.
  if (!onOwnThread()) return;
  sendOK("burning offline");
  flushReplies();
  offline_ = true;
}

bool CommandConnection::isOffline() const {
  // The flush also sends what the connection had sent before the job went offline.
  const_cast<CommandConnection*>(this)->flushReplies();
  return offline_.load();
}

int CommandConnection::waitForService(Queue& queue, int limit, int job) {
  if (cancelled_.load()) return 1;
  // A worker stops waiting for its writer once the connection's thread read a cancel.
  const int result = wait_.waitForService(queue, limit, job, [this] { return cancelled_.load(); });
  // The cancel that ended the connection's own wait is the whole job's.
  if (result == 1 && onOwnThread() && input_.takePendingCancel()) cancelled_.store(true);
  return result;
}

bool CommandConnection::waitForCancel(int seconds) {
  // A job that cancelled one copy waits for no disc for another.
  if (cancelled_.load()) return true;
  const unsigned pause = static_cast<unsigned>(seconds > 0 ? seconds : 0);
  flushReplies();
  if (offline_.load()) {
    ::sleep(pause);
    return false;
  }
  if (!onOwnThread()) {
    // A worker cannot read the client, but the connection's job hands it the lines the
    // client addressed to the worker's writer ("W<n> ..."); they are served here.
    ::sleep(pause);
    return wait_.filterCancel(false);
  }
  const bool end = wait_.filterCancel(input_.lineReadable(seconds));
  // The cancel that ended the connection's own wait is the whole job's: the workers
  // writing meanwhile stop too, and the line is taken, not dispatched afterwards.
  if (end && input_.takePendingCancel()) cancelled_.store(true);
  return end;
}

bool CommandConnection::isCommandCancelled() {
  flushReplies();
  // Only the connection's own thread reads the client; the workers of a parallel burn
  // learn of its cancel here. Offline the client's lines are no longer read at all.
  if (cancelled_.load()) return true;
  if (offline_.load() || !onOwnThread() || !input_.readCancel()) return false;
  cancelled_.store(true);
  return true;
}

String CommandConnection::nextToolLogName() { return logs_.nextToolLogName(); }

void CommandConnection::writeSessionsLog(const String& type, const String& result) {
  const std::time_t load = burnStartTime_.load();
  const std::time_t start = load != 0 ? load : std::time(nullptr);
  logs_.writeSessionsLog(type, result, start, withoutSession_.load());
}

}  // namespace diduvuvir
