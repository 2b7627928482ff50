// Tests of the one number parser: what counts as a number, the sign rule, the octal
// base, and the range of every target type at both ends.
#include "base/number.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace diduvuvir {
namespace {

// What a text gives for an int field without and with negatives.
struct Row {
  std::string text;
  std::optional<int> unsignedField;
  std::optional<int> signedField;
};

TEST(NumberTest, WholeTextOfDigitsOnly) {
  const std::string max = std::to_string(std::numeric_limits<int>::max());
  const std::string min = std::to_string(std::numeric_limits<int>::min());
  const std::optional<int> none;
  const Row rows[] = {
      {"", none, none},
      {"0", 0, 0},
      {"007", 7, 7},
      {"42", 42, 42},
      {"-0", none, 0},
      {"-5", none, -5},
      {"-", none, none},
      {"--5", none, none},
      {"5-", none, none},
      {"1-2", none, none},
      // Blanks anywhere: the escapings of the protocol can put them in front of a sign.
      {" -5", none, none},
      {" 5", none, none},
      {"\t5", none, none},
      {"5 ", none, none},
      {"5\n", none, none},
      {"1 2", none, none},
      {"+5", none, none},
      {"1e3", none, none},
      {"0x10", none, none},
      {"12abc", none, none},
      {"1.0", none, none},
      {max, std::numeric_limits<int>::max(), std::numeric_limits<int>::max()},
      {"2147483648", none, none},
      {min, none, std::numeric_limits<int>::min()},
      {"-2147483649", none, none},
      {"99999999999999999999999", none, none},
      {"-99999999999999999999999", none, none},
      // Digits of other scripts: fullwidth one, Arabic-Indic five, superscript two.
      {"\xEF\xBC\x91", none, none},
      {"\xD9\xA5", none, none},
      {"1\xC2\xB2", none, none},
      {std::string("5\0", 2), none, none},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parseNumber<int>(row.text), row.unsignedField) << '"' << row.text << '"';
    EXPECT_EQ(parseNumber<int>(row.text, Minus::kAllowed), row.signedField)
        << '"' << row.text << '"';
  }
}

TEST(NumberTest, OctalTakesOnlyOctalDigits) {
  EXPECT_EQ(parseNumber<int>("644", Minus::kRefused, 8), 0644);
  EXPECT_EQ(parseNumber<int>("0100755", Minus::kRefused, 8), 0100755);
  EXPECT_EQ(parseNumber<int>("17777777777", Minus::kRefused, 8), std::numeric_limits<int>::max());
  EXPECT_EQ(parseNumber<int>("20000000000", Minus::kRefused, 8), std::nullopt);
  for (const char* bad : {"8", "9", "648", "0o644", " 644", "-644", "+644", ""}) {
    EXPECT_EQ(parseNumber<int>(bad, Minus::kRefused, 8), std::nullopt) << '"' << bad << '"';
  }
}

// The decimal text of one more than the number `digits` (no sign) stands for.
std::string plusOne(std::string digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return digits;
    }
    *it = '0';
  }
  return "1" + digits;
}

template <typename T>
class NumberRangeTest : public ::testing::Test {};
using TargetTypes = ::testing::Types<int, long long, unsigned, std::size_t, std::uint16_t,
                                     std::int64_t, std::uint64_t, short>;
TYPED_TEST_SUITE(NumberRangeTest, TargetTypes);

TYPED_TEST(NumberRangeTest, EveryValueOfTheTypeAndNothingBeyond) {
  using T = TypeParam;
  const T max = std::numeric_limits<T>::max();
  const T min = std::numeric_limits<T>::min();
  const std::string maxText = std::to_string(max);
  EXPECT_EQ(parseNumber<T>(maxText), max);
  EXPECT_EQ(parseNumber<T>(plusOne(maxText)), std::nullopt);
  EXPECT_EQ(parseNumber<T>(plusOne(maxText), Minus::kAllowed), std::nullopt);
  if constexpr (std::is_signed_v<T>) {
    const std::string minText = std::to_string(min);
    EXPECT_EQ(parseNumber<T>(minText, Minus::kAllowed), min);
    EXPECT_EQ(parseNumber<T>(minText), std::nullopt);
    EXPECT_EQ(parseNumber<T>("-" + plusOne(minText.substr(1)), Minus::kAllowed), std::nullopt);
  } else {
    // An unsigned field never takes a sign, not even for zero.
    EXPECT_EQ(parseNumber<T>("-0", Minus::kAllowed), std::nullopt);
    EXPECT_EQ(parseNumber<T>("-1", Minus::kAllowed), std::nullopt);
  }
}

}  // namespace
}  // namespace diduvuvir
