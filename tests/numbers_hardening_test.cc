// Byte counts that are not plain decimal digits, sent over a real socket by a client that
// is not logged in. Both argument escapings can put a blank in front of a minus ("\_" up to
// protocol 3, "%20" from protocol 4); a count read past that blank used to reach the
// uploads as a negative number (a heap overflow in the audio converters' input buffer, a
// decoder loop that never ends, a file stored with a negative size). Each such count must
// be refused before a byte is read, so that what the client sends next is read as the
// next command lines, and the daemon must go on serving.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using testing::LineClient;
using testing::PrivateRoot;
using testing::RunningDaemon;
using Lines = std::vector<std::string>;

struct Case {
  const char* name;
  int protocol;
  Lines setup;       // commands sent first, each answered with OK
  std::string line;  // the command with the bad count
};

// More than the converters' 64 KiB input buffer, and harmless when read as commands.
constexpr int kFollowingLines = 14000;

// The next reply, or a line that says why there is none (the daemon hung or died).
Lines nextReply(LineClient& client) {
  try {
    return client.readReply();
  } catch (const std::exception& e) {
    return {std::string("no reply: ") + e.what()};
  }
}

class NegativeCount : public ::testing::TestWithParam<Case> {};

TEST_P(NegativeCount, IsRefusedAndTheStreamStaysInStep) {
  const Case& c = GetParam();
  PrivateRoot root;
  RunningDaemon daemon(root, {"MP3decoding = on", "oggDecoding = on", "soxPath = /usr/bin/sox",
                              "mpg123Path = /usr/bin/mpg123", "ogg123Path = /usr/bin/ogg123"});
  LineClient client(daemon.port());
  ASSERT_EQ(client.greet().back(), "OK connected");
  if (c.protocol != 1) {
    ASSERT_EQ(client.command("setProtocol " + std::to_string(c.protocol)), Lines{"OK "});
  }
  ASSERT_EQ(client.command("newSession"), Lines{"OK "});
  for (const std::string& line : c.setup)
    ASSERT_EQ(client.command(line).back().substr(0, 3), "OK ");

  // A hostile client sends the line and then as many bytes as it likes.
  std::string following;
  for (int i = 0; i < kFollowingLines; ++i) following += "noop\n";
  client.sendRaw(c.line + "\n" + following);
  ASSERT_EQ(nextReply(client), Lines{"ERR error in command"}) << daemon.output();
  for (int i = 0; i < kFollowingLines; ++i) ASSERT_EQ(client.readReply(), Lines{"OK "}) << i;
  EXPECT_EQ(client.command("noop"), Lines{"OK "});

  // Nothing was stored under the name, and other clients are still served.
  EXPECT_FALSE(fs::exists(root.spoolEntry(":unknown-0001/track001/x")));
  LineClient other(daemon.port());
  EXPECT_EQ(other.greet().back(), "OK connected");
  EXPECT_EQ(other.command("noop"), Lines{"OK "});
}

INSTANTIATE_TEST_SUITE_P(
    BlankBeforeMinus, NegativeCount,
    ::testing::Values(
        Case{"WavProtocol1", 1, {}, "putTrack wav \\_-5"},
        Case{"WavProtocol4", 4, {}, "putTrack wav %20-5"},
        Case{"Mp3Protocol1", 1, {}, "putTrack mp3 \\_-5"},
        Case{"OggProtocol1", 1, {}, "putTrack ogg \\_-5"},
        Case{"OggProtocol4", 4, {}, "putTrack ogg %20-5"},
        Case{"ContinuedWavProtocol4", 4, {"putTrack wav 0"}, "putTrack continue %20-5"},
        Case{"PutFileProtocol1", 1, {}, "putFile x \\_-5 644 0"},
        Case{"PutFileProtocol4", 4, {}, "putFile x %20-5 644 0"},
        Case{"PutFileContinueProtocol4", 4, {"putFileStart y"}, "putFileContinue %20-5"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace diduvuvir
