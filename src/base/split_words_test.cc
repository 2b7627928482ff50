#include "base/split_words.h"

#include <gtest/gtest.h>

namespace diduvuvir {
namespace {

using Words = std::vector<std::string>;

TEST(SplitWords, WordsBetweenBlanksAndTabs) {
  struct Case {
    const char* text;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"-v", {"-v"}},
      {"  driveropts=burnfree \t-eject  ", {"driveropts=burnfree", "-eject"}},
      // Taken literally: quotes and shell characters are part of the words.
      {"-V 'my disc' $HOME;x", {"-V", "'my", "disc'", "$HOME;x"}},
      // A line feed or carriage return is no separator of configured words.
      {"-a\r\n-b", {"-a\r\n-b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitWords(c.text), c.words) << c.text;
  // A command line's separators include the line's end.
  EXPECT_EQ(splitWords("W1 cancel\r\n", " \t\r\n"), (Words{"W1", "cancel"}));
}

}  // namespace
}  // namespace diduvuvir
