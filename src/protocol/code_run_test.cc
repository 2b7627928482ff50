// The bytes of a run of code lines as one send carries them.
#include "protocol/code_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diduvuvir {
namespace {

std::string joined(std::span<const iovec> pieces) {
  std::string bytes;
  for (const iovec& piece : pieces)
    bytes.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
  return bytes;
}

TEST(CodeRunTest, LinesCarryPrefixAndDataInOrder) {
  const std::string first(2048, 'a');
  const std::string second(2048, 'b');
  const std::vector<JobChannel::CodeWithData> run = {
      {701, "0", first.data(), first.size()},
      {702, "dummy 3", nullptr, 0},
      {701, "1", second.data(), second.size()},
  };
  CodeRun builder;
  struct Case {
    std::string_view prefix;
    std::string expected;
  };
  const Case cases[] = {
      {"", "701 0\n" + first + "702 dummy 3\n701 1\n" + second},
      {"W2 ", "701 W2 0\n" + first + "702 W2 dummy 3\n701 W2 1\n" + second},
  };
  for (const Case& c : cases) {
    const std::span<const iovec> pieces = builder.build(run, c.prefix, 8190);
    // A line without data adds no empty piece.
    EXPECT_EQ(pieces.size(), 5u) << c.prefix;
    EXPECT_EQ(joined(pieces), c.expected) << c.prefix;
    // The sectors are sent from where they lie, not copied.
    EXPECT_EQ(pieces[1].iov_base, first.data());
  }
}

TEST(CodeRunTest, LinesAreCutToTheLongestReplyPrefixCounted) {
  const std::string text(20, 'x');
  const std::vector<JobChannel::CodeWithData> run = {{701, text.c_str(), nullptr, 0}};
  CodeRun builder;
  EXPECT_EQ(joined(builder.build(run, "W1 ", 10)), "701 W1 xxxxxxx\n");
  EXPECT_EQ(joined(builder.build(run, "W1 ", 2)), "701 W1\n");
  EXPECT_EQ(joined(builder.build(run, "", 20)), "701 " + text + "\n");
}

TEST(CodeRunTest, AKeptBuilderStartsEachRunAfresh) {
  CodeRun builder;
  std::vector<JobChannel::CodeWithData> large;
  const std::string sector(2048, 's');
  for (int i = 0; i < 500; ++i) large.push_back({701, String() + i, sector.data(), sector.size()});
  const std::span<const iovec> many = builder.build(large, "", 8190);
  EXPECT_EQ(many.size(), 1000u);
  EXPECT_EQ(joined(many.subspan(998)), "701 499\n" + sector);
  const std::vector<JobChannel::CodeWithData> small = {{701, "7", sector.data(), sector.size()}};
  EXPECT_EQ(joined(builder.build(small, "", 8190)), "701 7\n" + sector);
}

}  // namespace
}  // namespace diduvuvir
