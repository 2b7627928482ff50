// The numbers of the upload commands: byte counts, modes and times, as the handlers get
// them after the argument escapes were undone.
#include "protocol/command_args.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/test_support.h"

namespace diduvuvir {
namespace {

using testing::thrownMessage;

// What each of the three parsers makes of one argument: the value in decimal, or the
// message it throws.
struct Row {
  std::string text;
  std::string count, mode, time;
};

std::string outcome(long long (*parse)(const String&), const std::string& text) {
  std::string result;
  const std::string message = thrownMessage([&] { result = std::to_string(parse(text)); });
  return message == "<no exception>" ? result : message;
}

long long countOf(const String& text) { return command_args::parseCount(text); }
long long modeOf(const String& text) { return command_args::parseMode(text); }
long long timeOf(const String& text) { return command_args::parseTime(text); }

TEST(CommandArgsTest, CountsModesAndTimesAreDigitsOnly) {
  const std::string bad = "error in command";
  const Row rows[] = {
      {"0", "0", "0", "0"},
      {"5", "5", "5", "5"},
      {"644", "644", "420", "644"},
      {"0100644", "100644", "33188", "100644"},
      {"1000000000", "1000000000", "134217728", "1000000000"},
      {"9", "9", bad, "9"},
      {"-5", bad, bad, "-5"},
      {"-0", bad, bad, "0"},
      // "\_-5" at protocol 1 and "%20-5" at protocol 4 arrive as a blank and "-5".
      {" -5", bad, bad, bad},
      {" 5", bad, bad, bad},
      {"\t5", bad, bad, bad},
      {"5 ", bad, bad, bad},
      {"5\n", bad, bad, bad},
      {"+5", bad, bad, bad},
      {"5-", bad, bad, bad},
      {"0x10", bad, bad, bad},
      {"1e3", bad, bad, bad},
      {"", bad, bad, bad},
      {"-", bad, bad, bad},
      {"9223372036854775807", "9223372036854775807", bad, "9223372036854775807"},
      {"9223372036854775808", bad, bad, bad},
      {"-9223372036854775808", bad, bad, "-9223372036854775808"},
      {"-9223372036854775809", bad, bad, bad},
      {"17777777777", "17777777777", "2147483647", "17777777777"},
      {"20000000000", "20000000000", bad, "20000000000"},
      {"99999999999999999999999", bad, bad, bad},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(countOf, row.text), row.count) << "count \"" << row.text << '"';
    EXPECT_EQ(outcome(modeOf, row.text), row.mode) << "mode \"" << row.text << '"';
    EXPECT_EQ(outcome(timeOf, row.text), row.time) << "time \"" << row.text << '"';
  }
}

}  // namespace
}  // namespace diduvuvir
