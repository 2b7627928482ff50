// A command connection to the server: the method word and the greeting, then one command
// at a time with every line of its reply read, up to its one OK or ERR.
//
// The connection owns its Transport. It does not interpret the lines between a command
// and its final line; a caller that cares passes a LineHandler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/reply_line.h"
#include "client/transport.h"

namespace diduvuvir::client {

// The protocol level this client speaks: arguments are %-escaped, names are UTF-8.
constexpr int kProtocol = 4;

// The final line of a command: OK or ERR with its text, and the lines before it.
struct Reply {
  bool ok = false;
  std::string text;
  std::vector<ReplyLine> lines;
};

// The server answered ERR where the client needs OK; the message is the server's text.
class ServerError : public std::runtime_error {
 public:
  ServerError(const std::string& command, const std::string& message)
      : std::runtime_error(message), command(command) {}
  std::string command;
};

// What the greeting told: the server's name line and its capability hints.
struct Greeting {
  std::string banner;
  std::vector<std::string> hints;
  std::vector<std::string> info;
  bool hasHint(std::string_view word) const;
};

class Connection {
 public:
  using LineHandler = std::function<void(const ReplyLine&)>;

  explicit Connection(std::unique_ptr<Transport> transport);

  // Sends "ZODI" and reads the greeting; a refused admission throws ServerError, a lost
  // connection ConnectionLost.
  Greeting greet(int timeoutMs = 30000);

  // Sends `line` and reads its reply; every line before the final one goes to
  // `onLine` first. `timeoutMs` bounds the wait for each line (-1: none); a time-out
  // throws ConnectionLost, since the reply is still owed and the stream is out of step.
  Reply command(const std::string& line, const LineHandler& onLine = {}, int timeoutMs = 120000);
  // Reads the reply owed for a line already sent (with its data): up to the OK or ERR.
  Reply readReply(const LineHandler& onLine = {}, int timeoutMs = 120000);
  // As command(), but an ERR reply throws ServerError.
  Reply require(const std::string& line, const LineHandler& onLine = {}, int timeoutMs = 120000);

  // The low-level parts for conversations that interleave their own data or answers.
  void sendLine(std::string_view line);
  void sendBytes(std::string_view bytes);
  // The next line without its line feed, or nothing when `timeoutMs` ran out first.
  std::optional<std::string> readLine(int timeoutMs);
  // Exactly `count` raw bytes (an image sector after its code line).
  std::string readBytes(std::size_t count, int timeoutMs = 120000);

  std::string peer() const { return transport_->peer(); }

 private:
  std::unique_ptr<Transport> transport_;
  std::string buffer_;
};

}  // namespace diduvuvir::client
