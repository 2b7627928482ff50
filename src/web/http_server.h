// HTTPServer: answers the one HTTP request of a connection. A request whose method is
// "ZODI" is no HTTP request at all: it hands the connection to the command protocol.
#pragma once

namespace diduvuvir {

class Socket;

class HTTPServer {
 public:
  explicit HTTPServer(Socket& socket) : socket_(socket) {}

  // Reads the request and answers it; returns when the answer is sent (or the command
  // dialogue has ended). A request that cannot be parsed gets no answer.
  void run();

 private:
  Socket& socket_;
};

}  // namespace diduvuvir
