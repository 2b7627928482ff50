// HTTPServer: answers the one HTTP request of a connection. A request whose method is
// "ZODI" is no HTTP request at all: it hands the connection to the command protocol.
#pragma once

namespace diduvuvir {

class Socket;
class Status;
struct Services;

class HTTPServer {
 public:
  // Serves `socket` with the shared objects of `services` and the status history
  // `status` that the status pages show; all three must outlive the server.
  HTTPServer(Socket& socket, const Services& services, Status& status)
      : socket_(socket), services_(services), status_(status) {}

  // Reads the request and answers it; returns when the answer is sent (or the command
  // dialogue has ended). A request that cannot be parsed gets no answer.
  void run();

 private:
  Socket& socket_;
  const Services& services_;
  [[maybe_unused]] Status& status_;
};

}  // namespace diduvuvir
