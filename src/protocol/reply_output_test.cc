// The sending side of a command connection over a transport that records every send:
// what goes out in one send, partial sends, a peer that takes nothing and one that left.
#include "protocol/reply_output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "recording/timing.h"

namespace diduvuvir {
namespace {

using State = ReplyOutput::State;
using namespace std::chrono_literals;

// What the fake transport saw and how it behaves; outlives the output that owns the
// transport.
struct Wire {
  std::vector<std::string> sends;  // the bytes of each send that took any
  // How many bytes each send may take (taken from the front; unlimited when empty); 0
  // means "no room now" (EAGAIN).
  std::vector<std::size_t> room;
  bool roomComes = true;  // what waitWritable answers
  int waits = 0;
  int failWith = 0;   // errno of every send when set
  std::string kinds;  // for every byte that went out: 'L' in a line, 'D' in raw data
  std::string all() const {
    std::string text;
    for (const std::string& s : sends) text += s;
    return text;
  }
};

class FakeTransport : public ReplyOutput::Transport {
 public:
  explicit FakeTransport(Wire& wire) : wire_(wire) {}
  ssize_t send(const iovec* pieces, const PieceKind* kinds, int count) override {
    if (wire_.failWith != 0) {
      errno = wire_.failWith;
      return -1;
    }
    std::size_t limit = std::string::npos;
    if (!wire_.room.empty()) {
      limit = wire_.room.front();
      wire_.room.erase(wire_.room.begin());
    }
    if (limit == 0) {
      errno = EAGAIN;
      return -1;
    }
    std::string taken;
    for (int i = 0; i < count && taken.size() < limit; ++i) {
      const std::size_t want = std::min(pieces[i].iov_len, limit - taken.size());
      taken.append(static_cast<const char*>(pieces[i].iov_base), want);
      wire_.kinds.append(want, kinds[i] == PieceKind::kLines ? 'L' : 'D');
    }
    wire_.sends.push_back(taken);
    return static_cast<ssize_t>(taken.size());
  }
  bool waitWritable(std::chrono::milliseconds) override {
    ++wire_.waits;
    return wire_.roomComes;
  }

 private:
  Wire& wire_;
};

ReplyOutput outputOn(Wire& wire) {
  return ReplyOutput(std::make_unique<FakeTransport>(wire), Timing().sendTimeout);
}

TEST(ReplyOutput, LinesAppendedBeforeAFlushGoOutInOneSend) {
  Wire wire;
  ReplyOutput out = outputOn(wire);
  for (int i = 0; i < 100; ++i) out.append("OK \n");
  EXPECT_TRUE(wire.sends.empty());
  EXPECT_EQ(out.flush(), State::kOpen);
  ASSERT_EQ(wire.sends.size(), 1u);
  EXPECT_EQ(wire.sends[0].size(), 400u);
  EXPECT_FALSE(out.hasPending());
  // Nothing waiting: no send at all.
  EXPECT_EQ(out.flush(), State::kOpen);
  EXPECT_EQ(wire.sends.size(), 1u);
}

TEST(ReplyOutput, DataFollowsTheWaitingLinesInTheSameSend) {
  Wire wire;
  ReplyOutput out = outputOn(wire);
  out.append("HINT making image\n");
  std::string line = "701 sector 1\n", sector(2048, 'x');
  const iovec data[] = {{line.data(), line.size()}, {sector.data(), 0}, {sector.data(), 2048}};
  EXPECT_EQ(out.sendWithData(data), State::kOpen);
  ASSERT_EQ(wire.sends.size(), 1u);
  EXPECT_EQ(wire.sends[0], "HINT making image\n" + line + sector);
}

TEST(ReplyOutput, PartialSendsResumeWhereTheyStopped) {
  Wire wire;
  // Part of a line, then no room, then a few bytes splitting the second piece.
  wire.room = {3, 0, 0, 10, 2};
  ReplyOutput out = outputOn(wire);
  out.append("first line\n");
  std::string a = "701 sector 1\n", b = "abcdefgh";
  const iovec data[] = {{a.data(), a.size()}, {b.data(), b.size()}};
  EXPECT_EQ(out.sendWithData(data), State::kOpen);
  EXPECT_EQ(wire.all(), "first line\n" + a + b);
  EXPECT_EQ(wire.waits, 2);
}

// A transport that frames messages must know the lines from the data: the waiting lines
// and every piece keep their kind however the sends split them, and the bytes are those
// a byte stream gets.
TEST(ReplyOutput, EveryPieceKeepsItsKindThroughPartialSends) {
  Wire wire;
  wire.room = {4, 0, 9, 1, 3000, 7};
  ReplyOutput out = outputOn(wire);
  out.append("HINT making image\n");
  std::string a = "701 0\n", sector(2048, 's'), b = "701 1\n", c = "702 done\n";
  const iovec pieces[] = {{a.data(), a.size()}, {sector.data(), sector.size()},
                          {b.data(), b.size()}, {sector.data(), 0},
                          {sector.data(), 100}, {c.data(), c.size()}};
  const PieceKind kinds[] = {PieceKind::kLines, PieceKind::kData, PieceKind::kLines,
                             PieceKind::kData,  PieceKind::kData, PieceKind::kLines};
  EXPECT_EQ(out.sendWithData(pieces, kinds), State::kOpen);
  EXPECT_EQ(wire.all(), "HINT making image\n" + a + sector + b + sector.substr(0, 100) + c);
  EXPECT_EQ(wire.kinds, std::string(18 + a.size(), 'L') + std::string(2048, 'D') +
                            std::string(b.size(), 'L') + std::string(100, 'D') +
                            std::string(c.size(), 'L'));
  // Without kinds everything after the stored lines is data.
  Wire plain;
  ReplyOutput raw = outputOn(plain);
  raw.append("OK \n");
  const iovec data[] = {{sector.data(), 5}};
  EXPECT_EQ(raw.sendWithData(data), State::kOpen);
  EXPECT_EQ(plain.kinds, "LLLLDDDDD");
}

TEST(ReplyOutput, APeerThatTakesNothingForTheTimeOutStallsTheOutputForGood) {
  Wire wire;
  wire.room = {5, 0};
  wire.roomComes = false;
  ReplyOutput out = outputOn(wire);
  out.append("OK file continued\n");
  EXPECT_EQ(out.flush(), State::kStalled);
  EXPECT_EQ(wire.all(), "OK fi");
  // Everything later is dropped without another wait.
  out.append("HINT more\n");
  EXPECT_FALSE(out.hasPending());
  std::string sector(2048, 'x');
  const iovec data[] = {{sector.data(), sector.size()}};
  EXPECT_EQ(out.sendWithData(data), State::kStalled);
  EXPECT_EQ(wire.waits, 1);
  EXPECT_EQ(wire.all(), "OK fi");
}

TEST(ReplyOutput, ASendErrorMeansTheClientIsGone) {
  for (int error : {EPIPE, ECONNRESET, EBADF}) {
    Wire wire;
    wire.failWith = error;
    ReplyOutput out = outputOn(wire);
    out.append("OK \n");
    EXPECT_EQ(out.flush(), State::kGone) << error;
    EXPECT_EQ(out.state(), State::kGone);
  }
}

TEST(ReplyOutput, ASignalDuringASendIsNoFailure) {
  struct Interrupted : FakeTransport {
    using FakeTransport::FakeTransport;
    ssize_t send(const iovec* pieces, const PieceKind* kinds, int count) override {
      if (first) {
        first = false;
        errno = EINTR;
        return -1;
      }
      return FakeTransport::send(pieces, kinds, count);
    }
    bool first = true;
  };
  Wire wire;
  ReplyOutput out(std::make_unique<Interrupted>(wire), Timing().sendTimeout);
  out.append("OK \n");
  EXPECT_EQ(out.flush(), State::kOpen);
  EXPECT_EQ(wire.all(), "OK \n");
}

TEST(ReplyOutput, AStoreGrownPastItsBoundIsSentWithoutAFlush) {
  Wire wire;
  ReplyOutput out = outputOn(wire);
  const std::string line(1000, 'i');
  while (wire.sends.empty()) out.append(line);
  EXPECT_GT(wire.sends[0].size(), ReplyOutput::kMaxPending);
  EXPECT_FALSE(out.hasPending());
}

// Over a real socket whose peer never reads: the socket's buffers fill, and the send
// gives up once the (here short) time-out passes without progress.
TEST(ReplyOutput, ARealSocketWhosePeerNeverReadsStalls) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ReplyOutput out(std::make_unique<ReplyOutput::SocketTransport>(fds[0]), 50ms);
  const std::string block(1 << 20, 's');
  const iovec data[] = {{const_cast<char*>(block.data()), block.size()}};
  State state = State::kOpen;
  for (int i = 0; i < 64 && state == State::kOpen; ++i) state = out.sendWithData(data);
  EXPECT_EQ(state, State::kStalled);
  ::close(fds[1]);
  ::close(fds[0]);
}

}  // namespace
}  // namespace diduvuvir
