// WebSocketTransport: the ByteTransport of a command connection that a client opened with
// a WebSocket handshake (RFC 6455) on the main port.
//
// Reading: each text message of the client is one command line; it is delivered with a
// line feed appended, so the command input reads the same lines as over TCP. Binary
// messages are the bytes that follow a command (the data of "putFile", "putTrack", ...),
// delivered in order however the client split them. A text message must be UTF-8 and
// may not hold a line feed (it is one line): the raw bytes 128 to 255 that lines below
// protocol 4 may carry over TCP (names in another encoding) cannot come in a text frame;
// such a client names them with protocol 4's '%' escapes. An upload's bytes can be
// anything, as binary frames. Pings are answered with a pong carrying their payload, pongs ignored.
// The client's close ends the stream, and so does a fault of the client (1002, 1003 for a
// line feed in a text message, 1007, 1009: see web_socket_frames.h); the lines it sent
// completely before either are still read.
//
// Sending: each reply line is one text frame (without its line feed), each piece of raw
// data (a sector after its "701" line) one binary frame. A line that is not UTF-8 (a
// name or a tool's output in another encoding) has each stray byte replaced by U+FFFD:
// a text frame may carry nothing else. A frame the socket took in part is finished
// before any other frame starts; pongs go between whole frames. The close goes last, from
// the destructor, when the dialogue has ended and its last replies have gone: the echo
// of the client's close (with its code, or none), the code of the client's fault, or
// else 1000. So every line the client sent before its close, or before a fault, gets its
// reply, and a client always learns that the dialogue ended.
//
// Threads: the connection's own thread reads; sends come from any thread (the connection
// serialises them); the transport's own lock orders the sends and the control frames the
// reading thread answers with. The descriptor and the stream belong to the connection's
// Socket, which must outlive the transport.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/byte_transport.h"
#include "net/web_socket_frames.h"

namespace diduvuvir {

class InputStream;

class WebSocketTransport : public ByteTransport {
 public:
  // A binary frame from the client is at most this long.
  static constexpr std::size_t kMaxBinaryFrame = std::size_t{1} << 20;

  // Over the connected socket `fd` (not owned), whose bytes come through `input` (what
  // the HTTP reader left there is the start of the frames). `maxLine`: the longest text
  // message (a command line without its line feed) taken. Switches keep-alive on.
  WebSocketTransport(int fd, InputStream& input, std::size_t maxLine);
  ~WebSocketTransport() override;
  WebSocketTransport(const WebSocketTransport&) = delete;
  WebSocketTransport& operator=(const WebSocketTransport&) = delete;

  std::size_t read(char* data, std::size_t size) override;
  bool readable(int ms) override;
  // Also decodes what the socket's stream holds already, without waiting.
  std::size_t held() const override;
  bool holdsLine() const override;
  ssize_t send(const iovec* pieces, const PieceKind* kinds, int count) override;
  bool waitWritable(std::chrono::milliseconds timeout) override;
  String peerName() const override;

 private:
  // Reads once from the connection and decodes what came, waiting up to `ms` (-1: as
  // long as it takes, 0: not at all) for bytes, and answering control frames meanwhile.
  // Returns when something was read, the time is up, or the input has ended.
  void pump(int ms);
  // Decodes only what the socket's stream holds already.
  void decodeBuffered();
  void decode(std::string_view bytes);
  void handle(websocket::Event& event);
  // Queues a pong to go out after the frame in progress; then tries to send.
  void queueControl(websocket::Opcode opcode, std::string_view payload);
  // Sends what waits (the rest of a frame, control frames) without blocking. Returns
  // false with errno set when the socket took nothing and something still waits.
  // REQUIRES: outLock_ held.
  bool flushWaiting();
  bool unreadDecoded() const { return decodedAt_ < decoded_.size(); }

  int fd_;
  InputStream& input_;

  // Reading side: the connection's thread only.
  websocket::FrameDecoder decoder_;
  std::vector<websocket::Event> events_;
  std::string decoded_;  // the command stream as read: lines with line feeds, data
  std::size_t decodedAt_ = 0;
  bool inputEnded_ = false;

  // Sending side, under outLock_.
  std::mutex outLock_;
  // Framed bytes not yet taken by the socket: the rest of a frame, then control frames.
  std::string waiting_;
  std::size_t waitingAt_ = 0;
  // Bytes of the caller's pieces that the frame in waiting_ stands for: reported sent
  // when it has all gone.
  std::size_t owed_ = 0;
  // Bytes of pongs in waiting_ (counted until it is empty).
  std::size_t pongsWaiting_ = 0;
  // What the closing frame carries (set by the reading thread, sent by the destructor).
  std::string closePayload_ = websocket::closePayload(websocket::close_code::kNormal);

  mutable bool peerLookedUp_ = false;
  mutable String peerName_{"unknown"};
};

}  // namespace diduvuvir
