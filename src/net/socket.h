// Socket: one accepted TCP connection.
//
// The Socket owns the descriptor and the buffered InputStream over it. Whoever reads the
// connection (the HTTP reader, the command loop) reads through getInputStream(), so that
// bytes one reader buffered are still there for the next. Other objects (PrintWriter,
// the command handler) may use the descriptor but never close it: only the destructor
// does, after ending the connection gracefully.
#pragma once

#include <chrono>

#include "base/string_class.h"
#include "base/unique_handle.h"
#include "net/input_stream.h"

namespace diduvuvir {

// The dotted address of the IPv4 peer of the connected socket `fd`, which the command
// connection's logs and its local-link rule use; the line "peerName <address> port = N"
// is logged at level 2. "unknown" for any other peer, or when the system cannot tell.
String ipv4PeerName(int fd);

class Socket {
 public:
  static constexpr int kInputBufferSize = 4096;
  // The destructor's drain: each wait for more input from the peer, and the whole drain.
  // The bound on the whole drain keeps a peer that never stops sending from holding the
  // connection's thread for ever.
  static constexpr std::chrono::milliseconds kDrainWait{10000};
  static constexpr std::chrono::milliseconds kDrainLimit{30000};

  // Takes ownership of `fd`, a connected stream socket.
  explicit Socket(int fd);
  // Ends the connection: shuts down the sending direction, so the peer sees the end of
  // everything sent; then reads and drops whatever the peer still sends until it closes
  // its side, a wait for input lasts longer than the drain wait, or the drain limit is
  // reached; then closes. Closing with unread input would make the system reset the
  // connection and the peer could lose the end of the answer.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  InputStream& getInputStream() { return inputStream_; }
  int getFd() const { return fd_.get(); }

  // The peer's numeric address (at most 255 characters). When the system cannot tell,
  // the text found last is returned: "unknown" at first.
  String getPeerName();

  // Replaces the drain times of the destructor (tests use short ones).
  void setDrainTimes(std::chrono::milliseconds wait, std::chrono::milliseconds limit) {
    drainWait_ = wait;
    drainLimit_ = limit;
  }

 private:
  void drain();

  UniqueFd fd_;
  InputStream inputStream_;
  String peerName_{"unknown"};
  bool peerKnown_ = false;
  std::chrono::milliseconds drainWait_ = kDrainWait;
  std::chrono::milliseconds drainLimit_ = kDrainLimit;
};

}  // namespace diduvuvir
