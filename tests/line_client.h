// LineClient: a command-protocol client for tests. It reads every reply line and checks
// the framing: each line ends with exactly one line feed and carries no other control
// character, and each command gets exactly one OK or ERR line.
#pragma once

#include <string>
#include <vector>

namespace diduvuvir::testing {

class LineClient {
 public:
  // Connects to 127.0.0.1:port, from `from` when given (another loopback address such
  // as "127.0.0.2": the server then sees a peer other than 127.0.0.1); throws
  // std::runtime_error when that fails.
  explicit LineClient(int port, const char* from = nullptr);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Sends `text` + "\n" (or the bytes as they are with sendRaw).
  void send(const std::string& text);
  void sendRaw(const std::string& bytes);

  // The next line without its line feed; throws on time-out, end of input or a framing
  // fault. `timeoutMs` bounds the wait for the whole line.
  std::string readLine(int timeoutMs = 20000);

  // The next `count` raw bytes (the data that follows a sector line of an image);
  // throws on time-out or end of input.
  std::string readBytes(std::size_t count, int timeoutMs = 20000);
  // True when the server closed the connection (after reading anything still sent).
  bool closedByServer(int timeoutMs = 20000);

  // Everything the server sends until it closes the connection, unchecked (HTTP).
  std::string readUntilClosed(int timeoutMs = 20000);

  // Reads lines up to and including the first "OK" or "ERR" line and returns them all.
  std::vector<std::string> readReply(int timeoutMs = 20000);

  // Sends a command and returns its reply lines (the OK or ERR line last).
  std::vector<std::string> command(const std::string& text, int timeoutMs = 20000);

  // "ZODI" and the greeting; returns the greeting lines (the OK or ERR line last).
  std::vector<std::string> greet(int timeoutMs = 20000);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// A port the daemon can bind now, outside the range of the system's ephemeral ports.
int freePort();

}  // namespace diduvuvir::testing
