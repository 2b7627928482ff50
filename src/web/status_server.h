// StatusServer: the thread on the second port (statusPortNo) that sends every request
// to the root of the main web server with a redirect.
//
// Every connection gets one answer: 301 to "http://" + host + ":" + portNo, where host
// is the request's Host name and portNo the item portNo (the main port). A Host that is
// missing or does not look like a host name (letters, digits, '.', '-' and '_' only) is
// replaced by the local address the client connected to, so a forged Host cannot bend
// the Location line into something else than a host. No access log line is written;
// the debug lines of the category "StatusServer" tell "started",
// "Status-Request <n> accepted" and "Status-Request <n> terminated", and a request that
// fails (a header that does not parse, is too long or too slow, a missing portNo)
// "Exception: <message>"; its connection is closed without an answer.
//
// One thread serves the port, but it never waits on one client: it keeps up to
// kMaxPending connections at once, reads from whichever has sent something, and answers
// each as soon as its header is complete. A connection whose header is not complete
// within the budget's time, or grows beyond its size, is closed; when kMaxPending
// connections are pending, the oldest is closed for the newest. So clients that send
// nothing, or a byte at a time, or thousands of connections, cannot keep the port
// from answering others for longer than the budget's time.
#pragma once

#include <memory>

#include "base/thread.h"
#include "web/http_io.h"

namespace diduvuvir {

class Config;
class ServerSocket;

class StatusServer : public Thread {
 public:
  // Connections whose request header is still coming in, at most.
  static constexpr int kMaxPending = 256;
  // Connections taken from the system's queue in one round, at most, so that reading
  // the pending ones is not starved by a flood.
  static constexpr int kAcceptsPerRound = 64;

  // Serves `socket`, which is listening already (opened while the process could still
  // bind a privileged port). `config` must outlive the thread; portNo is read for each
  // answer.
  StatusServer(std::unique_ptr<ServerSocket> socket, const Config& config,
               RequestBudget budget = {});
  ~StatusServer() override;

  // Serves the port until the process ends; returns only when polling the port fails
  // (written to the log).
  void run() override;

 private:
  std::unique_ptr<ServerSocket> socket_;
  const Config& config_;
  RequestBudget budget_;
};

// Starts a StatusServer on `socket` for the life of the process. Returns false (after
// writing why to the log) when the thread cannot be started.
bool startStatusServer(std::unique_ptr<ServerSocket> socket, const Config& config,
                       RequestBudget budget = {});

}  // namespace diduvuvir
