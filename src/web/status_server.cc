#include "web/status_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/unique_handle.h"
#include "config/config.h"
#include "net/server_socket.h"
#include "web/http_request.h"
#include "web/http_response.h"

namespace diduvuvir {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kCategory = "StatusServer";
// How long the listening socket rests after the process ran out of descriptors.
constexpr std::chrono::milliseconds kShortagePause{100};

// One connection whose request header is still coming in.
struct Pending {
  UniqueFd fd;
  int number = 0;
  Clock::time_point deadline;
  std::string header;
};

// The header is complete once the empty line that ends it has arrived.
bool headerComplete(const std::string& bytes) {
  return bytes.find("\r\n\r\n") != std::string::npos || bytes.find("\n\n") != std::string::npos;
}

bool looksLikeHostName(const String& host) {
  if (host.isEmpty() || host.length() > 255) return false;
  return std::all_of(host.view().begin(), host.view().end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// The numeric address of the local end of `fd`: where the client reached us.
String localAddress(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  char text[INET_ADDRSTRLEN] = "localhost";
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.sin_family == AF_INET) {
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  }
  return String(text);
}

// Writes what fits without waiting: an answer this small always fits into a fresh
// connection's send buffer, and a client that does not read it loses it.
void sendWithoutWaiting(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Ends a connection after its answer: the client sees the end of the answer, and input
// it sent beyond the header is dropped first, so that the close does not reset the
// connection and destroy the answer on its way.
void finish(Pending& p) {
  ::shutdown(p.fd.get(), SHUT_WR);
  char scratch[4096];
  while (::recv(p.fd.get(), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  p.fd.reset();
}

}  // namespace

StatusServer::StatusServer(std::unique_ptr<ServerSocket> socket, const Config& config,
                           RequestBudget budget)
    : socket_(std::move(socket)), config_(config), budget_(budget) {}

StatusServer::~StatusServer() = default;

void StatusServer::run() {
  theLog().debug(kCategory, "%s", "started");
  const int listener = socket_->getFd();
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  std::deque<Pending> pending;
  int counter = 1;
  Clock::time_point listenAgain{};

  // Closes a connection without an answer, for the reason `message`.
  auto fail = [](Pending& p, const char* message) {
    theLog().debug(kCategory, "Exception: %s", message);
    p.fd.reset();
  };

  // Answers the complete (or, at the end of the input, the whole) header of `p`.
  auto answer = [this](Pending& p) {
    try {
      StringInput input(p.header);
      HTTPRequest request(input);
      const int portNo = settings::portNo(config_);
      const String host = looksLikeHostName(request.host) ? request.host : localAddress(p.fd.get());
      HTTPResponse response = HTTPResponse::redirect(String("http://") + host + ":" + portNo);
      StringOutput out;
      response.send(out);
      sendWithoutWaiting(p.fd.get(), out.text);
      finish(p);
      theLog().debug(kCategory, "Status-Request %d terminated", p.number);
    } catch (const Exception& e) {
      theLog().debug(kCategory, "Exception: %s", e.message.c_str());
      p.fd.reset();
    }
  };

  // Reads what `p` has sent; answers it once its header is complete, closes it once it
  // has failed its budget.
  auto readFrom = [&](Pending& p, Clock::time_point now) {
    char buffer[4096];
    const ssize_t n = ::recv(p.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        p.fd.reset();
      } else if (now >= p.deadline) {
        fail(p, RequestBudget::kTimeOut);
      }
      return;
    }
    if (n == 0) {
      // The client has sent all it will: answer what there is, which fails to parse
      // when it is not a whole header.
      answer(p);
      return;
    }
    p.header.append(buffer, static_cast<std::size_t>(n));
    if (p.header.size() > budget_.headerBytes) {
      fail(p, RequestBudget::kTooLong);
    } else if (headerComplete(p.header)) {
      answer(p);
    } else if (now >= p.deadline) {
      fail(p, RequestBudget::kTimeOut);
    }
  };

  auto dropOldest = [&] {
    fail(pending.front(), "too many status requests at once");
    pending.pop_front();
  };

  std::vector<pollfd> fds;
  for (;;) {
    Clock::time_point now = Clock::now();
    const bool listening = now >= listenAgain;
    fds.clear();
    fds.push_back({.fd = listening ? listener : -1, .events = POLLIN, .revents = 0});
    Clock::time_point wakeUp = listening ? Clock::time_point::max() : listenAgain;
    for (const Pending& p : pending) {
      fds.push_back({.fd = p.fd.get(), .events = POLLIN, .revents = 0});
      wakeUp = std::min(wakeUp, p.deadline);
    }
    int timeout = -1;
    if (wakeUp != Clock::time_point::max()) {
      timeout = static_cast<int>(std::clamp<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(wakeUp - now).count(), 0, 60000));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      theLog().log(1, String("StatusServer: poll failed: ") + std::strerror(errno));
      return;
    }
    now = Clock::now();

    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      if (fds[i + 1].revents != 0) {
        readFrom(p, now);
      } else if (now >= p.deadline) {
        fail(p, RequestBudget::kTimeOut);
      }
    }
    std::erase_if(pending, [](const Pending& p) { return !p.fd.isOpen(); });

    if (!listening || (fds[0].revents & POLLIN) == 0) continue;
    for (int round = 0; round < kAcceptsPerRound; ++round) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          // Out of descriptors: the oldest pending connection gives its descriptor to the
          // next one in the system's queue. With none left to close, the listening socket
          // rests a while instead of waking the loop at once.
          if (pending.empty()) {
            listenAgain = now + kShortagePause;
            break;
          }
          dropOldest();
          continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        continue;  // a failure of that one connection (aborted, a network error)
      }
      theLog().debug(kCategory, "Status-Request %d accepted", counter);
      if (static_cast<int>(pending.size()) >= kMaxPending) dropOldest();
      pending.push_back(Pending{
          .fd = UniqueFd(fd), .number = counter, .deadline = now + budget_.time, .header = {}});
      ++counter;
      // A client usually sends its request with the connection: it is answered at once,
      // before the flood behind it could push it out as the oldest.
      readFrom(pending.back(), now);
      if (!pending.back().fd.isOpen()) pending.pop_back();
    }
  }
}

bool startStatusServer(std::unique_ptr<ServerSocket> socket, const Config& config,
                       RequestBudget budget) {
  std::unique_ptr<Thread> thread =
      std::make_unique<StatusServer>(std::move(socket), config, budget);
  if (const int error = Thread::start(thread); error != 0) {
    theLog().log(1, String("cannot start the status server: error ") + error);
    return false;
  }
  return true;
}

}  // namespace diduvuvir
