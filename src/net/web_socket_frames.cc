/*
 * Turns the bytes of a WebSocket client into events and builds frames for both directions. feed()
 * alternates between header and payload: checkStart() judges the first two bytes, startFrame() the
 * whole header, and endFrame() runs once read_ reaches length_. opcode_ and fin_ belong to the
 * current frame while message_ spans all fragments of a data message, so a control frame may come
 * between two fragments. Text gathers in text_ and control payloads in control_, but binary bytes
 * go straight into the events. A close or a failure sets finished_, which stops the decoding for
 * good.
 */
#include "net/web_socket_frames.h"

#include <algorithm>

#include "base/utf8.h"

namespace diduvuvir::websocket {

namespace {

// Control opcodes have bit 3 set: 0x8, 0x9 and 0xA, against 0x0 to 0x2 for data.
bool isControl(Opcode opcode) { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }

bool isKnown(std::uint8_t opcode) { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA); }

}  // namespace

bool isValidCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  // 1004 is reserved; 1005, 1006 and 1015 stand for things no frame can say.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

bool FrameDecoder::midFrame() const {
  // Between two fragments no header or payload is pending, and only message_ tells that more must
  // come.
  return inPayload_ || headerHave_ > 0 || message_ != Opcode::kContinuation;
}

void FrameDecoder::fail(std::uint16_t code, std::string what, std::vector<Event>& events) {
  finished_ = true;
  events.push_back({Event::Kind::kFailure, std::move(what), code});
}

void FrameDecoder::feed(std::string_view bytes, std::vector<Event>& events) {
  std::size_t at = 0;
  while (!finished_) {
    if (!inPayload_) {
      // A header is read in steps: the first two bytes tell how long the rest is.
      while (headerHave_ < headerNeed_ && at < bytes.size()) {
        header_[headerHave_++] = static_cast<unsigned char>(bytes[at++]);
        if (headerHave_ == 2) {
          // The low seven bits are the length itself up to 125; 126 and 127 announce 2 or 8
          // further length bytes. A masked frame with 126 needs 2 + 2 + 4 = 8 header bytes, one
          // with 127 needs 14, which just fills header_.
          const unsigned length7 = header_[1] & 0x7F;
          headerNeed_ = 2 +
                        (length7 == 126   ? 2
                         : length7 == 127 ? 8
                                          : 0) +
                        ((header_[1] & 0x80) != 0 ? 4 : 0);
          // The first two bytes show most faults: a hostile header fails before the
          // rest of it (or its payload) is waited for.
          if (!checkStart(events)) return;
        }
      }
      if (headerHave_ < headerNeed_) return;
      if (!startFrame(events)) return;
      inPayload_ = true;
    }
    // Takes what the frame still lacks or what the input still has, whichever is less. A frame
    // without payload takes nothing and goes straight on to endFrame().
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(length_ - read_, bytes.size() - at));
    if (take > 0) {
      std::string* into = nullptr;
      if (isControl(opcode_)) {
        into = &control_;
      } else if (message_ == Opcode::kText) {
        into = &text_;
      } else {
        // A binary event at the end of the list is extended, even if an earlier frame began it.
        // The edges of binary events therefore say nothing about the edges of frames or messages.
        if (events.empty() || events.back().kind != Event::Kind::kBinary)
          events.push_back({Event::Kind::kBinary, {}, 0});
        // This points into the vector, so nothing may be added to events until the bytes are
        // written.
        into = &events.back().payload;
      }
      const std::size_t from = into->size();
      into->resize(from + take);
      // The mask index counts from the start of the frame, not of this chunk, so a payload split
      // anywhere decodes the same.
      for (std::size_t i = 0; i < take; ++i) {
        (*into)[from + i] =
            static_cast<char>(static_cast<unsigned char>(bytes[at + i]) ^ mask_[(read_ + i) & 3]);
      }
      if (into == &text_) {
        // Only the new bytes are checked. utf8_ keeps its state between calls, so a character may
        // be split across chunks or fragments.
        for (std::size_t i = from; i < text_.size(); ++i) {
          if (!utf8_.step(static_cast<unsigned char>(text_[i]))) {
            fail(close_code::kInvalidData, "text that is not UTF-8", events);
            return;
          }
        }
      }
      at += take;
      read_ += take;
    }
    if (read_ < length_) return;
    endFrame(events);
    if (at == bytes.size()) return;
  }
}

bool FrameDecoder::checkStart(std::vector<Event>& events) {
  const unsigned char first = header_[0];
  const unsigned char second = header_[1];
  if ((first & 0x70) != 0) {
    fail(close_code::kProtocolError, "reserved bits set", events);
    return false;
  }
  const std::uint8_t code = first & 0x0F;
  if (!isKnown(code)) {
    fail(close_code::kProtocolError, "unknown opcode " + std::to_string(code), events);
    return false;
  }
  const auto opcode = static_cast<Opcode>(code);
  const bool fin = (first & 0x80) != 0;
  const unsigned length7 = second & 0x7F;
  if ((second & 0x80) == 0) {
    fail(close_code::kProtocolError, "unmasked frame", events);
    return false;
  }
  if (isControl(opcode) && (!fin || length7 > kMaxControlPayload)) {
    fail(close_code::kProtocolError, "fragmented or oversized control frame", events);
    return false;
  }
  // A message_ of kContinuation means that no message is open, so there is nothing to continue.
  if (opcode == Opcode::kContinuation && message_ == Opcode::kContinuation) {
    fail(close_code::kProtocolError, "continuation without a message", events);
    return false;
  }
  if ((opcode == Opcode::kText || opcode == Opcode::kBinary) && message_ != Opcode::kContinuation) {
    fail(close_code::kProtocolError, "new message inside a fragmented one", events);
    return false;
  }
  // Set only after every check has passed; endFrame() relies on both.
  opcode_ = opcode;
  fin_ = fin;
  return true;
}

bool FrameDecoder::startFrame(std::vector<Event>& events) {
  const unsigned char second = header_[1];
  const unsigned length7 = second & 0x7F;
  std::uint64_t length = length7;
  std::size_t next = 2;
  if (length7 == 126) {
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
    next = 4;
    // Lengths below 126 fit into the first two bytes, so 126 followed by 00 7D, which is 125, is
    // refused.
    if (length < 126) {
      fail(close_code::kProtocolError, "length not in its shortest form", events);
      return false;
    }
  } else if (length7 == 127) {
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
    next = 10;
    if ((length >> 63) != 0) {
      fail(close_code::kProtocolError, "length with its top bit set", events);
      return false;
    }
    if (length <= 0xFFFF) {
      fail(close_code::kProtocolError, "length not in its shortest form", events);
      return false;
    }
  }
  const Opcode kind = opcode_ == Opcode::kContinuation ? message_ : opcode_;
  // text_ never grows beyond the limit, because each fragment passes this check before its payload
  // is read, so the subtraction cannot wrap. With a limit of 100 and 60 bytes gathered, a fragment
  // of 41 fails.
  if (kind == Opcode::kText && length > limits_.textMessage - text_.size()) {
    fail(close_code::kTooBig, "text message too long", events);
    return false;
  }
  if (kind == Opcode::kBinary && length > limits_.binaryFrame) {
    fail(close_code::kTooBig, "binary frame too long", events);
    return false;
  }
  // The mask is the last part of the header, right after the length bytes, so next is 2, 4 or 10.
  std::copy_n(header_.begin() + static_cast<std::ptrdiff_t>(next), 4, mask_.begin());
  length_ = length;
  read_ = 0;
  // A continuation or control frame leaves message_ as it is, so the open message keeps its type.
  if (opcode_ == Opcode::kText || opcode_ == Opcode::kBinary) message_ = opcode_;
  return true;
}

void FrameDecoder::endFrame(std::vector<Event>& events) {
  inPayload_ = false;
  headerHave_ = 0;
  headerNeed_ = 2;
  if (isControl(opcode_)) {
    std::string payload;
    // The swap leaves control_ empty for the next control frame.
    payload.swap(control_);
    if (opcode_ == Opcode::kPing) {
      events.push_back({Event::Kind::kPing, std::move(payload), 0});
    } else if (opcode_ == Opcode::kPong) {
      events.push_back({Event::Kind::kPong, std::move(payload), 0});
    } else if (payload.empty()) {
      finished_ = true;
      events.push_back({Event::Kind::kClose, {}, close_code::kNoStatus});
    } else if (payload.size() == 1) {
      fail(close_code::kProtocolError, "close frame of one byte", events);
    } else {
      // The code comes high byte first: 03 E8 gives 1000. The casts keep a byte above 0x7F from
      // being extended with its sign.
      const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                   static_cast<unsigned char>(payload[1]));
      std::string reason = payload.substr(2);
      if (!isValidCloseCode(code)) {
        fail(close_code::kProtocolError, "close code " + std::to_string(code), events);
      } else if (!utf8::isValid(reason)) {
        fail(close_code::kInvalidData, "close reason that is not UTF-8", events);
      } else {
        finished_ = true;
        events.push_back({Event::Kind::kClose, std::move(reason), code});
      }
    }
    // Leaving here keeps the FIN bit of a control frame from ending the data message around it.
    return;
  }
  if (!fin_) return;
  if (message_ == Opcode::kText) {
    if (!utf8_.complete()) {
      fail(close_code::kInvalidData, "text that ends inside a UTF-8 sequence", events);
      return;
    }
    events.push_back({Event::Kind::kText, std::move(text_), 0});
    // A moved-from string has no promised content, so it is cleared before the next message.
    text_.clear();
  }
  message_ = Opcode::kContinuation;
}

std::size_t serverFrameHeader(Opcode opcode, std::uint64_t length,
                              std::array<char, kMaxHeaderLength>& out, bool fin) {
  // A final text frame of 200 bytes gets the header 81 7E 00 C8.
  out[0] = static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  if (length < 126) {
    out[1] = static_cast<char>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length & 0xFF);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((length >> (56 - 8 * i)) & 0xFF);
  return 10;
}

std::string serverFrame(Opcode opcode, std::string_view payload) {
  std::array<char, kMaxHeaderLength> header{};
  const std::size_t length = serverFrameHeader(opcode, payload.size(), header);
  std::string frame(header.data(), length);
  frame.append(payload);
  return frame;
}

// Code 1002 becomes the bytes 03 EA. The reason is not cut, so the caller must keep it to 123
// bytes for the payload to stay within 125.
std::string closePayload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload.append(reason);
  return payload;
}

std::string clientFrame(Opcode opcode, std::string_view payload, std::array<unsigned char, 4> mask,
                        bool fin) {
  std::array<char, kMaxHeaderLength> header{};
  const std::size_t length = serverFrameHeader(opcode, payload.size(), header, fin);
  // Sets the mask bit beside the length; the four mask bytes must then follow the header directly.
  header[1] = static_cast<char>(header[1] | 0x80);
  std::string frame(header.data(), length);
  frame.append(reinterpret_cast<const char*>(mask.data()), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i & 3]);
  return frame;
}

}  // namespace diduvuvir::websocket
