/*
 * Checks the UTF-8 rules on whole texts, on texts cut in two and at each byte position, and that
 * repaired text is itself valid.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diduvuvir {
namespace {

TEST(Utf8, IsCheckedAndRepairedByteForByte) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Each bad byte gives its own replacement, because the scan starts afresh one byte on: F4 90 80
  // 80 yields four. The NUL case passes its length, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBF", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBF"},
      {std::string("nul\0ok", 6), true, std::string("nul\0ok", 6)},
      {"caf\xE9", false, "caf" + r},
      {"\xC3", false, r},
      {"\xC0\xAF", false, r + r},
      {"\xED\xA0\x80", false, r + r + r},
      {"\xF4\x90\x80\x80", false, r + r + r + r},
      {"a\xFF" "b\xE2\x82", false, "a" + r + "b" + r + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::isValid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::repaired(c.in), c.repaired) << c.in;
    EXPECT_TRUE(utf8::isValid(utf8::repaired(c.in))) << c.in;
  }
}

// A check fed in pieces decides as the whole text does, wherever the cut falls; the
// lengths are what the metrics and the image tool's labels step by.
TEST(Utf8, PiecesAndSequenceLengths) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBF";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    utf8::Checker checker;
    bool ok = true;
    for (char c : text.substr(0, cut)) ok = ok && checker.step(static_cast<unsigned char>(c));
    // The first piece may end inside a character, so only the absence of a refusal is checked
    // here; complete() has to hold after the second piece.
    EXPECT_TRUE(ok) << cut;
    for (char c : text.substr(cut)) ok = ok && checker.step(static_cast<unsigned char>(c));
    EXPECT_TRUE(ok && checker.complete()) << cut;
  }
  // Characters start at offsets 0, 1, 3 and 6; the zeros are continuation bytes, where no sequence
  // can start.
  const std::vector<std::size_t> lengths = {1, 2, 0, 3, 0, 0, 4, 0, 0, 0};
  for (std::size_t at = 0; at < text.size(); ++at) {
    EXPECT_EQ(utf8::sequenceLength(text, at), lengths[at]) << at;
  }
  EXPECT_EQ(utf8::sequenceLength(text.substr(0, 4), 3), 0u) << "a cut sequence";
  EXPECT_EQ(utf8::repaired("caf\xE9 \xFF", "_"), "caf_ _");
}

}  // namespace
}  // namespace diduvuvir
