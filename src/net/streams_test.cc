// Tests of the listening socket, the connection, its input stream and the print writer,
// all over real loopback connections on ports the system picks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "net/input_stream.h"
#include "net/print_writer.h"
#include "net/server_socket.h"
#include "net/socket.h"

namespace diduvuvir {
namespace {

using namespace std::chrono_literals;

// A client descriptor closed at the end of its scope.
class ClientFd {
 public:
  // Takes ownership of the descriptor. A -1 from connectTo() is accepted and never passed to
  // ::close().
  explicit ClientFd(int fd) : fd_(fd) {}
  ~ClientFd() { close(); }
  ClientFd(const ClientFd&) = delete;
  ClientFd& operator=(const ClientFd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Without this the destructor would close the number a second time after an explicit close(),
    // and by then another thread may have been given the same number.
    fd_ = -1;
  }

 private:
  int fd_;
};

// Returns a connected descriptor that the caller must close, or -1 when nobody accepts on the
// loopback port. The port is given in host byte order.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One send() may take only part of the data, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE. A failed ASSERT leaves
// only this helper, and the calling test goes on.
void sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(n);
  }
}

// Reads until the peer ends the stream; false when the connection failed instead.
bool readToEnd(int fd, std::string& out) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // Zero is the orderly end of the stream, while a reset shows up as a negative result. This
    // difference is how a test tells a graceful close from a reset.
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// The i / 251 term keeps the bytes from simply repeating every 256: s[0] is 0, but s[256] is (1792
// + 1) & 0xff = 1. Data that was lost, doubled or shifted by such a block therefore does not
// compare equal.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

bool closeOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// One accepted connection: `server` as the daemon sees it, `client` as its peer.
class ConnectionTest : public ::testing::Test {
 protected:
  // Connecting before accept() works on one thread because the system completes the handshake for
  // a listening socket by itself. The check on the client stands before accept(), which could
  // otherwise wait for a connection that never came.
  void SetUp() override {
    listener_ = std::make_unique<ServerSocket>(0);
    client_ = std::make_unique<ClientFd>(connectTo(listener_->getLocalPort()));
    ASSERT_GE(client_->get(), 0);
    server_ = listener_->accept();
  }

  // The peer goes first, so that the server's close finds the end of the stream at once.
  void TearDown() override {
    client_->close();
    server_.reset();
  }

  int client() const { return client_->get(); }

  std::unique_ptr<ServerSocket> listener_;
  std::unique_ptr<ClientFd> client_;
  std::unique_ptr<Socket> server_;
};

TEST_F(ConnectionTest, DescriptorsAreCloseOnExecAndThePeerIsKnown) {
  EXPECT_NE(listener_->getLocalPort(), 0);
  // The two getters differ here: getPort() gives back the 0 that was asked for, getLocalPort() the
  // port the system picked.
  EXPECT_EQ(listener_->getPort(), 0);
  EXPECT_TRUE(closeOnExec(listener_->getFd()));
  EXPECT_TRUE(closeOnExec(server_->getFd()));
  EXPECT_EQ(server_->getPeerName(), "127.0.0.1");
}

TEST(ServerSocketTest, BindGivesUpAfterTheLastAttempt) {
  ServerSocket holder(0);
  const int port = holder.getLocalPort();
  try {
    // The holder keeps listening for the whole test, so none of the attempts can succeed and the
    // constructor has to throw.
    ServerSocket second(port, 3, 5ms);
    FAIL() << "bound a port that is listened on";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "cannot bind socket to port " + std::to_string(port));
  }
}

TEST(ServerSocketTest, BindRetriesUntilThePortIsFree) {
  auto holder = std::make_unique<ServerSocket>(0);
  const int port = holder->getLocalPort();
  // The port becomes free after about 100 ms, far inside the time that 1000 attempts with pauses
  // of 10 ms allow.
  std::thread release([&holder] {
    std::this_thread::sleep_for(100ms);
    holder.reset();
  });
  std::unique_ptr<ServerSocket> second;
  // EXPECT_NO_THROW catches an exception from the constructor, so the join below is reached in any
  // case. Destroying a thread that was not joined would end the whole test program.
  EXPECT_NO_THROW(second = std::make_unique<ServerSocket>(port, 1000, 10ms));
  release.join();
  ASSERT_TRUE(second);
  ClientFd client(connectTo(port));
  EXPECT_GE(client.get(), 0);
}

TEST_F(ConnectionTest, CloseLetsThePeerReadEverythingThenSeeTheEnd) {
  // Input the server never reads: closing over it at once would reset the connection.
  sendAll(client(), std::string(20000, 'x'));
  // The answer is 1048576 bytes, which may not fit into the socket buffers. The server side
  // therefore writes on its own thread while this one reads.
  const std::string answer = pattern(1 << 20);
  std::atomic<bool> closed{false};
  std::thread serverSide([&] {
    {
      // The writer holds a duplicate of the descriptor. Its scope ends before the Socket is
      // destroyed, so that no duplicate keeps the connection open after the Socket has closed its
      // own.
      PrintWriter writer(server_->getFd());
      writer.write(answer.data(), 0, answer.size());
    }
    server_.reset();
    closed = true;
  });

  std::string received;
  EXPECT_TRUE(readToEnd(client(), received));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary data.
  EXPECT_TRUE(received == answer) << "received " << received.size() << " bytes";
  // Only the sending direction is shut: the server is still there, draining.
  EXPECT_FALSE(closed);
  // These bytes restart the wait for input in the drain. The close that follows makes its read()
  // return 0, which ends the drain long before the default wait of 10 seconds.
  sendAll(client(), "late words\n");
  client_->close();
  serverSide.join();
  EXPECT_TRUE(closed);
}

TEST_F(ConnectionTest, PeerThatNeverStopsSendingDoesNotHoldTheClose) {
  // With input always at hand the 100 ms wait hardly ever runs out, so it is the 500 ms limit on
  // the whole drain that ends the destructor.
  server_->setDrainTimes(100ms, 500ms);
  std::atomic<bool> sending{true};
  std::thread flood([&] {
    const std::string chunk(4096, 'y');
    while (::send(client(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    sending = false;
  });
  // Gives the flood time to start, so that the drain meets a peer that is already sending.
  std::this_thread::sleep_for(20ms);
  server_.reset();  // must return although the peer keeps sending
  flood.join();     // the close reset the connection, so the flood ended
  EXPECT_FALSE(sending);
}

TEST_F(ConnectionTest, ReadLineEndsAtLineFeedsAndCutsLongLines) {
  // A small buffer makes lines cross refills.
  InputStream in(server_->getFd(), 8);
  sendAll(client(), "noop\nnoop\r\nalong line of text\n\rx\n\nlast");
  client_->close();
  // With a limit of 10, "along line of text" and its line feed are cut after the 10 characters
  // "along line", and the other 9 come as the next line. A carriage return ends nothing, as
  // "\rx\n" shows, and "last" is delivered although the stream ends without a line feed.
  const std::vector<std::string> expected = {"noop\n", "noop\r\n", "along line", " of text\n",
                                             "\rx\n",  "\n",       "last"};
  // The old text shows that readLine() replaces the content of the string instead of appending to
  // it, and empties it at the end of the stream.
  String line("stale");
  for (const std::string& want : expected) {
    ASSERT_TRUE(in.readLine(line, 10));
    EXPECT_EQ(line, want);
  }
  EXPECT_FALSE(in.readLine(line, 10));
  EXPECT_TRUE(line.isEmpty());
  EXPECT_EQ(in.read(), -1);
}

TEST_F(ConnectionTest, MarkAndResetGoBackAcrossRefills) {
  InputStream in(server_->getFd(), 8);
  sendAll(client(), "0123456789");
  char got[16] = {};
  ASSERT_EQ(in.readFully(got, 5), 5u);

  EXPECT_EQ(in.reset(), 0) << "no mark yet";
  // The mark stands before '5', and its limit of 10 is larger than the 8-byte buffer. The 8 bytes
  // read next are "56789" from the first packet and "ABC" from the second, and reset() returns the
  // 8 bytes it went back.
  in.mark(10);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    sendAll(client(), "ABCDEFGHIJ");
  });
  ASSERT_EQ(in.readFully(got, 8), 8u);  // needs the second packet
  later.join();
  EXPECT_EQ(std::string(got, 8), "56789ABC");
  EXPECT_EQ(in.reset(), 8);
  ASSERT_EQ(in.readFully(got, 8), 8u);
  EXPECT_EQ(std::string(got, 8), "56789ABC");

  // The tokenizer's look-ahead: mark one byte, read it, put it back.
  in.mark(1);
  EXPECT_EQ(in.read(), 'D');
  EXPECT_EQ(in.reset(), 1);
  EXPECT_EQ(in.read(), 'D');

  // More than the limit read: the mark is gone and the position stays.
  in.mark(1);
  // This read uses up the limit of 1 and the next one exceeds it, so reset() returns 0 and reading
  // goes on at 'G'.
  EXPECT_EQ(in.read(), 'E');
  EXPECT_EQ(in.read(), 'F');
  EXPECT_EQ(in.reset(), 0);
  EXPECT_EQ(in.read(), 'G');
  EXPECT_EQ(in.reset(), 0);
}

TEST_F(ConnectionTest, ReadGivesBytesAsUnsignedValues) {
  InputStream& in = server_->getInputStream();
  // The explicit length of 4 keeps the zero byte in the string. A 0xff taken as a signed char
  // would be -1, the same as the end of the stream.
  sendAll(client(), std::string("\xff\x80\x00\x7f", 4));
  client_->close();
  EXPECT_EQ(in.read(), 255);
  EXPECT_EQ(in.read(), 128);
  EXPECT_EQ(in.read(), 0);
  EXPECT_EQ(in.read(), 127);
  EXPECT_EQ(in.read(), -1);
}

TEST_F(ConnectionTest, AvailableWaitsForData) {
  InputStream& in = server_->getInputStream();
  EXPECT_FALSE(in.available(0));
  EXPECT_FALSE(in.available(50));

  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    sendAll(client(), "abc");
  });
  EXPECT_TRUE(in.available(10000));
  later.join();
  EXPECT_EQ(in.read(), 'a');
  // The rest sits in the buffer, the descriptor itself has nothing.
  EXPECT_TRUE(in.available(0));
  // Of "abc" one byte was read, and the other two had come into the buffer with it.
  EXPECT_EQ(in.buffered(), 2);
  char rest[2];
  EXPECT_EQ(in.read(rest, 2), 2u);
  EXPECT_FALSE(in.available(0));

  client_->close();
  EXPECT_TRUE(in.available(10000)) << "the end of the stream is something to read";
  EXPECT_EQ(in.read(), -1);
}

TEST_F(ConnectionTest, UploadBytesBetweenCommandLinesKeepTheStreamInStep) {
  InputStream& in = server_->getInputStream();
  const std::string body = pattern(300000);
  const std::string skipped = pattern(10000);
  std::thread uploader([&] {
    sendAll(client(), "putFile a " + std::to_string(body.size()) + "\n");
    // In pieces with pauses, so reads meet packet boundaries.
    for (std::size_t at = 0; at < body.size(); at += 30000) {
      sendAll(client(), body.substr(at, 30000));
      std::this_thread::sleep_for(2ms);
    }
    // The 10000 skipped bytes have line feeds among them, so only an exact skip finds "noop" next.
    // The last command promises 9 bytes, but just the 5 of "short" follow before the close.
    sendAll(client(), "putFile b 10000\n" + skipped + "noop\nputFile c 9\nshort");
    client_->close();
  });

  String line;
  ASSERT_TRUE(in.readLine(line, 1023));
  EXPECT_EQ(line, "putFile a 300000\n");
  std::string got(body.size(), '\0');
  EXPECT_EQ(in.readFully(got.data(), got.size()), body.size());
  EXPECT_TRUE(got == body);

  ASSERT_TRUE(in.readLine(line, 1023));
  EXPECT_EQ(line, "putFile b 10000\n");
  EXPECT_EQ(in.skip(10000), 10000);
  ASSERT_TRUE(in.readLine(line, 1023));
  EXPECT_EQ(line, "noop\n");

  ASSERT_TRUE(in.readLine(line, 1023));
  EXPECT_EQ(line, "putFile c 9\n");
  char shortBody[9];
  EXPECT_EQ(in.readFully(shortBody, 9), 5u) << "the connection ended inside the upload";
  // At the end of the stream skip() reports how many bytes it really passed, here none.
  EXPECT_EQ(in.skip(4), 0);
  uploader.join();
}

TEST_F(ConnectionTest, PrintWriterWritesEverything) {
  const std::string big = pattern(4 << 20);
  std::string received;
  // The reader has to run beside the writer, since 4 MiB may exceed what the socket buffers hold.
  // It stops only at the end of the stream, which the shutdown after the writes brings about.
  std::thread reader([&] { readToEnd(client(), received); });
  {
    PrintWriter writer(server_->getFd());
    EXPECT_TRUE(closeOnExec(writer.getFd()));
    EXPECT_TRUE(writer.write("HTTP/1.0 200 OK\r\n"));
    EXPECT_TRUE(writer.write(String("Content-Type: text/plain\r\n")));
    EXPECT_TRUE(writer.write(StringBuffer("\r\n")));
    EXPECT_TRUE(writer.write(big.data(), 0, big.size()));
    // The arguments are an offset and a count: from position 1, three characters, which gives
    // "xyz".
    EXPECT_TRUE(writer.write("-xyz-", 1, 3));
  }
  ::shutdown(server_->getFd(), SHUT_WR);
  reader.join();
  EXPECT_TRUE(received == "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + big + "xyz");
}

TEST(PrintWriterTest, WritesFilesAndReportsDupFailure) {
  char path[] = "/tmp/printwriterXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    PrintWriter writer(fd);
    ::close(fd);  // the writer keeps its own duplicate
    EXPECT_TRUE(writer.write("# Configuration\n"));
    // A null pointer is written as the text "<null>" and counts as a success, as the content of
    // the file shows below.
    EXPECT_TRUE(writer.write(static_cast<const char*>(nullptr)));
    writer.close();
    EXPECT_FALSE(writer.write("after close"));
  }
  FILE* file = std::fopen(path, "r");
  ASSERT_NE(file, nullptr);
  char text[64] = {};
  std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  ::unlink(path);
  EXPECT_EQ(std::string(text, n), "# Configuration\n<null>");

  try {
    PrintWriter bad(-1);
    FAIL() << "duplicated an invalid descriptor";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message,
              String("PrintWriter::PrintWriter: dup ") + EBADF + " " + std::strerror(EBADF));
  }
}

TEST_F(ConnectionTest, PrintWriterToAGonePeerFailsWithoutSigpipe) {
  // The default disposition of SIGPIPE ends the process: the test only survives when the
  // writer never raises it.
  struct sigaction original {};
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &defaults, &original);

  client_->close();
  PrintWriter writer(server_->getFd());
  const std::string chunk(65536, 'z');
  bool failed = false;
  // The first writes may succeed, because the system takes the data before it learns that the peer
  // is gone. The loop goes on until a write reports failure, at most 1000 times.
  for (int i = 0; i < 1000 && !failed; ++i) failed = !writer.write(chunk.data(), 0, chunk.size());
  EXPECT_TRUE(failed);

  // The disposition belongs to the whole process, so the earlier one is put back for the tests
  // that follow.
  sigaction(SIGPIPE, &original, nullptr);
}

TEST_F(ConnectionTest, PrintWriterTimesOutWhenThePeerNeverReads) {
  // Small buffers on both sides fill up quickly, so the 16 MiB write stalls and the 300 ms timeout
  // is met. Unlike a gone peer, this is reported by an exception and not by a false result.
  int small = 4096;
  setsockopt(server_->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(client(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  PrintWriter writer(server_->getFd(), 300ms);
  const std::string big(16 << 20, 'w');
  try {
    writer.write(big.data(), 0, big.size());
    FAIL() << "16 MB went to a peer that reads nothing";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "timeout");
  }
  // The unread answer must not hold the close for its whole drain.
  server_->setDrainTimes(100ms, 500ms);
}

}  // namespace
}  // namespace diduvuvir
