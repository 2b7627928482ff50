// The command protocol over a WebSocket against the real daemon on virtual drives: the
// same dialogue as over TCP (a burn, an image stream), the same admission, the handshake
// checked by the real server, and clients that break the framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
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
  ASSERT_EQ(overWebSocket.end()[-2], "OK cdrecord success")
      << joined(overWebSocket) << logTail(daemon);
  // The disc holds what went up in binary frames, byte for byte (ISO 9660 names: this
  // client's protocol makes no Rock Ridge image).
  const std::string img = testing::medium(root, 0);
  EXPECT_TRUE(testing::isoinfo({"-x", "/EVERY.BIN;1", "-i", img}) == everyByte(200000));
  EXPECT_EQ(testing::isoinfo({"-x", "/DOCS/README.TXT;1", "-i", img}), "hello disc\n");

  const Lines overTCP = burnOver(daemon, Framing::kLines);
  ASSERT_EQ(overTCP.end()[-2], "OK cdrecord success") << joined(overTCP) << logTail(daemon);
  EXPECT_EQ(joined(comparable(overWebSocket)), joined(comparable(overTCP)));
}

// What a createImage sends until its reply: the lines (the sector lines included) and
// the image made of the sectors after them.
struct Stream {
  Lines lines;
  std::string image;
};

Stream createImageOver(const RunningDaemon& daemon, Framing framing) {
  Lines greeting;
  auto client = open(daemon, framing, greeting);
  Stream stream;
  // Protocol 5 makes an image without Rock Ridge, whose entries would hold more times.
  EXPECT_EQ(client->command("setProtocol 5"), Lines{"OK "});
  EXPECT_EQ(client->command("newSession"), Lines{"OK "});
  // Without, the volume is named after the connection.
  EXPECT_EQ(client->command("setVolumeID STREAMED"), Lines{"OK "});
  EXPECT_EQ(testing::putFile(*client, "every.bin", everyByte(300000)), Lines{"OK file stored"});
  EXPECT_EQ(testing::putFile(*client, "small.txt", "small"), Lines{"OK file stored"});
  client->send("createImage");
  for (;;) {
    const std::string line = client->readLine(kJobMs);
    stream.lines.push_back(line);
    if (line.rfind("701 ", 0) == 0) stream.image += client->readBytes(2048, kJobMs);
    if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) break;
  }
  return stream;
}

std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// `image` with the times it was made at set to zero: those of the volume descriptors
// (with the publisher, which names the session's time) and of every directory record (an
// image without Rock Ridge has no others). Two images of the same files made a second
// apart are then the same.
std::string withoutTimes(std::string image) {
  constexpr std::size_t kSector = 2048;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> directories;  // extent, size
  for (std::size_t sector = 16; (sector + 1) * kSector <= image.size(); ++sector) {
    const std::size_t at = sector * kSector;
    const auto type = static_cast<unsigned char>(image[at]);
    if (type == 255) break;
    if (type != 1 && type != 2) continue;
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at + 318), 128, '\0');
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at + 813), 4 * 17, '\0');
    // The root directory's record, which the walk below does not see.
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at + 156 + 18), 7, '\0');
    directories.emplace_back(littleEndian32(image, at + 156 + 2),
                             littleEndian32(image, at + 156 + 10));
  }
  std::vector<std::uint32_t> seen;
  while (!directories.empty()) {
    const auto [extent, size] = directories.back();
    directories.pop_back();
    if (std::find(seen.begin(), seen.end(), extent) != seen.end()) continue;
    seen.push_back(extent);
    const std::size_t begin = std::size_t{extent} * kSector;
    const std::size_t end = std::min(image.size(), begin + size);
    for (std::size_t at = begin; at < end;) {
      const auto length = static_cast<unsigned char>(image[at]);
      if (length == 0) {
        at = (at / kSector + 1) * kSector;  // records do not cross sectors
        continue;
      }
      std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at + 18), 7, '\0');
      const bool isDirectory = (image[at + 25] & 2) != 0;
      const auto nameLength = static_cast<unsigned char>(image[at + 32]);
      const bool isSelfOrParent = nameLength == 1 && (image[at + 33] == 0 || image[at + 33] == 1);
      if (isDirectory && !isSelfOrParent)
        directories.emplace_back(littleEndian32(image, at + 2), littleEndian32(image, at + 10));
      at += length;
    }
  }
  return image;
}

// The image stream over a WebSocket: every sector line a text frame, its sector the
// binary data after it, and the image the same as the one a TCP client gets.
TEST(WebSocketDaemon, CreateImageOverAWebSocketStreamsTheSectorsOfTheTCPStream) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({}), kFastDrives);
  const Stream overTCP = createImageOver(daemon, Framing::kLines);
  ASSERT_EQ(overTCP.lines.back(), "OK cdrecord success") << joined(overTCP.lines);
  const Stream overWebSocket = createImageOver(daemon, Framing::kWebSocket);
  ASSERT_EQ(overWebSocket.lines.back(), "OK cdrecord success")
      << joined(overWebSocket.lines) << logTail(daemon);
  // The tool's own lines come from another pipe than the sectors: where they fall among
  // the sector lines is the tool's timing, the same over either transport.
  auto split = [](const Lines& lines) {
    std::pair<Lines, Lines> sectorsAndOthers;
    for (const std::string& line : lines)
      (line.rfind("701 ", 0) == 0 ? sectorsAndOthers.first : sectorsAndOthers.second)
          .push_back(line);
    return sectorsAndOthers;
  };
  EXPECT_EQ(split(overWebSocket.lines), split(overTCP.lines));
  ASSERT_EQ(overWebSocket.image.size(), overTCP.image.size());
  EXPECT_TRUE(withoutTimes(overWebSocket.image) == withoutTimes(overTCP.image));

  const std::string file = root.dir() + "/streamed.iso";
  testing::writeFile(file, overWebSocket.image);
  EXPECT_TRUE(testing::isoinfo({"-x", "/EVERY.BIN;1", "-i", file}) == everyByte(300000));
  EXPECT_EQ(testing::isoinfo({"-x", "/SMALL.TXT;1", "-i", file}), "small");
}

// WebSocket connections count against maxOpenConnections like any other: a client
// beyond the limit gets the refusal as its greeting and then the close; one that leaves
// makes room.
TEST(WebSocketDaemon, MaxOpenConnectionsCountsWebSocketConnections) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, {"maxOpenConnections = 2"});
  const std::string refusal = "ERR 2 users (the maximum) are already connected";
  LineClient plain(daemon.port());
  ASSERT_EQ(plain.greet().back(), "OK connected");
  auto first = LineClient::overWebSocket(daemon.port());
  ASSERT_EQ(first->greet().back(), "OK connected");

  auto third = LineClient::overWebSocket(daemon.port());
  EXPECT_EQ(third->greet().back(), refusal);
  EXPECT_TRUE(third->closedByServer());
  EXPECT_EQ(third->closeCode(), 1000);
  LineClient fourth(daemon.port());
  EXPECT_EQ(fourth.greet().back(), refusal);

  // The client's close ends its connection: once the server has closed it, its place is
  // free.
  first->sendClose(1000);
  EXPECT_TRUE(first->closedByServer());
  EXPECT_EQ(first->closeCode(), 1000);
  auto next = LineClient::overWebSocket(daemon.port());
  EXPECT_EQ(next->greet().back(), "OK connected");
  EXPECT_EQ(next->command("noop"), Lines{"OK "});
  EXPECT_EQ(plain.command("noop"), Lines{"OK "});
}

TEST(WebSocketDaemon, TheServerLetsInItsOwnPageAndClientsWithoutOriginOnly) {
  PrivateRoot root(1);
  RunningDaemon daemon(root);
  const std::string port = std::to_string(daemon.port());
  for (const testing::WebSocketOpening& opening :
       {testing::WebSocketOpening{}, testing::WebSocketOpening{"http://127.0.0.1:" + port, ""},
        testing::WebSocketOpening{"http://localhost:" + port, "localhost:" + port}}) {
    auto client = LineClient::overWebSocket(daemon.port(), opening);
    EXPECT_EQ(client->greet().back(), "OK connected") << opening.origin;
  }
  for (const std::string& origin :
       {std::string("http://evil.example"), "http://127.0.0.1:" + std::to_string(daemon.port() + 1),
        "https://127.0.0.1:" + port, std::string("null")}) {
    try {
      LineClient::overWebSocket(daemon.port(), {origin, ""});
      ADD_FAILURE() << origin << " was let in";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "handshake refused: HTTP/1.0 403 Forbidden") << origin;
    }
  }
}

// A client that breaks the framing gets the replies to what it sent before the fault,
// then the close with the code for its fault; the server goes on serving others.
TEST(WebSocketDaemon, AClientThatBreaksTheFramingIsClosedWithTheCodeOfItsFault) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({}));
  struct Case {
    const char* what;
    std::function<std::string(LineClient&)> frames;
    int code;
    std::string reply = "OK ";
  };
  auto header = [](int first, std::uint64_t length) {
    std::string out(1, static_cast<char>(first));
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
    return out + "mask";
  };
  const std::vector<Case> cases = {
      {"an unmasked frame", [](LineClient&) { return std::string("\x81\x04noop", 6); }, 1002},
      {"opcode 3", [](LineClient& c) { return c.frame(3, ""); }, 1002},
      {"a binary frame of 2^63 - 1 bytes",
       [&](LineClient&) { return header(0x82, 0x7FFFFFFFFFFFFFFFull); }, 1009},
      {"a text frame of 2^64 - 1 bytes",
       [&](LineClient&) { return header(0x81, 0xFFFFFFFFFFFFFFFFull); }, 1002},
      {"a binary frame of 1 MiB + 1 bytes",
       [&](LineClient&) { return header(0x82, (1 << 20) + 1); }, 1009},
      {"a line of 1023 bytes", [](LineClient& c) { return c.frame(1, std::string(1023, 'x')); },
       1009},
      {"a line that is not UTF-8", [](LineClient& c) { return c.frame(1, "noop caf\xE9"); }, 1007},
      {"two lines in one text message", [](LineClient& c) { return c.frame(1, "noop\nnoop"); },
       1003},
      {"a close without status", [](LineClient& c) { return c.frame(8, ""); }, 1005},
      {"a line with a tab", [](LineClient& c) { return c.frame(1, "no\top"); }, 1000,
       "ERR command contains control-characters"},
  };
  for (const Case& c : cases) {
    auto client = LineClient::overWebSocket(daemon.port());
    ASSERT_EQ(client->greet().back(), "OK connected") << c.what;
    client->sendRaw(client->frame(1, "noop") + c.frames(*client));
    EXPECT_EQ(client->readReply(), Lines{"OK "}) << c.what;
    if (c.reply != "OK ") {
      EXPECT_EQ(client->readReply(), Lines{c.reply}) << c.what;
    }
    EXPECT_TRUE(client->closedByServer()) << c.what;
    EXPECT_EQ(client->closeCode(), c.code) << c.what;
  }
  auto after = LineClient::overWebSocket(daemon.port());
  EXPECT_EQ(after->greet().back(), "OK connected");
  EXPECT_EQ(after->command("noop"), Lines{"OK "});
}

// A frame begun and never finished holds its own connection and nothing else; finished
// later, it is served.
TEST(WebSocketDaemon, AFrameNeverFinishedHoldsOnlyItsOwnConnection) {
  PrivateRoot root(1);
  RunningDaemon daemon(root);
  auto slow = LineClient::overWebSocket(daemon.port());
  ASSERT_EQ(slow->greet().back(), "OK connected");
  const std::string line = slow->frame(1, "noop");
  slow->sendRaw(line.substr(0, 5));
  for (Framing framing : {Framing::kLines, Framing::kWebSocket}) {
    auto other = testing::connect(daemon, "", "", framing);
    EXPECT_EQ(other->command("noop"), Lines{"OK "});
  }
  slow->sendRaw(line.substr(5));
  EXPECT_EQ(slow->readReply(), Lines{"OK "});
}

// Lines sent together with a ping and the close: every line gets its reply, the ping its
// pong, and the echo of the close comes last.
TEST(WebSocketDaemon, LinesBeforeTheClientsCloseAllGetTheirRepliesBeforeTheEcho) {
  PrivateRoot root(1);
  RunningDaemon daemon(root);
  auto client = LineClient::overWebSocket(daemon.port());
  ASSERT_EQ(client->greet().back(), "OK connected");
  std::string frames;
  for (int i = 0; i < 200; ++i) {
    frames += client->frame(1, i % 2 == 0 ? "noop" : "bogus" + std::to_string(i));
    if (i == 100) frames += client->frame(9, "are you there");
  }
  client->sendRaw(frames + client->frame(8, std::string("\x03\xE9", 2)));  // 1001
  for (int i = 0; i < 200; ++i) {
    const std::string line = client->readLine();
    if (i % 2 == 0) {
      ASSERT_EQ(line, "OK ") << i;
    } else {
      ASSERT_EQ(line.rfind("ERR ", 0), 0u) << i << ": " << line;
    }
  }
  EXPECT_TRUE(client->closedByServer());
  EXPECT_EQ(client->closeCode(), 1001);
  EXPECT_EQ(client->pongs(), 1);
}

// A job reads its client's cancel through the WebSocket while it writes, and answers a
// ping meanwhile.
TEST(WebSocketDaemon, ACancelDuringAWriteStopsIt) {
  PrivateRoot root(1);
  RunningDaemon daemon(
      root, withLog({}),
      {{"VDRIVE_SPEED", "4"}, {"DIDuvuvirDiscPoll", "1"}, {"DIDuvuvirBecomingReadyPause", "1"}});
  std::string big(2 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  auto client = sessionWith(daemon, {{"big.bin", big}}, Framing::kWebSocket);
  ASSERT_EQ(client->command("setSpeed 1"), Lines{"OK "});
  client->send("burnSession");
  Lines seen;
  ASSERT_TRUE(testing::readUntil(*client, daemon, "HINT Track 01:", seen));
  client->sendRaw(client->frame(9, "still writing?") + client->frame(1, "cancel"));
  const Lines reply = client->readReply(kJobMs);
  EXPECT_EQ(reply.back(), "ERR write cancelled") << joined(reply) << logTail(daemon);
  EXPECT_EQ(client->pongs(), 1);
  EXPECT_EQ(client->command("noop"), Lines{"OK "});
}

}  // namespace
}  // namespace diduvuvir
