/*
 * A blocking test client for a line protocol over TCP, either plain or wrapped in WebSocket
 * frames, plus a search for a free port. Received bytes collect in buffer_; plain reads cut lines
 * and raw bytes straight from it, while WebSocket reads first cut whole frames from it and keep
 * the payload of data frames in data_. A reply is read line by line until one is OK or ERR. Each
 * readLine or readBytes call turns its limit into one deadline for all its waits. Failures are
 * thrown as std::runtime_error, except that closedByServer reports them by its result.
 */
#include "line_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace diduvuvir::testing {

namespace {

bool isFinal(const std::string& line) {
  // A blank must follow the word, so a line such as "OKAY" does not end a reply.
  return line == "OK" || line == "ERR" || line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0;
}

std::string base64(const unsigned char* bytes, std::size_t size) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes but
  // leaves out of its count: 16 bytes need 25 characters and yield 24.
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Never negative, because poll would then wait without limit; at 0 it still reports data that
  // has already arrived.
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

// The sizes of the binary frames an upload is cut into, in turn: odd sizes split the
// bytes anywhere, and the large ones carry 16- and 64-bit lengths.
constexpr std::size_t kDataFrameSizes[] = {1, 7, 125, 126, 1000, 65535, 65536, 300000, 4096};

}  // namespace

namespace {

// Whether a listening socket could take `port` now, on every address as the daemon binds.
bool bindable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  // Without this, connections of an earlier daemon in TIME_WAIT would make the port look taken.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Nothing reserves the port once the probe is closed, so another process can still take it
  // before the caller does.
  close(fd);
  return ok;
}

// The ports the system hands out as the local ports of outgoing connections.
std::pair<int, int> ephemeralRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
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
  // With the range 32768 to 60999 the search covers the 22768 ports from 10000 to 32767. When
  // fewer than 2000 ports lie between 10000 and the range, it uses those above: 1024 to 60999
  // leaves 61000 to 65535, 4536 ports.
  const bool below = low - 10000 >= 2000;
  const int first = below ? 10000 : high + 1;
  const int count = below ? low - 10000 : 65535 - high;
  static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u};
  for (int tries = 0; tries < count; ++tries) {
    // With 22768 ports from 10000, a counter of 1310 gives port 11310 and the next try 11441. The
    // counter is shared by all callers in the process, so a later call goes on from there instead
    // of trying the same port first. With a count of 0 the loop never runs, so the modulo is not
    // reached.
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
      // A constructor that throws gets no destructor call, so the socket has to be closed here and
      // again below.
      close(fd_);
      throw std::runtime_error(std::string("cannot bind to ") + from);
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

LineClient::~LineClient() {
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<LineClient> LineClient::overWebSocket(int port, const WebSocketOpening& opening) {
  auto client = std::make_unique<LineClient>(port);
  std::random_device random;
  unsigned char nonce[16];
  for (unsigned char& byte : nonce) byte = static_cast<unsigned char>(random());
  const std::string key = base64(nonce, sizeof nonce);
  std::string request =
      "GET /command HTTP/1.1\r\nHost: " +
      (opening.host.empty() ? "127.0.0.1:" + std::to_string(port) : opening.host) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
      "\r\nSec-WebSocket-Version: 13\r\n";
  if (!opening.origin.empty()) request += "Origin: " + opening.origin + "\r\n";
  client->sendRaw(request + "\r\n");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t end;
  while ((end = client->buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!client->receive(msLeft(deadline)))
      throw std::runtime_error("no answer to the handshake: " + client->buffer_);
  }
  const std::string header = client->buffer_.substr(0, end + 4);
  // Bytes behind the header stay in buffer_: the server's first frames may arrive together with
  // it.
  client->buffer_.erase(0, end + 4);
  if (header.rfind("HTTP/1.1 101 ", 0) != 0)
    throw std::runtime_error("handshake refused: " + header.substr(0, header.find("\r\n")));
  // RFC 6455 proves the handshake this way: SHA-1 over the key and this fixed GUID, in base64. The
  // 20-byte digest gives 28 characters.
  const std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(keyed.data(), keyed.size(), digest, &length, EVP_sha1(), nullptr);
  if (header.find("\r\nSec-WebSocket-Accept: " + base64(digest, length) + "\r\n") ==
      std::string::npos)
    throw std::runtime_error("wrong accept key: " + header);
  client->webSocket_ = true;
  client->maskSeed_ = static_cast<unsigned>(random());
  return client;
}

std::string LineClient::frame(int opcode, const std::string& payload, bool fin) {
  std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::size_t size = payload.size();
  // The shortest length form that fits: 125 goes into the second byte, 300 becomes 126 with 0x01
  // 0x2C, and 70000 becomes 127 with eight bytes ending in 0x01 0x11 0x70. The 0x80 marks the
  // payload as masked, which RFC 6455 requires of clients.
  if (size < 126) {
    out += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  }
  unsigned char mask[4];
  for (unsigned char& byte : mask) {
    maskSeed_ = maskSeed_ * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(maskSeed_ >> 16);
  }
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < size; ++i)
    out += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]);
  return out;
}

bool LineClient::receive(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  // A time-out throws, while false means that the peer closed or the read failed; callers depend
  // on this difference.
  if (poll(&p, 1, timeoutMs) <= 0)
    throw std::runtime_error("timeout; have: " + buffer_.substr(0, 200));
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

LineClient::Frame LineClient::readFrame(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Waits until n bytes are buffered and takes none out. The frame is erased only when complete,
  // so a time-out halfway leaves the buffer ready for another try.
  auto need = [&](std::size_t n) {
    while (buffer_.size() < n) {
      if (!receive(msLeft(deadline))) throw std::runtime_error("connection closed inside a frame");
    }
  };
  need(2);
  const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
  // The server never fragments and agrees on no extension.
  if ((byte(0) & 0xF0) != 0x80)
    throw std::runtime_error("fragment or reserved bits from the server");
  if ((byte(1) & 0x80) != 0) throw std::runtime_error("a masked frame from the server");
  const int opcode = byte(0) & 0x0F;
  if (opcode != 1 && opcode != 2 && opcode != 8 && opcode != 9 && opcode != 10)
    throw std::runtime_error("opcode " + std::to_string(opcode) + " from the server");
  std::uint64_t length = byte(1) & 0x7F;
  std::size_t at = 2;
  // The bytes 0x81 0x7E 0x01 0x2C give length 300 with the payload at 4, so 304 bytes must be
  // there.
  if (length == 126) {
    need(4);
    length = (std::uint64_t{byte(2)} << 8) | byte(3);
    at = 4;
  } else if (length == 127) {
    need(10);
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    at = 10;
  }
  need(at + length);
  Frame frame{opcode, buffer_.substr(at, length)};
  buffer_.erase(0, at + length);
  return frame;
}

void LineClient::sendClose(int code) {
  std::string payload;
  if (code != 0) {
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
  }
  sendRaw(frame(8, payload));
}

void LineClient::send(const std::string& text) {
  if (!webSocket_) {
    sendRaw(text + "\n");
    return;
  }
  if (text.find('\n') != std::string::npos) throw std::runtime_error("a line feed in a line");
  sendRaw(frame(1, text));
}

void LineClient::sendWithData(const std::string& text, const std::string& bytes) {
  if (!webSocket_) {
    sendRaw(text + "\n" + bytes);
    return;
  }
  std::string frames = frame(1, text);
  std::size_t at = 0;
  for (std::size_t turn = 0; at < bytes.size(); ++turn) {
    // 300 bytes go out as 1, 7, 125 (split into 62 and 63), 126 and the remaining 41. The table
    // has nine entries, so turn % 3 == 2 meets the same three sizes each round: 125, 65535 and
    // 4096.
    const std::size_t size =
        std::min(kDataFrameSizes[turn % std::size(kDataFrameSizes)], bytes.size() - at);
    if (turn % 3 == 2 && size > 1) {
      // A message in two fragments.
      frames += frame(2, bytes.substr(at, size / 2), false);
      frames += frame(0, bytes.substr(at + size / 2, size - size / 2));
    } else {
      frames += frame(2, bytes.substr(at, size));
    }
    at += size;
  }
  sendRaw(frames);
}

void LineClient::sendRaw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }
}

std::string LineClient::readLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (webSocket_) {
    Frame f = readFrame(msLeft(deadline));
    if (f.opcode == 9) {
      // A pong must carry the ping's payload. The deadline is not renewed for it.
      sendRaw(frame(10, f.payload));
      continue;
    }
    if (f.opcode == 10) {
      ++pongs_;
      continue;
    }
    if (f.opcode == 8) {
      // 0x03 0xE8 reads as 1000; 1005 is the standard's value for a close without a code. A
      // nonzero closeCode_ later tells closedByServer that the close has been seen.
      closeCode_ = f.payload.size() >= 2 ? (static_cast<unsigned char>(f.payload[0]) << 8) |
                                               static_cast<unsigned char>(f.payload[1])
                                         : 1005;
      throw std::runtime_error("connection closed with " + std::to_string(closeCode_));
    }
    if (f.opcode == 2) throw std::runtime_error("raw data where a line was expected");
    // Data frames may bring more than readBytes asked for; the rest in data_ has to be read before
    // the next line.
    if (!data_.empty()) throw std::runtime_error("a line before the raw data was read");
    for (char c : f.payload) {
      if (static_cast<unsigned char>(c) < 32)
        throw std::runtime_error("control character in reply line: " + f.payload);
    }
    return f.payload;
  }
  for (;;) {
    std::size_t feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      std::string line = buffer_.substr(0, feed);
      // Bytes after the line feed stay for the next readLine or readBytes.
      buffer_.erase(0, feed + 1);
      for (char c : line) {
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
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed; have: " + buffer_);
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string LineClient::readBytes(std::size_t count, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (webSocket_) {
    while (data_.size() < count) {
      Frame f = readFrame(msLeft(deadline));
      // Pings are not answered here: a control frame between the data frames also ends the read
      // with an error.
      if (f.opcode != 2) throw std::runtime_error("a frame other than data in raw data");
      data_ += f.payload;
    }
    std::string bytes = data_.substr(0, count);
    data_.erase(0, count);
    return bytes;
  }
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
  // A WebSocket must end in two steps, first a close frame and then the end of the connection. The
  // first is skipped when readLine has already taken the close.
  if (webSocket_ && closeCode_ == 0) {
    // Lines before the close are passed over; the close must come before the end.
    try {
      for (;;) {
        const Frame f = readFrame(msLeft(deadline));
        if (f.opcode == 10) ++pongs_;
        if (f.opcode != 8) continue;
        closeCode_ = f.payload.size() >= 2 ? (static_cast<unsigned char>(f.payload[0]) << 8) |
                                                 static_cast<unsigned char>(f.payload[1])
                                           : 1005;
        break;
      }
    } catch (const std::runtime_error&) {
      return false;
    }
    // A client answers the close (unless the close answered its own); nothing may come
    // after the server's.
    const std::string answer = frame(8, "");
    ::send(fd_, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  if (webSocket_) {
    try {
      while (receive(msLeft(deadline))) {
      }
    } catch (const std::runtime_error&) {
      return false;
    }
    // Bytes left here came after the server's close frame and make the check fail.
    return buffer_.empty();
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
    // Kept so that readUntilClosed can return them.
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string LineClient::readUntilClosed(int timeoutMs) {
  if (!closedByServer(timeoutMs)) throw std::runtime_error("connection not closed");
  std::string all;
  // Leaves buffer_ empty. Over WebSocket the result is an empty string, since closedByServer
  // succeeds there only with nothing left.
  all.swap(buffer_);
  return all;
}

std::vector<std::string> LineClient::readReply(int timeoutMs) {
  std::vector<std::string> lines;
  for (;;) {
    // Each line gets the full limit, so a reply of ten lines may take ten times timeoutMs.
    lines.push_back(readLine(timeoutMs));
    if (isFinal(lines.back())) return lines;
  }
}

std::vector<std::string> LineClient::command(const std::string& text, int timeoutMs) {
  // Replies are not matched to commands: lines left unread from an earlier one would be taken as
  // the start of this reply.
  send(text);
  return readReply(timeoutMs);
}

std::vector<std::string> LineClient::greet(int timeoutMs) {
  // Over WebSocket nothing is sent; the greeting is awaited right after the handshake.
  if (!webSocket_) send("ZODI");
  return readReply(timeoutMs);
}

}  // namespace diduvuvir::testing
