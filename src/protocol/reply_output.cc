/*
 * Turns the stored bytes and the caller's pieces into one iovec list and pushes it through the
 * transport until it has all gone out or the output fails. Flushes and data sends meet in
 * sendStoredAnd, which builds the list; sendAll then loops over partial sends, interruptions and
 * waits. Only sendAll moves state_ away from kOpen and nothing moves it back, so append and
 * sendStoredAnd test it first.
 */
#include "protocol/reply_output.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace diduvuvir {

ssize_t ReplyOutput::SocketTransport::send(const iovec* pieces, const PieceKind*, int count) {
  if (socket_) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<std::size_t>(count);
    // Never block inside the send (waitWritable bounds the wait) and never raise
    // SIGPIPE: a client that went away is an EPIPE like any other failure.
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != ENOTSOCK) return n;
    // Remembered, so later sends go straight to writev; this call falls through and writes the
    // same pieces, of which sendmsg took nothing.
    socket_ = false;
  }
  return ::writev(fd_, pieces, count);
}

bool ReplyOutput::SocketTransport::waitWritable(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLOUT, 0};
    // The clamp matters after an interrupted wait: a negative time-out would make poll wait
    // without end, while 0 just checks once.
    const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    // An error of the wait lets the send find out what is wrong.
    return rc != 0;
  }
}

ReplyOutput::ReplyOutput(std::unique_ptr<Transport> transport,
                         std::chrono::milliseconds sendTimeout)
    : transport_(std::move(transport)), sendTimeout_(sendTimeout) {}

void ReplyOutput::append(std::string_view bytes) {
  if (state_ != State::kOpen) return;
  pending_.append(bytes);
  if (pending_.size() > kMaxPending) flush();
}

ReplyOutput::State ReplyOutput::flush() { return sendStoredAnd({}, nullptr); }

ReplyOutput::State ReplyOutput::sendWithData(std::span<const iovec> data) {
  return sendStoredAnd(data, nullptr);
}

ReplyOutput::State ReplyOutput::sendWithData(std::span<const iovec> data,
                                             std::span<const PieceKind> kinds) {
  return sendStoredAnd(data, kinds.data());
}

ReplyOutput::State ReplyOutput::sendStoredAnd(std::span<const iovec> data, const PieceKind* kinds) {
  if (state_ != State::kOpen) {
    pending_.clear();
    return state_;
  }
  std::vector<iovec> pieces;
  std::vector<PieceKind> pieceKinds;
  pieces.reserve(data.size() + 1);
  pieceKinds.reserve(data.size() + 1);
  if (!pending_.empty()) {
    // This piece points into pending_, which must therefore stay unchanged until sendAll returns.
    pieces.push_back({pending_.data(), pending_.size()});
    pieceKinds.push_back(PieceKind::kLines);
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    // A batch of only empty pieces would send 0 bytes, which sendAll takes for a peer that is
    // gone.
    if (data[i].iov_len == 0) continue;
    pieces.push_back(data[i]);
    pieceKinds.push_back(kinds != nullptr ? kinds[i] : PieceKind::kData);
  }
  const State state = sendAll(pieces.data(), pieceKinds.data(), pieces.size());
  pending_.clear();
  return state;
}

ReplyOutput::State ReplyOutput::sendAll(iovec* pieces, const PieceKind* kinds, std::size_t count) {
  using Clock = std::chrono::steady_clock;
  std::size_t first = 0;
  // The time-out counts from the last byte the peer took.
  Clock::time_point deadline = Clock::now() + sendTimeout_;
  while (first < count) {
    // One call accepts at most IOV_MAX pieces; the loop sends the rest in later batches.
    const int batch = static_cast<int>(std::min<std::size_t>(count - first, IOV_MAX));
    const ssize_t n = transport_->send(pieces + first, kinds + first, batch);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) return state_ = State::kGone;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The remainder is cut to whole milliseconds, so less than 1 ms left already counts as
      // stalled.
      if (left.count() <= 0 || !transport_->waitWritable(left)) return state_ = State::kStalled;
      continue;
    }
    if (n == 0) return state_ = State::kGone;
    deadline = Clock::now() + sendTimeout_;
    // Skips what went out, and the sent part of a piece that went out in part.
    auto sent = static_cast<std::size_t>(n);
    while (first < count && sent >= pieces[first].iov_len) sent -= pieces[first++].iov_len;
    // With pieces of 11 and 13 bytes and 15 sent, the first is skipped, sent drops to 4, and the
    // second resumes at offset 4 with 9 bytes left.
    if (sent > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + sent;
      pieces[first].iov_len -= sent;
    }
  }
  return State::kOpen;
}

}  // namespace diduvuvir
