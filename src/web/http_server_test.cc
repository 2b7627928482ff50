// HTTPServer over a real connection (a socket pair): what one request may cost before
// its header is complete.
#include "web/http_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/exception.h"
#include "base/unique_handle.h"
#include "net/input_stream.h"
#include "net/socket.h"
#include "services/test_services.h"
#include "web/status.h"

namespace diduvuvir {
namespace {

using namespace std::chrono_literals;

// The server's end in a Socket, the client's as a bare descriptor.
class Connection {
 public:
  Connection() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    server = std::make_unique<Socket>(fds[0]);
    server->setDrainTimes(0ms, 0ms);
    client.reset(fds[1]);
  }

  // Runs the server on the connection; the message of what it threw, "" when it returned.
  std::string serve(RequestBudget budget) {
    // No request here is meant to reach the command dialogue: it would end at once.
    const CommandHandoff noDialogue = [](int, InputStream&, CommandFraming) {};
    try {
      HTTPServer(*server, bundle.services, status, noDialogue, budget).run();
    } catch (const Exception& e) {
      return e.message.c_str();
    }
    return "";
  }

  // Sends all of `bytes`; false once the server's end is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // What the server sent until it closed its end.
  std::string received() {
    server.reset();
    std::string all;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(client.get(), chunk, sizeof chunk, 0)) > 0;) {
      all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
  }

  std::unique_ptr<Socket> server;
  UniqueFd client;
  testing_util::TestServices bundle;
  Status status{bundle.config};
};

// A GET request of exactly `size` bytes, its header filled with X-Filler lines.
std::string requestOfSize(std::size_t size) {
  const std::string start = "GET /index.html HTTP/1.0\r\n";
  const std::string end = "\r\n";
  std::string text = start;
  std::size_t left = size - start.size() - end.size();
  while (left > 0) {
    const std::string name = "X-Filler: ";
    // Lines of about 100 bytes; the last one takes what is left (at least a name, one
    // letter and the line end).
    std::size_t line = left >= 200 ? 100 : left;
    text += name + std::string(line - name.size() - 2, 'a') + "\r\n";
    left -= line;
  }
  return text + end;
}

TEST(HTTPServerBudget, HeaderUpToTheSizeIsAnsweredOneByteMoreIsRefused) {
  const std::size_t limit = RequestBudget::kDefaultHeaderBytes;
  struct Case {
    std::size_t size;
    bool answered;
  };
  for (const Case& c : {Case{limit, true}, Case{limit + 1, false}}) {
    SCOPED_TRACE(c.size);
    Connection connection;
    const std::string request = requestOfSize(c.size);
    ASSERT_EQ(request.size(), c.size);
    // The server stops reading a header that is too long; the rest of the send fails
    // once its end is closed.
    std::thread client([&] { connection.send(request); });
    const std::string thrown = connection.serve({});
    const std::string answer = connection.received();
    client.join();
    if (c.answered) {
      EXPECT_EQ(thrown, "");
      EXPECT_EQ(answer.rfind("HTTP/1.0 ", 0), 0u) << answer;
    } else {
      EXPECT_EQ(thrown, RequestBudget::kTooLong);
      EXPECT_EQ(answer, "");
    }
  }
}

TEST(HTTPServerBudget, ClientSendingAByteAtATimeIsCutOff) {
  // An HTTP header, and the line of the method word that switches to the command
  // protocol, each kept open by one more byte every 10 ms.
  for (const char* start : {"GET / HTTP/1.0\r\nX-Slow: ", "ZODI "}) {
    SCOPED_TRACE(start);
    Connection connection;
    std::atomic<bool> stop{false};
    std::thread client([&] {
      if (!connection.send(start)) return;
      // Long enough to complete the request well after the budget: a server without
      // one answers it and the test fails instead of hanging.
      for (int i = 0; i < 500 && !stop; ++i) {
        if (!connection.send("a")) return;
        std::this_thread::sleep_for(10ms);
      }
      connection.send("\r\n\r\n");
    });
    RequestBudget budget;
    budget.time = 200ms;
    EXPECT_EQ(connection.serve(budget), RequestBudget::kTimeOut);
    stop = true;
    client.join();
    EXPECT_EQ(connection.received(), "");
  }
}

}  // namespace
}  // namespace diduvuvir
