// LineClient: a command-protocol client for tests. It reads every reply line and checks
// the framing: each line ends with exactly one line feed and carries no other control
// character, and each command gets exactly one OK or ERR line.
//
// Over a WebSocket (overWebSocket) the same client sends each command as a masked text
// frame and the bytes after it as binary frames, and reads each reply line from a text
// frame and raw data from binary frames, checking RFC 6455's framing of a server: whole
// unmasked frames without reserved bits, the accept key of the handshake, nothing after
// the close. Its frames are its own work, not the server's code.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace diduvuvir::testing {

// What carries a client's command connection: lines on the bare connection after
// "ZODI", or WebSocket messages after the handshake.
enum class Framing { kLines, kWebSocket };

// How a client opens a command connection over a WebSocket.
struct WebSocketOpening {
  // The Origin header; none when empty (a client that is no browser).
  std::string origin;
  // The Host header; "127.0.0.1:" + port when empty.
  std::string host;
};

class LineClient {
 public:
  // Connects to 127.0.0.1:port and makes the connection a WebSocket with the handshake
  // of GET /command. Throws std::runtime_error, with the server's status line, when it
  // does not answer 101 with the right accept key.
  static std::unique_ptr<LineClient> overWebSocket(int port, const WebSocketOpening& opening = {});

  // Connects to 127.0.0.1:port, from `from` when given (another loopback address such
  // as "127.0.0.2": the server then sees a peer other than 127.0.0.1); throws
  // std::runtime_error when that fails.
  explicit LineClient(int port, const char* from = nullptr);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Sends the command line `text`: `text` + "\n", or one text frame over a WebSocket.
  void send(const std::string& text);
  // Sends the bytes as they are, also over a WebSocket (a test's own frames).
  void sendRaw(const std::string& bytes);
  // Sends the command line `text` directly followed by `bytes` (an upload's data): over
  // a WebSocket those go as binary frames of many sizes, some fragmented.
  void sendWithData(const std::string& text, const std::string& bytes);

  // The next line without its line feed; throws on time-out, end of input or a framing
  // fault. `timeoutMs` bounds the wait for the whole line.
  std::string readLine(int timeoutMs = 20000);

  // The next `count` raw bytes (the data that follows a sector line of an image);
  // throws on time-out or end of input.
  std::string readBytes(std::size_t count, int timeoutMs = 20000);
  // True when the server closed the connection (after reading anything still sent);
  // over a WebSocket, when its close frame came and then the end of the connection.
  bool closedByServer(int timeoutMs = 20000);
  // A frame as this client sends it over a WebSocket: masked, `opcode` and `fin` as
  // given (for a test's own frames, sent with sendRaw).
  std::string frame(int opcode, const std::string& payload, bool fin = true);
  // Over a WebSocket: sends a close with `code`, or without a code when it is 0.
  void sendClose(int code);
  // Over a WebSocket: the code of the server's close frame (1005 for one without a
  // code), once closedByServer saw it; 0 before.
  int closeCode() const { return closeCode_; }
  bool isWebSocket() const { return webSocket_; }
  // Over a WebSocket: the pongs received so far (passed over by the reads).
  int pongs() const { return pongs_; }

  // Everything the server sends until it closes the connection, unchecked (HTTP).
  std::string readUntilClosed(int timeoutMs = 20000);

  // Reads lines up to and including the first "OK" or "ERR" line and returns them all.
  std::vector<std::string> readReply(int timeoutMs = 20000);

  // Sends a command and returns its reply lines (the OK or ERR line last).
  std::vector<std::string> command(const std::string& text, int timeoutMs = 20000);

  // "ZODI" (not over a WebSocket, whose handshake stands for it) and the greeting;
  // returns the greeting lines (the OK or ERR line last).
  std::vector<std::string> greet(int timeoutMs = 20000);

  int fd() const { return fd_; }

 private:
  struct Frame {
    int opcode;
    std::string payload;
  };
  // The next whole frame of the server; throws on time-out, end of input or a frame no
  // server may send.
  Frame readFrame(int timeoutMs);
  // Reads more from the connection into buffer_; false at the end of input.
  bool receive(int timeoutMs);

  int fd_ = -1;
  std::string buffer_;
  bool webSocket_ = false;
  std::string data_;  // binary payload read and not yet taken (WebSocket)
  int closeCode_ = 0;
  int pongs_ = 0;
  unsigned maskSeed_ = 1;
};

// A port the daemon can bind now, outside the range of the system's ephemeral ports.
int freePort();

}  // namespace diduvuvir::testing
