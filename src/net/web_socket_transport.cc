#include "net/web_socket_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include "base/log.h"
#include "base/utf8.h"
#include "net/input_stream.h"
#include "net/socket.h"

namespace diduvuvir {

namespace {

using websocket::Event;
using websocket::Opcode;

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// How long the destructor lets the closing frame take.
constexpr std::chrono::milliseconds kCloseSendTime{1000};

// Bytes of pongs that may wait for a client that does not read: pings beyond them get no
// pong (RFC 6455 lets a pong answer only the latest ping), so a client that pings and
// never reads cannot make the server hold more.
constexpr std::size_t kMaxWaitingPongs = 4096;

// Frames put together for one send at most: two pieces each stay within IOV_MAX.
constexpr std::size_t kFramesPerSend = 256;

}  // namespace

WebSocketTransport::WebSocketTransport(int fd, InputStream& input, std::size_t maxLine)
    : fd_(fd),
      input_(input),
      decoder_(websocket::Limits{.textMessage = maxLine, .binaryFrame = kMaxBinaryFrame}) {
  int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    theLog().log(1, String("setsockopt SO_KEEPALIVE: ") + std::strerror(errno));
  }
}

WebSocketTransport::~WebSocketTransport() {
  std::lock_guard guard(outLock_);
  waiting_ += websocket::serverFrame(Opcode::kClose, closePayload_);
  const Clock::time_point deadline = Clock::now() + kCloseSendTime;
  while (!flushWaiting() && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, msUntil(deadline)) <= 0 && errno != EINTR) break;
  }
}

String WebSocketTransport::peerName() const {
  if (!peerLookedUp_) {
    peerLookedUp_ = true;
    peerName_ = ipv4PeerName(fd_);
  }
  return peerName_;
}

// ---- Reading ----

std::size_t WebSocketTransport::read(char* data, std::size_t size) {
  for (;;) {
    if (unreadDecoded()) {
      const std::size_t n = std::min(size, decoded_.size() - decodedAt_);
      std::memcpy(data, decoded_.data() + decodedAt_, n);
      decodedAt_ += n;
      if (decodedAt_ == decoded_.size()) {
        decoded_.clear();
        decodedAt_ = 0;
      }
      return n;
    }
    if (inputEnded_) return 0;
    pump(-1);
  }
}

bool WebSocketTransport::readable(int ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  for (;;) {
    if (unreadDecoded() || inputEnded_) return true;
    const int left = msUntil(deadline);
    pump(left);
    if (unreadDecoded() || inputEnded_) return true;
    // A ping or part of a frame is nothing to read yet.
    if (left == 0 || Clock::now() >= deadline) return false;
  }
}

std::size_t WebSocketTransport::held() const {
  auto* self = const_cast<WebSocketTransport*>(this);
  if (!unreadDecoded()) self->decodeBuffered();
  return decoded_.size() - decodedAt_;
}

bool WebSocketTransport::holdsLine() const {
  auto* self = const_cast<WebSocketTransport*>(this);
  auto hasLine = [this] { return decoded_.find('\n', decodedAt_) != std::string::npos; };
  if (!hasLine()) self->decodeBuffered();
  return hasLine();
}

void WebSocketTransport::decodeBuffered() {
  char chunk[InputStream::kDefaultCapacity];
  while (!inputEnded_ && input_.buffered() > 0) {
    const std::size_t want = std::min<std::size_t>(sizeof chunk, input_.buffered());
    const std::size_t n = input_.read(chunk, want);
    if (n == 0) break;
    decode(std::string_view(chunk, n));
  }
}

void WebSocketTransport::pump(int ms) {
  if (inputEnded_) return;
  if (input_.buffered() > 0) {
    decodeBuffered();
    return;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  for (;;) {
    bool sending = false;
    {
      std::lock_guard guard(outLock_);
      sending = waitingAt_ < waiting_.size();
    }
    // While a pong or a close waits for room, the wait also looks for that room.
    pollfd p{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int rc = ::poll(&p, 1, ms < 0 ? -1 : msUntil(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return;
    if (rc > 0 && (p.revents & POLLOUT) != 0) {
      std::lock_guard guard(outLock_);
      flushWaiting();
    }
    // An error of the wait lets the read find out what is wrong.
    if (rc < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
  }
  char chunk[16 * 1024];
  const std::size_t n = input_.read(chunk, sizeof chunk);
  if (n == 0) {
    // The connection ended without a close frame.
    inputEnded_ = true;
    return;
  }
  decode(std::string_view(chunk, n));
}

void WebSocketTransport::decode(std::string_view bytes) {
  decoder_.feed(bytes, events_);
  for (Event& event : events_) {
    if (inputEnded_) break;
    handle(event);
  }
  events_.clear();
}

void WebSocketTransport::handle(Event& event) {
  switch (event.kind) {
    case Event::Kind::kText:
      if (event.payload.find('\n') != std::string::npos) {
        // A text message is one command line: two in one would break the rule of one
        // reply per line as the client framed them.
        theLog().log(3, "WebSocket: a text message with a line feed, closing with 1003");
        closePayload_ = websocket::closePayload(websocket::close_code::kUnacceptableData);
        inputEnded_ = true;
        return;
      }
      decoded_ += event.payload;
      decoded_ += '\n';
      return;
    case Event::Kind::kBinary:
      decoded_ += event.payload;
      return;
    case Event::Kind::kPing:
      queueControl(Opcode::kPong, event.payload);
      return;
    case Event::Kind::kPong:
      return;
    case Event::Kind::kClose:
      theLog().log(3, String("WebSocket: closed by the client with ") + int(event.code));
      // The close is echoed with the client's code; a close without one is answered
      // without one.
      closePayload_ = event.code == websocket::close_code::kNoStatus
                          ? std::string()
                          : websocket::closePayload(event.code);
      inputEnded_ = true;
      return;
    case Event::Kind::kFailure:
      theLog().log(3, "WebSocket: " + String(event.payload) + ", closing with " + int(event.code));
      closePayload_ = websocket::closePayload(event.code);
      inputEnded_ = true;
      return;
  }
}

// ---- Sending ----

void WebSocketTransport::queueControl(Opcode opcode, std::string_view payload) {
  std::lock_guard guard(outLock_);
  if (pongsWaiting_ > kMaxWaitingPongs) return;
  const std::string frame = websocket::serverFrame(opcode, payload);
  waiting_ += frame;
  pongsWaiting_ += frame.size();
  flushWaiting();
}

bool WebSocketTransport::flushWaiting() {
  while (waitingAt_ < waiting_.size()) {
    const ssize_t n = ::send(fd_, waiting_.data() + waitingAt_, waiting_.size() - waitingAt_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EAGAIN;
      return false;
    }
    waitingAt_ += static_cast<std::size_t>(n);
  }
  waiting_.clear();
  waitingAt_ = 0;
  pongsWaiting_ = 0;
  return true;
}

ssize_t WebSocketTransport::send(const iovec* pieces, const PieceKind* kinds, int count) {
  std::lock_guard guard(outLock_);
  if (!flushWaiting()) return -1;
  // The frame that went out in part has now gone whole: the caller's bytes it stands for
  // are sent.
  if (owed_ > 0) return static_cast<ssize_t>(std::exchange(owed_, 0));

  // Each line a text frame, each piece of data a binary frame: a header piece and a
  // payload piece each, sent together.
  struct Frame {
    std::size_t firstPiece;  // in iov
    std::size_t framed;      // header and payload
    std::size_t stands;      // bytes of the caller's pieces it stands for
  };
  std::vector<iovec> iov;
  std::vector<Frame> frames;
  std::vector<std::array<char, websocket::kMaxHeaderLength>> headers(kFramesPerSend);
  std::deque<std::string> repaired;
  iov.reserve(2 * kFramesPerSend);
  frames.reserve(kFramesPerSend);
  auto addFrame = [&](Opcode opcode, const char* payload, std::size_t size, std::size_t stands) {
    auto& header = headers[frames.size()];
    const std::size_t length = websocket::serverFrameHeader(opcode, size, header);
    frames.push_back({iov.size(), length + size, stands});
    iov.push_back({header.data(), length});
    if (size > 0) iov.push_back({const_cast<char*>(payload), size});
  };
  for (int i = 0; i < count && frames.size() < kFramesPerSend; ++i) {
    const char* bytes = static_cast<const char*>(pieces[i].iov_base);
    const std::size_t size = pieces[i].iov_len;
    if (kinds[i] == PieceKind::kData) {
      addFrame(Opcode::kBinary, bytes, size, size);
      continue;
    }
    std::size_t at = 0;
    while (at < size && frames.size() < kFramesPerSend) {
      const void* feed = std::memchr(bytes + at, '\n', size - at);
      const std::size_t end = feed != nullptr ? static_cast<const char*>(feed) - bytes : size;
      std::string_view line(bytes + at, end - at);
      const std::size_t stands = end - at + (feed != nullptr ? 1 : 0);
      if (!utf8::isValid(line)) {
        repaired.push_back(utf8::repaired(line));
        line = repaired.back();
      }
      addFrame(Opcode::kText, line.data(), line.size(), stands);
      at += stands;
    }
  }

  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = iov.size();
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;

  std::size_t left = static_cast<std::size_t>(n);
  std::size_t sent = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const Frame& frame = frames[f];
    if (left >= frame.framed) {
      left -= frame.framed;
      sent += frame.stands;
      continue;
    }
    if (left > 0) {
      // The rest of this frame must go before anything else: it waits here, and the
      // caller learns of its bytes once it has gone.
      const std::size_t last = f + 1 < frames.size() ? frames[f + 1].firstPiece : iov.size();
      for (std::size_t p = frame.firstPiece; p < last; ++p) {
        const std::size_t skip = std::min(left, iov[p].iov_len);
        left -= skip;
        waiting_.append(static_cast<const char*>(iov[p].iov_base) + skip, iov[p].iov_len - skip);
      }
      owed_ = frame.stands;
      flushWaiting();
    }
    break;
  }
  if (sent > 0) return static_cast<ssize_t>(sent);
  errno = EAGAIN;
  return -1;
}

bool WebSocketTransport::waitWritable(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLOUT, 0};
    const int rc = ::poll(&p, 1, msUntil(deadline));
    if (rc < 0 && errno == EINTR) continue;
    // An error of the wait lets the send find out what is wrong.
    return rc != 0;
  }
}

}  // namespace diduvuvir
