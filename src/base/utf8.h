// Well-formed UTF-8: no overlong forms, no surrogates (U+D800-U+DFFF), nothing beyond
// U+10FFFF. Names, tool output and configuration values reach the daemon as bytes, and
// several outputs (WebSocket text frames, the metrics' labels, the image tool's labels)
// may carry only well-formed text; they all decide it by these rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace diduvuvir::utf8 {

// The length of the well-formed sequence that starts `text` at `at` (1 for ASCII), or 0
// when the bytes there are none (a stray continuation byte, a cut sequence, an
// overlong form, a surrogate, a value beyond U+10FFFF). `at` must be below text.size().
std::size_t sequenceLength(std::string_view text, std::size_t at);

// A check fed one byte at a time, for text that arrives in pieces.
class Checker {
 public:
  // False on a byte that cannot come at this point; the checker is then spent.
  bool step(unsigned char c);
  // True when no sequence is left open.
  bool complete() const { return need_ == 0; }

 private:
  // Continuation bytes still expected, and the range the next one must be in.
  int need_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
};

// True when all of `text` is well-formed.
bool isValid(std::string_view text);

// The U+FFFD replacement character.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `text` with every byte that is not part of a well-formed sequence replaced by
// `replacement`.
std::string repaired(std::string_view text, std::string_view replacement = kReplacement);

}  // namespace diduvuvir::utf8
