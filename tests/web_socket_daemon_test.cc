// The command protocol over a WebSocket against the real daemon on virtual drives: the
// same dialogue as over TCP (a burn, an image stream), the same admission, the handshake
// checked by the real server, and clients that break the framing.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon_clients.h"
#include "job_clients.h"
#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace diduvuvir {
namespace {

using testing::Framing;
using testing::job;
using testing::joined;
using testing::kFastDrives;
using testing::kJobMs;
using testing::LineClient;
using testing::Lines;
using testing::logTail;
using testing::PrivateRoot;
using testing::RunningDaemon;
using testing::sessionWith;
using testing::withLog;

// Bytes of every value, line feeds and NULs included, as an upload must carry them.
std::string everyByte(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

// The lines of a job's reply with what differs from one run to the next made
// comparable: the progress of the drive and the times the tools report.
Lines comparable(const Lines& lines) {
  Lines out;
  static const std::regex kTimes("time: +[0-9.]+s");
  for (const std::string& line : lines) out.push_back(std::regex_replace(line, kTimes, "time: Ts"));
  return out;
}

// A client greeted over `framing`.
std::unique_ptr<LineClient> open(const RunningDaemon& daemon, Framing framing, Lines& greeting) {
  auto client = framing == Framing::kWebSocket ? LineClient::overWebSocket(daemon.port())
                                               : std::make_unique<LineClient>(daemon.port());
  greeting = client->greet();
  return client;
}

// The whole dialogue of a burn, as a client on `framing` sees it: the greeting, a client
// that shows the tools' lines and gets the writer prefix, uploads, the burn.
Lines burnOver(const RunningDaemon& daemon, Framing framing) {
  Lines transcript;
  auto client = open(daemon, framing, transcript);
  auto add = [&transcript](const Lines& lines) {
    transcript.insert(transcript.end(), lines.begin(), lines.end());
  };
  add(client->command("setProtocol 5"));
  add(client->command("newSession"));
  add(testing::putFile(*client, "docs/readme.txt", "hello disc\n"));
  add(testing::putFile(*client, "every.bin", everyByte(200000)));
  add(testing::putFile(*client, "empty", ""));
  add(client->command("setVolumeID OVER_WS"));
  add(job(*client, daemon, "burnSession"));
  add(client->command("noop"));
  return transcript;
}

TEST(WebSocketDaemon, ABurnOverAWebSocketGetsTheRepliesOfABurnOverTCP) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  const Lines overWebSocket = burnOver(daemon, Framing::kWebSocket);
  ASSERT_EQ(overWebSocket.end()[-2], "OK cdrecord success") << joined(overWebSocket)
                                                            << logTail(daemon);
  // The disc holds what went up in binary frames, byte for byte (ISO 9660 names: this
  // client's protocol makes no Rock Ridge image).
  const std::string img = testing::medium(root, 0);
  EXPECT_TRUE(testing::isoinfo({"-x", "/EVERY.BIN;1", "-i", img}) == everyByte(200000));
  EXPECT_EQ(testing::isoinfo({"-x", "/DOCS/README.TXT;1", "-i", img}), "hello disc\n");

  const Lines overTCP = burnOver(daemon, Framing::kLines);
  ASSERT_EQ(overTCP.end()[-2], "OK cdrecord success") << joined(overTCP) << logTail(daemon);
  EXPECT_EQ(joined(comparable(overWebSocket)), joined(comparable(overTCP)));
}

}  // namespace
}  // namespace diduvuvir
