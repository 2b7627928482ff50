// The WebSocket frame decoder and encoder over byte strings: the frames of RFC 6455's own
// examples, a stream of frames split at every byte, and the faults a client can commit,
// each with the close code the server answers with.
#include "net/web_socket_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diduvuvir::websocket {
namespace {

constexpr Limits kLimits{.textMessage = 1022, .binaryFrame = 1 << 20};
constexpr std::array<unsigned char, 4> kMask{0x37, 0xfa, 0x21, 0x3d};

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string masked(Opcode opcode, std::string_view payload, bool fin = true) {
  return clientFrame(opcode, payload, kMask, fin);
}

// A frame header as a client would send it, with a declared length and no payload.
std::string header(int first, std::uint64_t length) {
  std::string out(1, static_cast<char>(first));
  if (length < 126) {
    out += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return out + "\x37\xfa\x21\x3d";
}

// The events of `stream` fed in pieces cut at `cuts`, with consecutive binary pieces
// joined: how a frame arrives must not change what it means.
std::vector<Event> decode(const std::string& stream, std::vector<std::size_t> cuts = {}) {
  FrameDecoder decoder(kLimits);
  std::vector<Event> events;
  std::size_t from = 0;
  cuts.push_back(stream.size());
  for (std::size_t cut : cuts) {
    decoder.feed(std::string_view(stream).substr(from, cut - from), events);
    from = cut;
  }
  std::vector<Event> joined;
  for (Event& e : events) {
    if (e.kind == Event::Kind::kBinary && !joined.empty() &&
        joined.back().kind == Event::Kind::kBinary) {
      joined.back().payload += e.payload;
    } else {
      joined.push_back(std::move(e));
    }
  }
  return joined;
}

std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    out += std::to_string(static_cast<int>(e.kind)) + ":" + std::to_string(e.code) + ":" +
           std::to_string(e.payload.size()) + ":" + e.payload.substr(0, 40) + "\n";
  }
  return out;
}

TEST(WebSocketFrames, TheExamplesOfRfc6455AreEncodedAndDecodedAsItShowsThem) {
  // A single-frame masked text message "Hello" (RFC 6455, 5.7).
  const std::string hello =
      bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  EXPECT_EQ(masked(Opcode::kText, "Hello"), hello);
  const std::vector<Event> events = decode(hello);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Kind::kText);
  EXPECT_EQ(events[0].payload, "Hello");
  // The same message unmasked, as a server sends it; 256 and 65536 bytes of binary data
  // take the 16-bit and the 64-bit length.
  EXPECT_EQ(serverFrame(Opcode::kText, "Hello"), bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  EXPECT_EQ(serverFrame(Opcode::kBinary, std::string(256, 'x')).substr(0, 4),
            bytes({0x82, 0x7E, 0x01, 0x00}));
  EXPECT_EQ(serverFrame(Opcode::kBinary, std::string(65536, 'x')).substr(0, 10),
            bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(serverFrame(Opcode::kClose, closePayload(1000, "bye")),
            bytes({0x88, 0x05, 0x03, 0xE8, 'b', 'y', 'e'}));
}

// Text in two fragments with a UTF-8 character cut between them and a ping between
// them, binary data with each length form, a pong and a close: split at every byte, and
// fed one byte at a time, the stream means what it means whole.
TEST(WebSocketFrames, AStreamSplitAtEveryByteGivesTheSameEvents) {
  const std::string big(70000, '\x5a');
  std::string medium;
  for (int i = 0; i < 300; ++i) medium += static_cast<char>(i);
  const std::string stream =
      masked(Opcode::kText, "putFile caf\xC3", false) + masked(Opcode::kPing, "are you there") +
      masked(Opcode::kContinuation, "\xA9 5 644 0") + masked(Opcode::kBinary, "ab") +
      masked(Opcode::kBinary, medium, false) + masked(Opcode::kContinuation, "", false) +
      masked(Opcode::kContinuation, big) + masked(Opcode::kText, "") +
      masked(Opcode::kPong, "") + masked(Opcode::kClose, closePayload(1001, "gone"));
  const std::vector<Event> whole = decode(stream);
  ASSERT_EQ(whole.size(), 6u) << describe(whole);
  EXPECT_EQ(whole[0].kind, Event::Kind::kPing);
  EXPECT_EQ(whole[0].payload, "are you there");
  EXPECT_EQ(whole[1].kind, Event::Kind::kText);
  EXPECT_EQ(whole[1].payload, "putFile caf\xC3\xA9 5 644 0");
  EXPECT_EQ(whole[2].kind, Event::Kind::kBinary);
  EXPECT_EQ(whole[2].payload, "ab" + medium + big);
  EXPECT_EQ(whole[3].kind, Event::Kind::kText);
  EXPECT_EQ(whole[3].payload, "");
  EXPECT_EQ(whole[4].kind, Event::Kind::kPong);
  EXPECT_EQ(whole[5].kind, Event::Kind::kClose);
  EXPECT_EQ(whole[5].code, 1001);
  EXPECT_EQ(whole[5].payload, "gone");
  const std::string expected = describe(whole);
  // Nothing after the close counts.
  EXPECT_EQ(describe(decode(stream + masked(Opcode::kText, "after the close"))), expected);

  // Every cut, except deep inside the long payload, where one cut is like the next.
  const std::size_t bigAt = stream.find(masked(Opcode::kContinuation, big));
  ASSERT_NE(bigAt, std::string::npos);
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    if (cut > bigAt + 64 && cut + 64 < bigAt + 14 + big.size()) continue;
    ASSERT_EQ(describe(decode(stream, {cut})), expected) << "cut at " << cut;
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(describe(decode(stream, everyByte)), expected);
}

TEST(WebSocketFrames, ACloseWithoutStatusAndAnUnaskedPongAreAccepted) {
  const std::vector<Event> events =
      decode(masked(Opcode::kPong, "x") + masked(Opcode::kClose, ""));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Event::Kind::kPong);
  EXPECT_EQ(events[1].kind, Event::Kind::kClose);
  EXPECT_EQ(events[1].code, close_code::kNoStatus);
  EXPECT_EQ(events[1].payload, "");
}

// Each fault ends the stream with one failure: nothing before it is lost, nothing after
// it is read, and its close code is the one RFC 6455 names for it. Declared lengths
// beyond the limits fail on the header alone, before any payload is waited for.
TEST(WebSocketFrames, EachFaultFailsWithItsCloseCode) {
  struct Case {
    const char* what;
    std::string stream;
    std::uint16_t code;
  };
  const std::string unmaskedHello = bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'});
  const std::vector<Case> cases = {
      {"an unmasked frame", unmaskedHello, 1002},
      {"an unmasked close", bytes({0x88, 0x00}), 1002},
      {"a reserved bit", bytes({0xC1, 0x80, 0, 0, 0, 0}), 1002},
      {"opcode 3", header(0x83, 0), 1002},
      {"opcode 0xB", header(0x8B, 0), 1002},
      {"a fragmented ping", header(0x09, 0), 1002},
      {"a ping of 126 bytes", header(0x89, 126) + std::string(126, 'p'), 1002},
      {"a continuation first", masked(Opcode::kContinuation, "x"), 1002},
      {"a text inside a fragmented text",
       masked(Opcode::kText, "a", false) + masked(Opcode::kText, "b"), 1002},
      {"a binary inside a fragmented text",
       masked(Opcode::kText, "a", false) + masked(Opcode::kBinary, "b"), 1002},
      {"a 16-bit length below 126", bytes({0x82, 0xFE, 0x00, 0x05, 1, 2, 3, 4}), 1002},
      {"a 64-bit length below 65536",
       bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 1, 2, 3, 4}), 1002},
      {"a 64-bit length with its top bit set",
       bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), 1002},
      {"a binary frame of 2^63 - 1 bytes", header(0x82, 0x7FFFFFFFFFFFFFFFull), 1009},
      {"a binary frame of 1 MiB + 1", header(0x82, (1u << 20) + 1), 1009},
      {"a text frame of 2^63 - 1 bytes", header(0x81, 0x7FFFFFFFFFFFFFFFull), 1009},
      {"a text frame over the line limit", header(0x81, 1023), 1009},
      {"a text message over the line limit in fragments",
       masked(Opcode::kText, std::string(1000, 'a'), false) + header(0x80, 23), 1009},
      {"a continuation of binary beyond 1 MiB",
       masked(Opcode::kBinary, "a", false) + header(0x80, (1u << 20) + 1), 1009},
      {"a stray continuation byte", masked(Opcode::kText, "\x80"), 1007},
      {"an overlong slash", masked(Opcode::kText, "\xC0\xAF"), 1007},
      {"a surrogate", masked(Opcode::kText, "\xED\xA0\x80"), 1007},
      {"a code point beyond U+10FFFF", masked(Opcode::kText, "\xF4\x90\x80\x80"), 1007},
      {"Latin-1 text", masked(Opcode::kText, "caf\xE9"), 1007},
      {"text ending inside a sequence", masked(Opcode::kText, "caf\xC3"), 1007},
      {"a close of one byte", masked(Opcode::kClose, "\x03"), 1002},
      {"close code 1005", masked(Opcode::kClose, closePayload(1005)), 1002},
      {"close code 999", masked(Opcode::kClose, closePayload(999)), 1002},
      {"close code 2000", masked(Opcode::kClose, closePayload(2000)), 1002},
      {"a close reason that is not UTF-8", masked(Opcode::kClose, closePayload(1000, "\xFF")),
       1007},
  };
  for (const Case& c : cases) {
    const std::string stream = masked(Opcode::kText, "noop") + c.stream + masked(Opcode::kText, "x");
    const std::vector<Event> events = decode(stream);
    // Binary data before the fault in its own frame was delivered as it came.
    ASSERT_GE(events.size(), 2u) << c.what << "\n" << describe(events);
    EXPECT_EQ(events.front().payload, "noop") << c.what;
    EXPECT_EQ(events.back().kind, Event::Kind::kFailure) << c.what << "\n" << describe(events);
    EXPECT_EQ(events.back().code, c.code) << c.what << ": " << events.back().payload;
    EXPECT_LE(events.size(), c.stream.starts_with(masked(Opcode::kBinary, "a", false)) ? 3u : 2u)
        << c.what << "\n" << describe(events);
  }
}

TEST(WebSocketFrames, TextAtTheLineLimitAndBinaryAtOneMebibytePass) {
  const std::string line(1022, 'l');
  const std::string data(1 << 20, 'd');
  const std::vector<Event> events = decode(masked(Opcode::kText, line.substr(0, 600), false) +
                                           masked(Opcode::kContinuation, line.substr(600)) +
                                           masked(Opcode::kBinary, data));
  ASSERT_EQ(events.size(), 2u) << describe(events);
  EXPECT_EQ(events[0].payload, line);
  EXPECT_EQ(events[1].payload, data);
}

TEST(WebSocketFrames, AFrameNeverCompletedYieldsNothingAndFailsNothing) {
  FrameDecoder decoder(kLimits);
  std::vector<Event> events;
  const std::string frame = masked(Opcode::kText, "noop");
  decoder.feed(std::string_view(frame).substr(0, 7), events);
  EXPECT_TRUE(decoder.midFrame());
  EXPECT_FALSE(decoder.finished());
  EXPECT_TRUE(events.empty());
  decoder.feed(std::string_view(frame).substr(7), events);
  EXPECT_FALSE(decoder.midFrame());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "noop");
}

}  // namespace
}  // namespace diduvuvir::websocket
