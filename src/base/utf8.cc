/*
 * Judges text one byte at a time in Checker::step; sequenceLength, isValid and repaired all go
 * through it, so they agree on what a well-formed sequence is.
 */
#include "base/utf8.h"

namespace diduvuvir::utf8 {

bool Checker::step(unsigned char c) {
  if (need_ > 0) {
    if (c < low_ || c > high_) return false;
    // Only the second byte can have a narrowed range, so it widens again here: after E0 the next
    // byte must be A0 to BF, the one after it 80 to BF.
    low_ = 0x80;
    high_ = 0xBF;
    --need_;
    return true;
  }
  if (c < 0x80) return true;
  low_ = 0x80;
  high_ = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so they end in the refusal below, as stray
  // continuation bytes do.
  if (c >= 0xC2 && c <= 0xDF) {
    need_ = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need_ = 2;
    if (c == 0xE0) low_ = 0xA0;   // overlong below U+0800
    if (c == 0xED) high_ = 0x9F;  // the surrogates U+D800-U+DFFF
  } else if (c >= 0xF0 && c <= 0xF4) {
    need_ = 3;
    if (c == 0xF0) low_ = 0x90;   // overlong below U+10000
    if (c == 0xF4) high_ = 0x8F;  // beyond U+10FFFF
  } else {
    return false;
  }
  return true;
}

std::size_t sequenceLength(std::string_view text, std::size_t at) {
  Checker checker;
  for (std::size_t i = at; i < text.size(); ++i) {
    if (!checker.step(static_cast<unsigned char>(text[i]))) return 0;
    if (checker.complete()) return i - at + 1;
  }
  return 0;
}

bool isValid(std::string_view text) {
  Checker checker;
  for (char c : text) {
    if (!checker.step(static_cast<unsigned char>(c))) return false;
  }
  return checker.complete();
}

std::string repaired(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = sequenceLength(text, at);
    if (length == 0) {
      out += replacement;
      // Skipping a single byte lets a good character right after a bad lead survive: C3 41 gives
      // the replacement, then "A".
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace diduvuvir::utf8
