#include "client/argument_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace diduvuvir::client {
namespace {

TEST(EncodeArgument, EscapesWhatTheServerWouldSplitOrChange) {
  const struct {
    std::string text;
    std::string word;
  } kCases[] = {
      {"plain-name.txt", "plain-name.txt"},
      {"My Disc", "My%20Disc"},
      {"100%", "100%25"},
      {"%20", "%2520"},  // a literal escape is not decoded twice
      {"tab\there", "tab%09here"},
      {"caf\xC3\xA9", "caf%E9"},   // é is U+00E9, which the server makes UTF-8 again
      {"\xE2\x82\xAC", "%u20AC"},  // the euro sign
      {"~!", "~!"},
      {"a\x7F", "a%7F"},
      // Bytes that are no UTF-8 go as they are; the server keeps 80 to FF unchanged.
      {"caf\xE9", "caf\xE9"},
      {"\xC3", "\xC3"},          // a cut sequence
      {"\xC0\xAF", "\xC0\xAF"},  // an overlong '/'
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(encodeArgument(c.text), c.word) << c.text;
    EXPECT_EQ(encodeArgument(c.text).find(' '), std::string::npos) << c.text;
  }
}

TEST(EncodeArgument, RefusesWhatCannotArriveUnchanged) {
  EXPECT_THROW(encodeArgument(""), EncodingError);
  EXPECT_THROW(encodeArgument(std::string("a\0b", 3)), EncodingError);
  EXPECT_THROW(encodeArgument("\xF0\x9F\x98\x80"), EncodingError);  // U+1F600
}

TEST(CommandLine, JoinsEncodedWordsAndKeepsTheServersLineLimit) {
  EXPECT_EQ(commandLine("putFile", {"a b/c%", "12", "644", "1000"}),
            "putFile a%20b/c%25 12 644 1000");
  const std::string name(1023 - std::string("mkdir  755 1").size(), 'n');
  EXPECT_EQ(commandLine("mkdir", {name, "755", "1"}).size(), kMaxCommandLine);
  EXPECT_THROW(commandLine("mkdir", {name + "n", "755", "1"}), EncodingError);
  // Escapes count: 341 blanks are 1023 bytes of "%20".
  EXPECT_THROW(commandLine("mkdir", {std::string(341, ' ')}), EncodingError);
}

TEST(DecodeText, UndoesTheServersNameEscapes) {
  EXPECT_EQ(decodeText("My%20Disc"), "My Disc");
  EXPECT_EQ(decodeText("caf%u00E9%u20AC"), "caf\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(decodeText("100%25"), "100%");
  EXPECT_EQ(decodeText("bad%zz%"), "bad%zz%");
  for (const std::string text : {"x y", "caf\xC3\xA9 \xE2\x82\xAC%", "a~!%b"}) {
    EXPECT_EQ(decodeText(encodeArgument(text)), text);
  }
}

}  // namespace
}  // namespace diduvuvir::client
