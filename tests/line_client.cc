/*
 * A blocking socket client with one receive buffer, plus the search for a port a daemon can listen
 * on. Whatever recv delivers is appended to buffer_, and the readers take lines or raw bytes from
 * its front, so surplus from one call serves the next. Commands are written by sendRaw and
 * answered through readReply, which collects lines until a final one. Each wait works against a
 * steady-clock deadline, and failures other than closedByServer's time-out surface as
 * std::runtime_error.
 */
#include "line_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <utility>
#include <stdexcept>
#include <string>

namespace diduvuvir::testing {

namespace {

// The blank after the word matters: "OK file stored" ends a reply, while a data line such as
// "OKAY" does not.
bool isFinal(const std::string& line) {
  return line == "OK" || line == "ERR" || line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0;
}

}  // namespace

namespace {

// Whether a listening socket could take `port` now, on every address as the daemon binds.
bool bindable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  // Lets the bind succeed while old connections on the port linger in TIME_WAIT. The probe socket
  // is closed again, so nothing reserves the port for the caller.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// The ports the system hands out as the local ports of outgoing connections.
std::pair<int, int> ephemeralRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  // These values stand when the file cannot be opened, as a failed stream leaves them untouched.
  int low = 32768;
  int high = 60999;
  in >> low >> high;
  return {low, high};
}

}  // namespace

int freePort() {
  // Not from the ephemeral range: the tests' own client connections (thousands at once in
  // some) take their local ports from there, and a daemon whose port a client socket
  // holds waits to bind instead of listening. Tests running at once start from different
  // places, by their process ids.
  const auto [low, high] = ephemeralRange();
  // With low 32768 the ports are 10000 to 32767, a count of 22768. With low under 12000 they come
  // from above the range: high 60999 gives 61000 to 65535. A high of 65535 leaves a count of 0,
  // and the loop is skipped for the throw.
  const bool below = low - 10000 >= 2000;
  const int first = below ? 10000 : high + 1;
  const int count = below ? low - 10000 : 65535 - high;
  // Shared by all threads and kept between calls, so a second call moves on from the port just
  // returned even if nobody has bound it yet. The step 131 shares no factor with 22768, so the
  // walk covers that range before repeating, short of the counter wrapping.
  static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u};
  for (int tries = 0; tries < count; ++tries) {
    const int port = first + static_cast<int>(next.fetch_add(131u) % static_cast<unsigned>(count));
    if (bindable(port)) return port;
  }
  throw std::runtime_error("no free port");
}

LineClient::LineClient(int port, const char* from) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      // Closed by hand because the destructor does not run when the constructor throws.
      close(fd_);
      throw std::runtime_error(std::string("cannot bind to ") + from);
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // A failed socket() also ends here, hence the check before close.
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

LineClient::~LineClient() {
  if (fd_ >= 0) close(fd_);
}

void LineClient::send(const std::string& text) { sendRaw(text + "\n"); }

void LineClient::sendRaw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may accept only part of the bytes, so the loop resumes at `done`. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }
}

std::string LineClient::readLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The buffer is searched before the clock is looked at, so a line already received is returned
    // even with a time-out of 0.
    std::size_t feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      for (char c : line) {
        // The cast keeps bytes from 128 up, negative where char is signed, from counting as
        // control characters. A carriage return (13) or a tab (9) throws, with the line already
        // taken out of the buffer.
        if (static_cast<unsigned char>(c) < 32) {
          throw std::runtime_error("control character in reply line: " + line);
        }
      }
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("timeout waiting for a line; have: " + buffer_);
    pollfd p{fd_, POLLIN, 0};
    // A time-out and an interrupted poll both go back to the deadline check, which alone decides
    // when to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed; have: " + buffer_);
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string LineClient::readBytes(std::size_t count, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // An earlier recv may have pulled in some of these bytes along with a line, so only the
  // shortfall is read. Bytes beyond `count` stay for the next reader.
  while (buffer_.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("timeout waiting for raw bytes");
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed in raw bytes");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return bytes;
}

bool LineClient::closedByServer(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A reset counts as closed too. Data that came before it is kept in buffer_ and can still be
    // read.
    if (n <= 0) return true;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string LineClient::readUntilClosed(int timeoutMs) {
  if (!closedByServer(timeoutMs)) throw std::runtime_error("connection not closed");
  std::string all;
  // Includes bytes left over from earlier reads and leaves the buffer empty.
  all.swap(buffer_);
  return all;
}

std::vector<std::string> LineClient::readReply(int timeoutMs) {
  std::vector<std::string> lines;
  for (;;) {
    // The time-out applies to each line anew, so a long reply may take longer in total.
    lines.push_back(readLine(timeoutMs));
    if (isFinal(lines.back())) return lines;
  }
}

std::vector<std::string> LineClient::command(const std::string& text, int timeoutMs) {
  // Earlier replies must have been read by now, or the oldest unread one is returned as the answer
  // to this command.
  send(text);
  return readReply(timeoutMs);
}

std::vector<std::string> LineClient::greet(int timeoutMs) {
  send("ZODI");
  return readReply(timeoutMs);
}

}  // namespace diduvuvir::testing
