// HTTPServer: answers the one HTTP request of a connection. A request whose method is
// "ZODI" is no HTTP request at all: it hands the connection to the command protocol.
#pragma once

#include "web/http_io.h"

namespace diduvuvir {

class Socket;
class Status;
struct Services;

class HTTPServer {
 public:
  // Serves `socket` with the shared objects of `services` and the status history
  // `status` that the status pages show; all three must outlive the server. `budget`
  // bounds the request header in time and size (tests use short ones).
  HTTPServer(Socket& socket, const Services& services, Status& status, RequestBudget budget = {})
      : socket_(socket), services_(services), status_(status), budget_(budget) {}

  // Reads the request and answers it; returns when the answer is sent (or the command
  // dialogue has ended). A request that cannot be parsed gets no answer. A header that
  // is not complete within the budget's time or grows beyond its size ends the request
  // at once with Exception RequestBudget::kTimeOut or kTooLong, and no answer; so does
  // a "ZODI" line that does not end within the budget (the command dialogue that
  // follows has no such bound).
  void run();

 private:
  Socket& socket_;
  const Services& services_;
  [[maybe_unused]] Status& status_;
  RequestBudget budget_;
};

}  // namespace diduvuvir
