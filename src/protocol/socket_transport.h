// SocketTransport: the ByteTransport of a command connection over a TCP socket.
//
// Reads come from the connection's InputStream when one is given, so that what an
// earlier reader (the HTTP request reader) buffered is not lost, or else straight from
// the descriptor. Sends go out with sendmsg, never blocking and never raising SIGPIPE
// (writev on a descriptor that is no socket, a pipe in tests). The descriptor and the
// stream stay their owner's (the connection's Socket), which must outlive the transport.
#pragma once

#include "net/byte_transport.h"
#include "protocol/reply_output.h"

namespace diduvuvir {

class InputStream;

class SocketTransport : public ByteTransport {
 public:
  // Over `fd` (not owned), reading through `input` when given: it must read `fd`.
  // Switches keep-alive on.
  SocketTransport(int fd, InputStream* input);

  std::size_t read(char* data, std::size_t size) override;
  bool readable(int ms) override;
  std::size_t held() const override;
  bool holdsLine() const override;
  ssize_t send(const iovec* pieces, const PieceKind* kinds, int count) override;
  bool waitWritable(std::chrono::milliseconds timeout) override;
  // Looked up at the first call (and logged at level 2 when it is an IPv4 address), so
  // that the line follows the connection's first log line. Connection thread only.
  String peerName() const override;

 private:
  int fd_;
  InputStream* input_;
  ReplyOutput::SocketTransport sender_;
  mutable bool peerLookedUp_ = false;
  mutable String peerName_{"unknown"};
};

}  // namespace diduvuvir
