// The FIFO on real pipes: what it holds, in which order, when its reader stops.
#include "fifo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace diduvuvir::vdrive {
namespace {

// Both ends of a pipe, closed when the test is done with them.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeWrite();
    if (read >= 0) ::close(read);
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

std::string pattern(size_t size, size_t from = 0) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((from + i) * 131 % 251);
  return data;
}

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// Takes everything until the FIFO has ended and is empty, in pieces of `piece` bytes.
std::string drain(Fifo& fifo, size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    fifo.waitData();
    bool ended = fifo.ended();
    size_t n = fifo.take(buffer.data(), piece);
    out.append(buffer, 0, n);
    if (n == 0 && ended) return out;
  }
}

// The reader stops at a full buffer, refills as room is made, and the bytes come out in
// order however the ring wraps around: a capacity and pieces that never line up.
TEST(FifoTest, HoldsAtMostItsCapacityAndKeepsTheOrder) {
  Pipe pipe;
  const std::string data = pattern(100000);
  std::thread producer([&] {
    writeAll(pipe.write, data);
    pipe.closeWrite();
  });
  Fifo fifo(pipe.read, -1, 997);
  fifo.waitFilled();
  EXPECT_EQ(fifo.fill(), 997u);
  EXPECT_EQ(fifo.percent(), 100);
  // A full buffer is not read further, though the pipe has more.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fifo.bytesRead(), 997);
  EXPECT_FALSE(fifo.ended());

  char piece[300];
  ASSERT_EQ(fifo.take(piece, 300), 300u);
  EXPECT_EQ(std::string(piece, 300), data.substr(0, 300));
  EXPECT_LE(fifo.percent(), 100);
  std::string rest = drain(fifo, 313);
  producer.join();
  EXPECT_EQ(rest.size(), data.size() - 300);
  EXPECT_TRUE(rest == data.substr(300));
  EXPECT_EQ(fifo.error(), 0);
  EXPECT_GT(fifo.timesFull(), 0);
  EXPECT_GE(fifo.puts(), 100000 / 997);
}

// With a limit the reader takes that many bytes and leaves the rest of the input alone;
// an input shorter than the buffer ends the fill early.
TEST(FifoTest, StopsAtTheLimitOrTheEndOfInput) {
  Pipe pipe;
  writeAll(pipe.write, pattern(5000));
  {
    Fifo fifo(pipe.read, 1234, 4096);
    fifo.waitFilled();
    EXPECT_TRUE(fifo.ended());
    EXPECT_EQ(fifo.fill(), 1234u);
    EXPECT_EQ(drain(fifo, 4096), pattern(1234));
  }
  pipe.closeWrite();
  Fifo rest(pipe.read, -1, 1 << 20);
  rest.waitFilled();
  EXPECT_TRUE(rest.ended());
  EXPECT_EQ(rest.percent(), 0);  // 3766 bytes of a megabyte
  EXPECT_EQ(drain(rest, 1000), pattern(5000).substr(1234));
}

// A read error ends the input and is kept; an input that never comes does not keep the
// FIFO from being destroyed.
TEST(FifoTest, ReadErrorsAndInputThatNeverComes) {
  int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  {
    Fifo fifo(directory, -1, 4096);
    fifo.waitFilled();
    EXPECT_TRUE(fifo.ended());
    EXPECT_EQ(fifo.error(), EISDIR);
    EXPECT_EQ(fifo.fill(), 0u);
  }
  ::close(directory);

  Pipe silent;
  Fifo fifo(silent.read, -1, 4096);
  EXPECT_FALSE(fifo.ended());
  EXPECT_EQ(fifo.fill(), 0u);
  // Leaving the scope must not wait for the pipe's writer.
}

}  // namespace
}  // namespace diduvuvir::vdrive
