// The connection side of the command handler: construction and destruction, the greeting
// and admission, the command loop, the reply lines and the reads a waiting job makes.
#include "protocol/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/number.h"
#include "base/thread.h"
#include "config/accounts.h"
#include "config/config.h"
#include "net/input_stream.h"
#include "protocol/connection_channel.h"
#include "protocol/sessions_log_connection.h"
#include "recording/drive_control.h"
#include "recording/dvd_media.h"
#include "recording/mkisofs.h"
#include "services/connection_state.h"
#include "spool/session.h"
#include "spool/store.h"
#include "writers/queue.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

constexpr const char* kServerName = "DIDuvuvir";
constexpr const char* kServerVersion = "2.6.7";

// Words of a text split at blanks, tabs, carriage returns and line feeds.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos = text.find_first_not_of(" \t\r\n", pos);
    if (pos == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// A writer number after the "W" of a forwarded command: decimal digits, a leading '-'
// allowed (no writer has such a number, so the line stays with this connection).
// Throws "invalid integer <" + rest + ">" for anything else, a number beyond int too.
int parseWriterNumber(const std::string& rest) {
  if (const auto n = parseNumber<int>(rest, Minus::kAllowed)) return *n;
  throw Exception("invalid integer <" + String(rest) + ">");
}

}  // namespace

// ---- Life cycle ----

Server::Server(const Services& services, int fd, InputStream* input)
    : services_(services), fd_(fd), input_(input) {
  startTime_ = std::time(nullptr);
  resetOptions();
  theLog().log(2, "Server::Server started " + dateTimeText(startTime_));
  {
    ConnectionState& state = connectionState();
    std::lock_guard guard(state.lock);
    ++state.openConnections;
    thread_ = Thread::currentThread();
    connectionNumber_ = state.nextConnectionNumber++;
  }
  if (fd_ < 0) return;

  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.ss_family == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&address);
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr) {
      peerName_ = text;
      theLog().log(2, "peerName <" + peerName_ + "> port = " + int(ntohs(ipv4->sin_port)));
    }
  }
  int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    theLog().log(1, String("setsockopt SO_KEEPALIVE: ") + std::strerror(errno));
  }
  // A stream of our own whose reads go to the InputStream or the descriptor; closing it
  // leaves the Socket's descriptor alone.
  cookie_io_functions_t io{};
  io.read = &Server::readInput;
  inStream_.reset(::fopencookie(this, "r", io));
  if (!inStream_) {
    theLog().log(1, String("Server::Server: fopencookie: ") + std::strerror(errno));
  }
  output_ = std::make_unique<ReplyOutput>(std::make_unique<ReplyOutput::SocketTransport>(fd_),
                                          services.timing.sendTimeout);
}

std::size_t Server::UploadSource::read(char* data, std::size_t length) {
  std::FILE* stream = file();
  if (stream == nullptr || length == 0) return 0;
  // glibc's stream fields tell how much it holds; only that much is taken from it.
  const std::size_t buffered =
      static_cast<std::size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
  if (buffered > 0) return std::fread(data, 1, std::min(length, buffered), stream);
  const ssize_t n = readInput(const_cast<Server*>(&server_), data, length);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

ssize_t Server::readInput(void* cookie, char* data, std::size_t size) {
  Server* self = static_cast<Server*>(cookie);
  // A read that may wait for the client: the replies to everything it sent so far
  // must be on their way first, or client and server wait for each other.
  if (!self->readsNow_ && (self->input_ == nullptr || self->input_->buffered() == 0)) {
    self->flushReplies();
  }
  if (self->readsNow_) {
    // stdio hands back what it read so far when a read fails with EAGAIN.
    const bool ready = self->input_ != nullptr ? self->input_->available(0) : [self] {
      pollfd p{self->fd_, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }();
    if (!ready) {
      errno = EAGAIN;
      return -1;
    }
  }
  if (self->input_ != nullptr) return static_cast<ssize_t>(self->input_->read(data, size));
  for (;;) {
    const ssize_t n = ::read(self->fd_, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

Server::~Server() {
  flushReplies();
  // The session goes first: completing an open audio track still talks to the
  // converter, which was fed from the input stream.
  closeSession();
  if (!temporaryName_.isEmpty()) {
    try {
      store().removeSession(temporaryName_);
    } catch (const Exception& e) {
      theLog().log(3, "Server::~Server: " + e.message);
    }
    temporaryName_ = String();
  }
  closeProject();
  inStream_.reset();
  // The descriptor itself belongs to the connection's Socket, which shuts it down and
  // closes it after this handler is gone.
  if (fd_ >= 0) {
    try {
      writeConnectsLog(config(), startTime_, user_, bytesTransferred);
    } catch (const Exception& e) {
      theLog().log(1, "Server::~Server: " + e.message);
    }
  }
  bool reloadPending;
  {
    ConnectionState& state = connectionState();
    std::lock_guard guard(state.lock);
    --state.openConnections;
    if (admitted_) --state.admittedConnections;
    reloadPending = state.reloadPending;
  }
  // The requester takes the connection lock itself; it reloads when this was the last.
  if (reloadPending) {
    try {
      requestReload();
    } catch (const Exception& e) {
      theLog().log(1, "Server::~Server: reload: " + e.message);
    } catch (const std::exception& e) {
      theLog().log(1, String("Server::~Server: reload: ") + e.what());
    }
  }
  theLog().log(2, "Server::~Server terminated " + dateTimeText(std::time(nullptr)));
}

Config& Server::config() const { return services_.config; }
Accounts& Server::accounts() const { return services_.accounts.get(); }
Store& Server::store() const { return services_.store.get(); }
WriterStates& Server::writerStates() const { return services_.writerStates; }
ConnectionState& Server::connectionState() const { return services_.connections; }

void Server::requestReload() const {
  if (services_.requestReload) services_.requestReload();
}

void Server::closeSession() {
  // The Session's destructor never throws.
  session_.reset();
}

void Server::closeProject() { projectFile_.reset(); }

void Server::run() {
  greet();
  while (!done_) serveOneCommand();
  flushReplies();
}

// ---- Greeting and admission ----

void Server::greet() {
  // The greeting's lines go out in one send, with its OK or ERR.
  holdLines_ = true;
  sendLine("INFO", "%s", (String(kServerName) + " Pro" + " " + kServerVersion).c_str());
  sendHints();

  Config& c = config();
  if (std::FILE* greeting = std::fopen(c.greetingFile.c_str(), "re")) {
    char line[1024];
    while (std::fgets(line, sizeof line, greeting) != nullptr) sendLine("INFO", "%s", line);
    std::fclose(greeting);
  }

  holdLines_ = false;
  countCommand();
  if (c.problemLevel >= 100) {
    char host[256] = "localhost";
    if (::gethostname(host, sizeof host) != 0) std::strcpy(host, "localhost");
    host[sizeof host - 1] = '\0';
    sendError("Server Configuration Error - see http://%s:%d/ for details", host,
              c.getActiveInt("portNo"));
    done_ = true;
    return;
  }
  const int maxConnections = c.getActiveInt("maxOpenConnections");
  {
    // Checked and taken in one step under the lock, so that two clients arriving together
    // cannot both pass the limit; only admitted handlers count, so neither can a burst of
    // refused ones keep out clients that fit.
    ConnectionState& state = connectionState();
    std::lock_guard guard(state.lock);
    admitted_ = state.admittedConnections < maxConnections;
    if (admitted_) ++state.admittedConnections;
  }
  if (admitted_) {
    sendOK("connected");
  } else {
    sendError("%d users (the maximum) are already connected", maxConnections);
    done_ = true;
  }
}

void Server::sendHints() {
  const Config& c = config();
  const auto hintIf = [this, &c](const char* item, const char* hint) {
    if (c.getActiveBoolean(item)) sendLine("HINT", "%s", hint);
  };
  hintIf("anonymousUse", "anonymousUse");
  hintIf("askForProjectInfo", "askForProjectInfo");
  hintIf("audioCDSupport", "audioCDSupport");
  hintIf("cdrdao", "cdrdao");
  if (c.getActiveBoolean("copySupport") && c.canReadCD) sendLine("HINT", "%s", "copySupport");
  sendLine("HINT", "defaultSpeed %d %d %d", c.getActiveInt("defaultSpeed"),
           c.getActiveInt("defaultSpeedAudio"), c.getActiveInt("defaultSpeedCD-RW"));
  hintIf("PAM", "managedAccounts");
  if (c.maxCopies > 1) sendLine("HINT", "maxCopies %d", c.maxCopies);
  sendLine("HINT", "maxSpeed %d", c.maxSpeedOfAll);
  sendLine("HINT", "maxMBTransferPerProject %d", c.getActiveInt("maxMBytesPerSession"));
  hintIf("MP3decoding", "mp3");
  hintIf("oggDecoding", "ogg");
  hintIf("overburnSupport", "overburnSupport");
  hintIf("verify", "verify");
}

// ---- The command loop ----

bool Server::readLine() {
  if (!inStream_) return false;
  // Nothing of an earlier, longer line (a password) may stay behind the new one's end.
  std::memset(lineBuffer_, 0, sizeof lineBuffer_);
  std::size_t begun = partialLine_.size();
  std::memcpy(lineBuffer_, partialLine_.data(), begun);
  partialLine_.clear();
  if (begun > 0 && (lineBuffer_[begun - 1] == '\n' || begun + 1 >= sizeof lineBuffer_)) return true;
  for (;;) {
    char* rest = lineBuffer_ + begun;
    if (std::fgets(rest, static_cast<int>(sizeof lineBuffer_ - begun), inStream_.get()) != nullptr)
      return true;
    // The end of input completes a line begun earlier.
    if (begun > 0) return true;
    // A signal that interrupted the read is no reason to end the connection.
    if (std::ferror(inStream_.get()) && errno == EINTR) {
      std::clearerr(inStream_.get());
      continue;
    }
    return false;
  }
}

Server::LineNow Server::readLineNow() {
  if (!inStream_) return LineNow::kEnd;
  std::FILE* stream = inStream_.get();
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

bool Server::lineReadable(int seconds) {
  if (!inStream_) return false;
  flushReplies();
#ifdef __GLIBC__
  // A line that stdio has already taken from below is invisible to a wait on the
  // descriptor.
  if (inStream_->_IO_read_ptr < inStream_->_IO_read_end) return true;
#endif
  if (input_ != nullptr) return input_->available(seconds * 1000);
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, seconds * 1000);
    if (rc < 0 && errno == EINTR) continue;
    return rc != 0;  // an error counts as readable: the read then ends the wait
  }
}

void Server::serveOneCommand() {
  if (linePending_) {
    linePending_ = false;
  } else if (!readLine()) {
    theLog().log(3, "fgets(..., inStream) == NULL");
    done_ = true;
    return;
  }
  lineBuffer_[std::strcspn(lineBuffer_, "\n\r")] = '\0';
  for (const char* p = lineBuffer_; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte >= 1 && byte <= 31) {
      countCommand();
      sendError("command contains control-characters");
      done_ = true;
      return;
    }
  }
  try {
    dispatch();
  } catch (const Exception& e) {
    sendError(e.message);
    theLog().log(1, "exception: " + e.message);
  } catch (const std::exception& e) {
    sendError(String(e.what()));
    theLog().log(1, String("exception: ") + e.what());
  }
  // Nothing reaches the client any more: its next lines would get no reply.
  if (outputFailed_) done_ = true;
}

// ---- Replies ----

bool Server::onOwnThread() const { return Thread::currentThread() == thread_; }

bool Server::takeReplyOwed() {
  int owed = openCommands_.load();
  while (owed > 0) {
    if (openCommands_.compare_exchange_weak(owed, owed - 1)) return true;
  }
  theLog().logf(3, "error: openCommands = %d", 0);
  return false;
}

bool Server::tagAllowed(const char* tag) const {
  if (std::strcmp(tag, "CDRECORD") == 0) return showCdrecord_;
  if (std::strcmp(tag, "MKISOFS") == 0) return showMkisofs_;
  return true;
}

void Server::flushReplies() {
  if (!output_) return;
  std::lock_guard guard(sendLock_);
  flushLocked();
}

void Server::flushLocked() {
  if (output_->hasPending()) noteOutput(output_->flush());
}

void Server::noteOutput(ReplyOutput::State state) {
  if (state == ReplyOutput::State::kOpen || outputFailed_.exchange(true)) return;
  if (state == ReplyOutput::State::kStalled) {
    theLog().log(1, "client does not read: connection " + String() + connectionNumber_);
  } else {
    theLog().log(3, "connection " + String() + connectionNumber_ + ": send failed");
  }
}

bool Server::nextLineBuffered() const {
  if (linePending_) return true;
  if (!partialLine_.empty() && partialLine_.back() == '\n') return true;
  if (inStream_) {
#ifdef __GLIBC__
    const char* from = inStream_->_IO_read_ptr;
    const char* to = inStream_->_IO_read_end;
    if (from < to && std::memchr(from, '\n', static_cast<std::size_t>(to - from)) != nullptr)
      return true;
#endif
  }
  return input_ != nullptr && input_->hasLine();
}

void Server::writeLine(std::string_view line, bool isReply) {
  if (!output_) return;
  std::lock_guard guard(sendLock_);
  output_->append(line);
  // A store grown past its bound is sent at once; a client that stopped reading shows here.
  noteOutput(output_->state());
  // Only the connection's own thread may look at its input; a worker's reply goes at once.
  if (isReply && !holdLines_ && onOwnThread() && nextLineBuffered()) return;
  if (holdLines_ && !isReply && onOwnThread()) return;
  flushLocked();
}

void Server::sendPieces(std::span<const iovec> pieces) {
  if (!output_) return;
  std::lock_guard guard(sendLock_);
  const ReplyOutput::State state = output_->sendWithData(pieces);
  noteOutput(state);
  if (state == ReplyOutput::State::kStalled) throw Exception("client does not read");
  if (state != ReplyOutput::State::kOpen) throw Exception("Unexpected end of outStream");
}

void Server::sendText(const char* prefix, std::string_view text, bool isReply) {
  if (text.size() > kMaxReplyLength) text = text.substr(0, kMaxReplyLength);
  const std::size_t end = text.find_first_of(std::string_view("\n\0", 2));
  if (end != std::string_view::npos) text = text.substr(0, end);
  std::string line(prefix);
  line.append(text);
  line += '\n';
  writeLine(line, isReply);
}

void Server::sendFormatted(const char* prefix, bool isReply, const char* format, va_list args) {
  char text[kMaxReplyLength + 1];
  std::vsnprintf(text, sizeof text, format, args);
  sendText(prefix, text, isReply);
}

void Server::sendOK(const char* format, ...) {
  if (offline_ || !takeReplyOwed()) return;
  va_list args;
  va_start(args, format);
  sendFormatted("OK ", true, format, args);
  va_end(args);
}

void Server::sendOK(const String& text) {
  if (offline_ || !takeReplyOwed()) return;
  sendText("OK ", text.view(), true);
}

void Server::sendError(const char* format, ...) {
  if (offline_ || !takeReplyOwed()) return;
  va_list args;
  va_start(args, format);
  sendFormatted("ERR ", true, format, args);
  va_end(args);
}

void Server::sendError(const String& text) {
  if (offline_ || !takeReplyOwed()) return;
  sendText("ERR ", text.view(), true);
}

void Server::sendLine(const char* tag, const char* format, ...) {
  if (offline_ || !onOwnThread() || !tagAllowed(tag)) return;
  va_list args;
  va_start(args, format);
  sendFormatted((std::string(tag) + " ").c_str(), false, format, args);
  va_end(args);
}

void Server::sendLine(const char* tag, const String& text) {
  if (offline_ || !onOwnThread() || !tagAllowed(tag)) return;
  sendText((std::string(tag) + " ").c_str(), text.view());
}

void Server::sendCode(int code, const String& text, int level) {
  writerStates().requireHeld();
  if (level < 10) theLog().log(level, String() + code + " " + text);
  if (offline_ || !onOwnThread()) return;
  sendText((std::to_string(code) + " ").c_str(), codeText(text).view());
}

void Server::sendJobCode(int code, const String& text, int level) {
  if (level < 10) theLog().log(level, String() + code + " " + text);
  if (offline_ || !onOwnThread()) return;
  sendText((std::to_string(code) + " ").c_str(), codeText(text).view());
}

String Server::codeText(const String& text) const {
  const WriterState* writer = writerStates().held();
  if (writer != nullptr && options_.protocol > 4 && writer->activity.load() != WriterState::kFree)
    return "W" + String() + writer->index() + " " + text;
  return text;
}

void Server::sendCodeWithData(int code, const String& text, const char* data, std::size_t size) {
  if (offline_ || !onOwnThread()) return;
  const String full = codeText(text);
  std::string_view line = full.view();
  if (line.size() > kMaxReplyLength) line = line.substr(0, kMaxReplyLength);
  std::string out = std::to_string(code);
  out += ' ';
  out.append(line);
  out += '\n';
  const iovec pieces[] = {{out.data(), out.size()}, {const_cast<char*>(data), size}};
  sendPieces(pieces);
}

void Server::sendCodesWithData(std::span<const JobChannel::CodeWithData> run) {
  if (offline_ || !onOwnThread() || fd_ < 0) return;
  // The line texts live here until the vector is sent; the data stays the caller's.
  std::vector<std::string> lines;
  lines.reserve(run.size());
  for (const JobChannel::CodeWithData& item : run) {
    const String full = codeText(item.text);
    std::string_view text = full.view();
    if (text.size() > kMaxReplyLength) text = text.substr(0, kMaxReplyLength);
    std::string line = std::to_string(item.code);
    line += ' ';
    line.append(text);
    line += '\n';
    lines.push_back(std::move(line));
  }
  std::vector<iovec> pieces;
  pieces.reserve(2 * run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    pieces.push_back({lines[i].data(), lines[i].size()});
    if (run[i].size > 0) pieces.push_back({const_cast<char*>(run[i].data), run[i].size});
  }
  sendPieces(pieces);
}

void Server::goOffline() {
  // Only the connection's own job answers the command; a worker that reaches its disc
  // wait first leaves the reply, and the connection, to it.
  if (!onOwnThread()) return;
  sendOK("burning offline");
  flushReplies();
  offline_ = true;
}

String Server::nextToolLogName() {
  std::lock_guard<std::mutex> guard(toolLogLock_);
  return diduvuvir::nextToolLogName(config(), startTime_, user_, toolLogCounter_);
}

void Server::logSession(const String& type, const String& result, std::time_t sessionTime,
                        std::time_t burnStartTime) {
  try {
    diduvuvir::writeSessionsLog(services_, sessionsLogConnection(*this, sessionTime, burnStartTime),
                                type, result);
  } catch (const Exception& e) {
    theLog().log(1, "sessions log: " + e.message);
  }
}

void Server::sendCodeLine(int code, const String& text, int level) {
  if (level < 10) theLog().log(level, String() + code + " " + text);
  if (offline_ || !onOwnThread()) return;
  sendText((std::to_string(code) + " ").c_str(), text.view());
}

// ---- Reads while a job runs ----

bool Server::isCancelLine(const char* text) {
  String line(text);
  if (line.length() < 7) {
    theLog().log(5, "* isCommandCancelled: <" + line + ">");
  } else {
    line = line.substring(0, 6);
  }
  return line.equalsIgnoreCase("cancel");
}

bool Server::isCommandCancelled() {
  if (!onOwnThread()) return false;
  // A line read earlier still waits for the command loop; reading the next one would
  // overwrite it, and that command would never get its reply.
  if (linePending_) return false;
  if (!lineReadable(0) || readLineNow() != LineNow::kLine) return false;
  if (isCancelLine(lineBuffer_)) return true;
  linePending_ = true;
  return false;
}

bool Server::takePendingCancel() {
  if (!onOwnThread() || !linePending_ || !isCancelLine(lineBuffer_)) return false;
  linePending_ = false;
  return true;
}

bool Server::filterCancel(bool lineReady) {
  WriterState& own = writerStates().requireHeld();
  String text = own.takeForwardedCommand();
  const bool fromRecord = !text.isEmpty();
  if (!fromRecord && linePending_ && onOwnThread() && !offline_) {
    // A line the job read between its steps (a write looks for the client's cancel) is
    // the wait's to serve before any line after it; reading on would lose it.
    text = lineBuffer_;
  } else if (!fromRecord) {
    if (!lineReady || !onOwnThread()) return false;
    switch (readLineNow()) {
      case LineNow::kEnd:
        return true;  // the client is gone: the wait ends
      case LineNow::kNotYet:
        return false;  // the rest of the line comes at a later look
      case LineNow::kLine:
        break;
    }
    linePending_ = true;
    text = lineBuffer_;
  }
  return filterLine(&own, std::move(text), fromRecord);
}

bool Server::filterLine(WriterState* own, String text, bool fromRecord) {
  const std::vector<std::string> words = splitWords(text.view());
  std::size_t first = 0;
  if (!words.empty() && words[0].size() >= 2 && words[0][0] == 'W') {
    int n;
    try {
      n = parseWriterNumber(words[0].substr(1));
    } catch (const Exception&) {
      // The error ends the waiting job and is the reply to this line.
      if (!fromRecord) linePending_ = false;
      throw;
    }
    if ((own != nullptr && n == own->index()) || n < 0 || n >= WriterState::kRecords) {
      first = 1;
    } else {
      // Another writer of this connection (one of its workers holds it) serves the text;
      // a writer held for anyone else is not this client's to steer. The refusal ends
      // the waiting job, as a bad writer number does, and keeps the replies in order.
      const bool forwarded = writerStates().at(n).forwardFrom(holderToken_, text);
      if (!fromRecord) linePending_ = false;
      if (!forwarded) {
        theLog().log(3, "Server::filterCancel: not forwarded to writer " + String() + n);
        if (!fromRecord) throw Exception("Has no writer W" + String() + n);
      }
      return false;
    }
  }
  const String word = first < words.size() ? String(words[first]) : String();
  // A forwarded text must not drop a line of this connection's own client.
  const auto served = [this, fromRecord] {
    if (!fromRecord) linePending_ = false;
  };

  // The jobs of a parallel burn read the options on their own threads meanwhile.
  std::unique_lock guard(optionsLock_);
  if (word.equalsIgnoreCase("setBurnOffline")) {
    theLog().log(3, "Server::filterCancel: setBurnOffline");
    offline_ = true;
    options_.burnOffline = true;
    return false;  // the line stays pending and is dispatched, silently, later
  }
  if (word.equalsIgnoreCase("setAcceptEmptyCD")) {
    theLog().log(3, "Server::filterCancel: setAcceptEmptyCD");
    options_.rejectEmptyCD = false;
  } else if (word.equalsIgnoreCase("setAcceptKey") || word.equalsIgnoreCase("setAcceptKey2")) {
    // Cut as "setAcceptKey" cuts it, before a whole character: as the key was written.
    const String key = Mkisofs::cut(
        first + 1 < words.size() ? String(words[first + 1]) : String("default"), kMaxKeyLength);
    theLog().log(3, "Server::filterCancel: setAcceptKey2 <" + key + ">");
    options_.acceptKey = key;
  } else if (word.equalsIgnoreCase("setAcceptMedium")) {
    theLog().log(3, "Server::filterCancel: setAcceptMedium");
    // Without a writer there is no medium type to take over.
    if (own != nullptr) options_.medium = own->mediumType();
  } else if (word.equalsIgnoreCase("setAcceptWithoutUserID")) {
    theLog().log(3, "Server::filterCancel: setAcceptWithoutUserID");
    options_.rejectWithoutUserID = false;
  } else {
    return true;  // anything else ends the wait; a client line stays pending
  }
  guard.unlock();
  served();
  if (own != nullptr) loadTray(*own);
  return false;
}

void Server::loadTray(WriterState& writer) {
  // A tray that will not close leaves the wait to notice that no disc came.
  try {
    ConnectionChannel channel(*this);
    DriveControl drive(config(), writer.index(), writer, channel);
    drive.setTiming(services().timing);
    drive.loadTray();
  } catch (const Exception& e) {
    theLog().log(2, String("Server::loadTray: ") + e.message);
  }
}

void Server::reportWriters() {}

int Server::waitForService(Queue& queue, int limit, int job) {
  return waitForService(queue, limit, job, nullptr);
}

int Server::waitForService(Queue& queue, int limit, int job, const std::function<bool()>& stop) {
  theLog().log(2, "Server::waitForService " + String() + limit);
  int rank = queue.getRank(job);
  int best = rank + 1;
  bool cancelled = false;
  while (rank > limit) {
    if (rank < best) {
      theLog().log(3,
                   "Server::waitForService until " + String() + (limit + 1) + " now " + (rank + 1));
      sendLine("HINT", "rank %d", rank - limit);
    }
    if (isOffline() || !onOwnThread()) {
      // A worker cannot read the client: only the connection's thread serves its lines.
      flushReplies();
      if (stop && stop()) {
        cancelled = true;
      } else {
        ::sleep(1);
      }
    } else {
      reportWriters();
      const bool ready = lineReadable(1);
      WriterState* own = writerStates().held();
      if (own != nullptr) {
        cancelled = filterCancel(ready);
      } else if (ready && onOwnThread()) {
        // Waiting for a place among the sessions: no writer is held, so only the
        // client's own lines count.
        if (!readLine()) {
          cancelled = true;  // the client is gone
        } else {
          linePending_ = true;
          cancelled = filterLine(nullptr, String(lineBuffer_), false);
        }
      }
    }
    best = rank;
    rank = queue.getRank(job);
    if (rank > limit && cancelled) {
      theLog().log(2, "Server::waitForService cancelled");
      return 1;
    }
  }
  if (cancelled) {
    theLog().log(2, "Server::waitForService cancelled");
    return 1;
  }
  theLog().log(2, "Server::waitForService " + String() + rank + " <= " + limit);
  return 0;
}

void Server::putFileStart(const String& name, const String& /*argument*/) {
  session_->putFileStart(name);
}

void Server::putFileContinue(ByteSource& input, long long count) {
  session_->putFileContinue(input, count);
  sendOK("file continued");
}

void Server::putFileEnd(int mode, std::time_t time) { session_->putFileEnd(mode, time); }

void Server::checkFeature(const String& name) {
  throw Exception("No " + name + " writer available!");
}

void DVDplusRW::checkFeature(const String& name) { DvdMedia::checkFeature(config(), name); }

ServerPro::~ServerPro() { theLog().log(5, "~ServerPro()"); }

void ServerPro::putFileStart(const String& name, const String& argument) {
  localLink_.reset();
  if (!argument.isEmpty() && peerName().equals(kLocalPeer) &&
      localLink_.start(*session(), name, argument)) {
    return;
  }
  Server::putFileStart(name, argument);
}

void ServerPro::putFileContinue(ByteSource& input, long long count) {
  if (!localLink_.owns(*session())) {
    Server::putFileContinue(input, count);
    return;
  }
  const LocalLink::Reply reply = localLink_.proceed(*session(), input, count);
  sendOK("%s", reply == LocalLink::Reply::kLinked ? "file linked" : "file continued");
}

void ServerPro::putFileEnd(int mode, std::time_t time) {
  if (!localLink_.owns(*session())) {
    Server::putFileEnd(mode, time);
    return;
  }
  localLink_.finish(*session(), mode, time);
}

void ServerPro::sendHints() {
  Server::sendHints();
  const Config& c = config();
  if (c.getActiveBoolean("DVDSupport")) {
    const String media = DvdMedia::getSupportedMedia(c);
    if (!media.isEmpty()) sendLine("HINT", media);
  }
  if (c.getActiveBoolean("managedAccounts")) sendLine("HINT", "%s", "managedAccounts");
  if (c.getActiveBoolean("saveImageAs")) sendLine("HINT", "%s", "saveImageAs");
  if (c.getActiveBoolean("writeProtection")) sendLine("HINT", "%s", "writeProtection");
}

void ServerPro::reportWriters() {
  const Config& c = config();
  const bool showUsers = c.getActiveBoolean("showUsers");
  static const char* const kActivities[] = {"free",    "reserved", "blanking",  "creating image",
                                            "writing", "fixating", "verifying", "reading"};
  for (int i = 0; i < c.writerCount && i < Config::kMaxWriters; ++i) {
    const WriterState& w = writerStates().at(i);
    const int activity = w.activity.load();
    String text = String() + (i + 1) + " " + c.writers[static_cast<std::size_t>(i)].name + " ";
    if (activity == WriterState::kReserved) {
      text += "reserved";
      // The holder is another connection, which may end at any moment: only the text
      // recorded with its reservation is read. It is that client's text, so its control
      // bytes (a carriage return, an escape) cannot reach this client's line.
      const String holder = showUsers ? logLineText(w.reservedBy()) : String();
      if (!holder.isEmpty()) text += " by " + holder;
      long long left = static_cast<long long>(w.deadline.load() - std::time(nullptr));
      if (left < 0) left = 0;
      char clock[32];
      std::snprintf(clock, sizeof clock, " %02lld:%02lld:%02lld", left / 3600, left / 60 % 60,
                    left % 60);
      text += clock;
    } else if (activity > WriterState::kReserved && activity <= WriterState::kReading) {
      text += String(kActivities[activity]) + " " + w.percent.load() + "%";
    } else {
      text += "free";
    }
    sendCodeLine(199, text, 10);
  }
}

}  // namespace diduvuvir
