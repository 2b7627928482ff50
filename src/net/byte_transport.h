// ByteTransport: what carries the bytes of one command connection, in both directions.
//
// The command connection (CommandConnection) reads its command lines and the raw bytes of
// uploads through read() and readable(), and sends its reply lines and the raw bytes of
// images through send() and waitWritable(); nothing above it knows what carries them. The
// daemon's transports are a TCP socket (SocketTransport) and a WebSocket over one
// (WebSocketTransport). A message-based transport (one text message a line, binary
// messages the raw bytes) delivers each line with its line feed, so that the command
// stream looks the same to the reader; for its sends every piece is marked as lines or
// as raw data (PieceKind), which a byte stream ignores.
//
// Reads: at most one thread reads at a time (the connection's own). Sends: the
// connection serialises them under its send lock. The transport does not end the
// connection: whoever made it (the connection's Socket) shuts it down and closes it after
// the command connection is gone.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>

#include "base/string_class.h"

namespace diduvuvir {

// What a piece of output holds: whole reply lines, each ending in its line feed, or raw
// data (the sectors of an image).
enum class PieceKind : unsigned char { kLines, kData };

class ByteTransport {
 public:
  virtual ~ByteTransport() = default;

  // Up to `size` bytes into `data`: what the transport holds already, else what arrives
  // next, waiting until something does. Returns the count; 0 only at the end of the
  // stream or on a read error (the two look the same to every reader). A read
  // interrupted by a signal is repeated. REQUIRES: size > 0.
  virtual std::size_t read(char* data, std::size_t size) = 0;
  // True at once when bytes are held; otherwise waits up to `ms` milliseconds (0: just
  // looks) for bytes to arrive. The end of the stream and an error of the wait count as
  // readable: the read then reports them.
  virtual bool readable(int ms) = 0;
  // Bytes received and held above the connection: a read of at most that many does not
  // wait.
  virtual std::size_t held() const = 0;
  // True when the held bytes contain a line feed: a whole line can be read without
  // waiting.
  virtual bool holdsLine() const = 0;

  // Sends what it can of `pieces` (`kinds[i]` telling what pieces[i] holds) without
  // blocking. Returns the count of bytes of the pieces sent, or -1 with errno set (EAGAIN
  // or EWOULDBLOCK when nothing can go now, EINTR when a signal came first, anything else
  // when the peer is gone). A piece of lines sent in part was cut at a line's end by a
  // message-based transport; the caller passes the rest again, unchanged, next time.
  virtual ssize_t send(const iovec* pieces, const PieceKind* kinds, int count) = 0;
  // Waits up to `timeout` until a send can make progress (or would fail at once); false
  // only when the whole time passed without that.
  virtual bool waitWritable(std::chrono::milliseconds timeout) = 0;

  // The peer's numeric address as the logs and the local-link rule name it; "unknown"
  // when the transport cannot tell.
  virtual String peerName() const = 0;
};

}  // namespace diduvuvir
