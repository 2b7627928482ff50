// The WebSocket framing of RFC 6455 as pure functions over bytes: an incremental decoder
// for the frames a client sends, the headers and frames a server sends, and the UTF-8
// checks a text message needs. Nothing here reads, writes or waits, so every byte
// sequence (split anywhere) can be fed in a test or a fuzzer.
//
// The decoder enforces what RFC 6455 requires of a server's peer: masked frames, no
// reserved bits (no extension is ever agreed), known opcodes, whole control frames of at
// most 125 bytes, minimal length encodings, messages that do not interleave, UTF-8 text
// and valid close codes. Each violation is a Failure carrying the close code to send:
// 1002 for a breach of the framing, 1007 for text that is no UTF-8, 1009 for a frame or
// message beyond the limits it was given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace diduvuvir::websocket {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// The status codes of a close frame (RFC 6455, 7.4.1).
namespace close_code {
constexpr std::uint16_t kNormal = 1000;
constexpr std::uint16_t kGoingAway = 1001;
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kUnacceptableData = 1003;
// Never sent: what a close frame without a status stands for.
constexpr std::uint16_t kNoStatus = 1005;
constexpr std::uint16_t kInvalidData = 1007;
constexpr std::uint16_t kTooBig = 1009;
}  // namespace close_code

// True for the codes a peer may put into a close frame: those RFC 6455 and its registry
// define for use on the wire, and the ranges for libraries (3000-3999) and private use
// (4000-4999).
bool isValidCloseCode(std::uint16_t code);

// The payload of a control frame is at most this long.
constexpr std::size_t kMaxControlPayload = 125;
// A frame header is at most this long (2 bytes, 8 bytes of length, 4 of mask).
constexpr std::size_t kMaxHeaderLength = 14;

// What the decoder accepts at most.
struct Limits {
  // A whole text message, all its fragments together.
  std::size_t textMessage = 0;
  // One binary frame (a binary message may go on for any number of frames).
  std::size_t binaryFrame = 0;
};

// One thing the decoder found, in the order of the bytes.
struct Event {
  enum class Kind : std::uint8_t {
    kText,     // a whole text message, checked as UTF-8
    kBinary,   // the next bytes of binary payload (a frame may arrive as several events)
    kPing,     // a ping with its payload, which the pong must carry back
    kPong,     // a pong (unasked ones are allowed): nothing to do
    kClose,    // the peer's close: `code` (kNoStatus when it gave none), its reason
    kFailure,  // the peer broke the protocol: `code` is the close code to answer with,
               // `payload` says what was wrong (for the log)
  };
  Kind kind;
  std::string payload;
  std::uint16_t code = 0;
};

// Decodes the frames a client sends, bytes in, events out. Bytes may come split at any
// point; the decoder keeps what it needs of an unfinished header, frame or message. After
// a kClose or a kFailure it is finished() and ignores all further bytes.
class FrameDecoder {
 public:
  explicit FrameDecoder(Limits limits) : limits_(limits) {}

  // Decodes `bytes` and appends the events they complete to `events`. Binary payload
  // is handed on as it arrives (at most one event per frame per call); text messages and
  // control frames only when complete.
  void feed(std::string_view bytes, std::vector<Event>& events);

  bool finished() const { return finished_; }
  // True while a frame or a fragmented message has begun and not ended.
  bool midFrame() const;

 private:
  // Checks the first two bytes of a header; false after a failure.
  bool checkStart(std::vector<Event>& events);
  // Checks the header once it is whole and sets up the frame; false after a failure.
  bool startFrame(std::vector<Event>& events);
  // The frame's payload has all arrived.
  void endFrame(std::vector<Event>& events);
  void fail(std::uint16_t code, std::string what, std::vector<Event>& events);

  Limits limits_;
  bool finished_ = false;

  // The header being read.
  std::array<unsigned char, kMaxHeaderLength> header_{};
  std::size_t headerHave_ = 0;
  std::size_t headerNeed_ = 2;
  bool inPayload_ = false;

  // The frame whose payload is being read.
  Opcode opcode_ = Opcode::kContinuation;
  bool fin_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t read_ = 0;
  std::array<unsigned char, 4> mask_{};

  // The data message in progress (kContinuation: none).
  Opcode message_ = Opcode::kContinuation;
  std::string text_;
  // The UTF-8 check of text_, fed as its fragments arrive.
  utf8::Checker utf8_;
  std::string control_;
};

// The header of an unmasked frame as a server sends it, FIN set unless `fin` is false,
// for `length` payload bytes: 2, 4 or 10 bytes written to `out`; returns the count.
std::size_t serverFrameHeader(Opcode opcode, std::uint64_t length,
                              std::array<char, kMaxHeaderLength>& out, bool fin = true);
// A whole unmasked frame as a server sends it.
std::string serverFrame(Opcode opcode, std::string_view payload);
// The payload of a close frame: the code in network order, then the reason.
std::string closePayload(std::uint16_t code, std::string_view reason = {});
// A frame as a client sends it, masked with `mask`.
std::string clientFrame(Opcode opcode, std::string_view payload, std::array<unsigned char, 4> mask,
                        bool fin = true);

}  // namespace diduvuvir::websocket
