// ReplyOutput: the sending side of a command connection. Reply lines are gathered and go
// out together, in as few sends as the socket takes, and a client that stops reading
// can hold a send for a bounded time only.
//
// append() only stores; flush() sends what is stored; sendWithData() sends what is
// stored followed by the caller's pieces (the sectors of an image, and the lines between
// them), so the order on the wire is always the order of the calls. Every piece goes to
// the transport marked as lines or as raw data (PieceKind): what is appended is lines. Every send
// waits for the peer to take data for at most the send time-out without progress: then the output
// is kStalled ("client does not read"). A send error (the peer reset or closed the connection)
// makes it kGone. A failed output stays failed: later appends are dropped and later sends report
// the failure at once, so the owner never waits on that client again.
//
// Not safe for use by two threads at once: the owner serialises its calls.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/byte_transport.h"

namespace diduvuvir {

class ReplyOutput {
 public:
  // Stored bytes beyond this are sent at once: a command with a long answer keeps the
  // store small.
  static constexpr std::size_t kMaxPending = 64 * 1024;

  enum class State {
    kOpen,     // everything so far went out (or waits in the store)
    kGone,     // a send failed: the peer closed or reset the connection
    kStalled,  // the peer took nothing for the send time-out
  };

  // What the output sends through: a connected socket (SocketTransport) in the daemon,
  // a recording fake in tests.
  class Transport {
   public:
    virtual ~Transport() = default;
    // Sends what it can of `pieces`, each of the kind `kinds` gives, without blocking.
    // Returns the count of bytes sent, or -1 with errno set (EAGAIN or EWOULDBLOCK when
    // nothing can go now, EINTR when a signal came first). As ByteTransport::send.
    virtual ssize_t send(const iovec* pieces, const PieceKind* kinds, int count) = 0;
    // Waits up to `timeout` until a send can make progress (or would fail at once);
    // false only when the whole time passed without that.
    virtual bool waitWritable(std::chrono::milliseconds timeout) = 0;
  };

  // Sends to descriptor `fd` (not owned): sendmsg without blocking and without SIGPIPE
  // on a socket, writev on anything else (a pipe in tests).
  class SocketTransport : public Transport {
   public:
    explicit SocketTransport(int fd) : fd_(fd) {}
    ssize_t send(const iovec* pieces, const PieceKind* kinds, int count) override;
    bool waitWritable(std::chrono::milliseconds timeout) override;

   private:
    int fd_;
    bool socket_ = true;
  };

  ReplyOutput(std::unique_ptr<Transport> transport, std::chrono::milliseconds sendTimeout);
  ReplyOutput(const ReplyOutput&) = delete;
  ReplyOutput& operator=(const ReplyOutput&) = delete;

  // Stores `bytes` for the next send; sends at once when the store grows past
  // kMaxPending. Dropped once the output has failed.
  void append(std::string_view bytes);
  // Sends everything stored. Returns the state afterwards.
  State flush();
  // Sends everything stored, then `data`, all of it raw data. Returns the state
  // afterwards; when it is not kOpen a leading part may have gone out.
  State sendWithData(std::span<const iovec> data);
  // The same with pieces of either kind: `kinds[i]` says what pieces[i] holds.
  // REQUIRES: kinds.size() == pieces.size().
  State sendWithData(std::span<const iovec> pieces, std::span<const PieceKind> kinds);

  bool hasPending() const { return !pending_.empty(); }
  State state() const { return state_; }

 private:
  // Sends what is stored, then `data` of the kinds `kinds` says (null: all raw data).
  State sendStoredAnd(std::span<const iovec> data, const PieceKind* kinds);
  // Sends all of `pieces` (changed in place), waiting as the time-out allows.
  State sendAll(iovec* pieces, const PieceKind* kinds, std::size_t count);

  std::unique_ptr<Transport> transport_;
  std::chrono::milliseconds sendTimeout_;
  std::string pending_;
  State state_ = State::kOpen;
};

}  // namespace diduvuvir
