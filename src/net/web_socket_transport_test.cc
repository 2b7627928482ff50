// The WebSocket transport over a real socket pair: what the command connection reads of
// the client's frames, the frames its sends become (also when the socket takes them a
// little at a time), and the control frames: pings, the client's close, the server's
// close for a fault and at the end.
#include "net/web_socket_transport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/input_stream.h"
#include "net/web_socket_frames.h"

namespace diduvuvir {
namespace {

using websocket::clientFrame;
using websocket::closePayload;
using websocket::Opcode;

constexpr std::array<unsigned char, 4> kMask{0xA1, 0x02, 0xF3, 0x44};
constexpr std::size_t kMaxLine = 1022;

std::string masked(Opcode opcode, std::string_view payload, bool fin = true) {
  return clientFrame(opcode, payload, kMask, fin);
}

struct Frame {
  int opcode;
  std::string payload;
};

// The client's end of a socket pair, the server's end with its input stream and a
// transport on it.
class Pair {
 public:
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    client_ = fds[0];
    server_ = fds[1];
    input_ = std::make_unique<InputStream>(server_);
    transport_ = std::make_unique<WebSocketTransport>(server_, *input_, kMaxLine);
  }
  ~Pair() {
    transport_.reset();
    ::close(client_);
    ::close(server_);
  }

  WebSocketTransport& transport() { return *transport_; }
  void endTransport() { transport_.reset(); }
  int clientFd() const { return client_; }
  int serverFd() const { return server_; }

  void clientSends(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("client send failed");
      done += static_cast<std::size_t>(n);
    }
  }

  // Everything the server's side reads until the end of its stream.
  std::string readAll() {
    std::string all;
    char chunk[100];
    for (;;) {
      const std::size_t n = transport_->read(chunk, sizeof chunk);
      if (n == 0) return all;
      all.append(chunk, n);
    }
  }

  // The next frame the server sent (unmasked, as a server's must be); throws when none
  // comes within five seconds.
  Frame nextFrame() {
    auto need = [this](std::size_t n) {
      while (received_.size() < n) {
        pollfd p{client_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("no frame");
        char chunk[65536];
        const ssize_t got = ::recv(client_, chunk, sizeof chunk, 0);
        if (got <= 0) throw std::runtime_error("closed");
        received_.append(chunk, static_cast<std::size_t>(got));
      }
    };
    need(2);
    const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(received_[i]); };
    EXPECT_EQ(byte(0) & 0xF0, 0x80) << "FIN set, no reserved bits";
    EXPECT_EQ(byte(1) & 0x80, 0) << "a server's frames are not masked";
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t at = 2;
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
    Frame frame{byte(0) & 0x0F, received_.substr(at, length)};
    received_.erase(0, at + length);
    return frame;
  }

  // True when the server's side sent nothing more and closed or shut its side down.
  bool serverSentNothingMore() {
    if (!received_.empty()) return false;
    ::shutdown(server_, SHUT_WR);
    char c;
    return ::recv(client_, &c, 1, 0) == 0;
  }

 private:
  int client_ = -1;
  int server_ = -1;
  std::unique_ptr<InputStream> input_;
  std::unique_ptr<WebSocketTransport> transport_;
  std::string received_;
};

TEST(WebSocketTransport, TextMessagesAreLinesAndBinaryMessagesTheBytesBetween) {
  Pair pair;
  const std::string data = std::string("\0\n\r\xFF", 4) + std::string(5000, 'd');
  pair.clientSends(masked(Opcode::kText, "putFile a.bin 5004 644 0") +
                   masked(Opcode::kBinary, data.substr(0, 3), false) + masked(Opcode::kPing, "p") +
                   masked(Opcode::kContinuation, data.substr(3, 1000), false) +
                   masked(Opcode::kContinuation, data.substr(1003)) +
                   masked(Opcode::kText, "noo", false) + masked(Opcode::kContinuation, "p") +
                   masked(Opcode::kText, "caf\xC3\xA9\r") + masked(Opcode::kText, ""));
  ::shutdown(pair.clientFd(), SHUT_WR);
  EXPECT_EQ(pair.readAll(), "putFile a.bin 5004 644 0\n" + data + "noop\ncaf\xC3\xA9\r\n\n");
}

TEST(WebSocketTransport, APingIsAnsweredWithItsPayloadAndACloseIsEchoed) {
  struct Case {
    std::string close;     // the client's close payload
    std::string expected;  // what the server's close carries
  };
  for (const Case& c :
       std::vector<Case>{{closePayload(1001, "bye"), closePayload(1001)}, {"", ""}}) {
    Pair pair;
    pair.clientSends(masked(Opcode::kPing, "ping 1") + masked(Opcode::kText, "noop") +
                     masked(Opcode::kClose, c.close) + masked(Opcode::kText, "ignored"));
    char chunk[64];
    EXPECT_EQ(std::string(chunk, pair.transport().read(chunk, sizeof chunk)), "noop\n");
    EXPECT_EQ(pair.transport().read(chunk, sizeof chunk), 0u);
    const Frame pong = pair.nextFrame();
    EXPECT_EQ(pong.opcode, 0xA);
    EXPECT_EQ(pong.payload, "ping 1");
    // The line the client sent before its close still gets its reply, and the echo of
    // the close comes after it, last.
    const std::string line = "OK \n";
    const iovec piece{const_cast<char*>(line.data()), line.size()};
    const PieceKind kind = PieceKind::kLines;
    EXPECT_EQ(pair.transport().send(&piece, &kind, 1), 4);
    pair.endTransport();
    const Frame reply = pair.nextFrame();
    EXPECT_EQ(reply.opcode, 0x1);
    EXPECT_EQ(reply.payload, "OK ");
    const Frame close = pair.nextFrame();
    EXPECT_EQ(close.opcode, 0x8);
    EXPECT_EQ(close.payload, c.expected);
    EXPECT_TRUE(pair.serverSentNothingMore()) << "a second close";
  }
}

TEST(WebSocketTransport, AFaultEndsTheInputAfterTheLinesBeforeItWithItsCloseCode) {
  struct Case {
    const char* what;
    std::string frame;
    std::uint16_t code;
  };
  const std::vector<Case> cases = {
      {"unmasked", std::string("\x81\x04noop", 6), 1002},
      {"a line feed inside a line", masked(Opcode::kText, "noop\nnoop"), 1003},
      {"Latin-1", masked(Opcode::kText, "caf\xE9"), 1007},
      {"a line over the limit", masked(Opcode::kText, std::string(kMaxLine + 1, 'x')), 1009},
      {"a declared length of 2^63 - 1",
       std::string("\x82\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x02\x03\x04", 14), 1009},
  };
  for (const Case& c : cases) {
    Pair pair;
    pair.clientSends(masked(Opcode::kText, "first") + c.frame + masked(Opcode::kText, "later"));
    EXPECT_EQ(pair.readAll(), "first\n") << c.what;
    pair.endTransport();
    const Frame close = pair.nextFrame();
    EXPECT_EQ(close.opcode, 0x8) << c.what;
    EXPECT_EQ(close.payload, closePayload(c.code)) << c.what;
  }
}

TEST(WebSocketTransport, ReadableWaitsForAWholeLineAndAnswersPingsMeanwhile) {
  Pair pair;
  const std::string line = masked(Opcode::kText, "noop");
  pair.clientSends(masked(Opcode::kPing, "") + line.substr(0, 3));
  EXPECT_FALSE(pair.transport().readable(0));
  EXPECT_EQ(pair.transport().held(), 0u);
  EXPECT_EQ(pair.nextFrame().opcode, 0xA);
  pair.clientSends(line.substr(3));
  EXPECT_TRUE(pair.transport().readable(5000));
  EXPECT_TRUE(pair.transport().holdsLine());
  EXPECT_EQ(pair.transport().held(), 5u);
}

// Sends all of the pieces as the reply output does: what a send reports as gone is
// skipped, the rest passed again; waits while nothing can go.
void sendAll(ByteTransport& transport, std::vector<iovec> pieces, std::vector<PieceKind> kinds) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    const ssize_t n = transport.send(pieces.data() + first, kinds.data() + first,
                                     static_cast<int>(pieces.size() - first));
    if (n < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      ASSERT_TRUE(transport.waitWritable(std::chrono::seconds(20)));
      continue;
    }
    auto sent = static_cast<std::size_t>(n);
    while (first < pieces.size() && sent >= pieces[first].iov_len) sent -= pieces[first++].iov_len;
    if (sent > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + sent;
      pieces[first].iov_len -= sent;
    }
  }
}

// A socket that takes a little at a time splits frames anywhere: each still arrives
// whole, in order, and every line is a text frame of valid UTF-8.
TEST(WebSocketTransport, LinesBecomeTextFramesAndDataBinaryFramesHoweverTheSocketTakesThem) {
  Pair pair;
  int small = 4096;
  ::setsockopt(pair.serverFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string lines;
  std::vector<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    const std::string line = "HINT line " + std::to_string(i) + (i == 7 ? " caf\xE9" : "");
    lines += line + "\n";
    expected.push_back(i == 7 ? "HINT line 7 caf\xEF\xBF\xBD" : line);
  }
  std::string sector(2048, 's');
  std::string big(300000, 'b');
  std::string code = "701 W0 0\n";
  std::vector<iovec> pieces = {{lines.data(), lines.size()},
                               {code.data(), code.size()},
                               {sector.data(), sector.size()},
                               {big.data(), big.size()},
                               {code.data(), code.size()}};
  std::vector<PieceKind> kinds = {PieceKind::kLines, PieceKind::kLines, PieceKind::kData,
                                  PieceKind::kData, PieceKind::kLines};
  std::thread sender([&] { sendAll(pair.transport(), pieces, kinds); });
  for (const std::string& line : expected) {
    const Frame frame = pair.nextFrame();
    ASSERT_EQ(frame.opcode, 0x1);
    ASSERT_EQ(frame.payload, line);
  }
  EXPECT_EQ(pair.nextFrame().payload, "701 W0 0");
  const Frame first = pair.nextFrame();
  EXPECT_EQ(first.opcode, 0x2);
  EXPECT_EQ(first.payload, sector);
  const Frame second = pair.nextFrame();
  EXPECT_EQ(second.opcode, 0x2);
  EXPECT_TRUE(second.payload == big) << second.payload.size();
  EXPECT_EQ(pair.nextFrame().payload, "701 W0 0");
  sender.join();
  // At the end the server says so.
  pair.endTransport();
  const Frame close = pair.nextFrame();
  EXPECT_EQ(close.opcode, 0x8);
  EXPECT_EQ(close.payload, closePayload(1000));
}

}  // namespace
}  // namespace diduvuvir
