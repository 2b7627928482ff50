/*
 * Tests the three value classes, the helpers that parse and copy them, and the items built from
 * them. The item tests set one value at a time and compare all four through slots(), so a step
 * that touches a value it should leave alone is noticed too. Tests of refused text compare the
 * message and then check that the old value is still there.
 */
#include "config/config_value.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/exception.h"
#include "config/config_item.h"

namespace diduvuvir {
namespace {

// The message of the Exception that `f` throws, or "no exception".
template <typename F>
std::string thrownMessage(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "no exception";
}

TEST(ValueClassesTest, InstanceOfIsExactAndPrintsTheirValue) {
  const Boolean yes(true);
  const Boolean no(false);
  const Integer negative(-42);
  const String text("abc");

  EXPECT_TRUE(yes.instanceOf("Boolean"));
  EXPECT_TRUE(yes.instanceOf("Object"));
  EXPECT_FALSE(yes.instanceOf("boolean"));
  EXPECT_FALSE(yes.instanceOf("Integer"));
  EXPECT_FALSE(yes.instanceOf("String"));
  EXPECT_TRUE(negative.instanceOf("Integer"));
  EXPECT_TRUE(negative.instanceOf("Object"));
  EXPECT_FALSE(negative.instanceOf("INTEGER"));
  EXPECT_FALSE(negative.instanceOf("Boolean"));
  EXPECT_FALSE(text.instanceOf("Integer"));
  // A null class name is answered with false and must not crash.
  EXPECT_FALSE(yes.instanceOf(nullptr));

  EXPECT_EQ(yes.toString(), "true");
  EXPECT_EQ(no.toString(), "false");
  EXPECT_EQ(negative.toString(), "-42");
  // The lowest value has no positive counterpart in 32 bits, so printing it by negating first
  // would go wrong.
  EXPECT_EQ(Integer(INT32_MIN).toString(), "-2147483648");
}

TEST(ParseIntegerTest, AcceptsDigitsAndALeadingMinus) {
  // "0012" is 12 because leading zeros do not switch to octal. The last two rows are the ends of
  // the 32-bit range.
  const struct {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {"42", 42},
      {"-42", -42},
      {"-0", 0},
      {"0012", 12},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseIntegerTest, RejectsAnythingElseWithTheWholeText) {
  // Besides blanks, signs and letters in the wrong place, the list holds the first number beyond
  // each end of the range, 2147483648 and -2147483649.
  for (const char* text : {"", "-", " ", " -42", "   7", "42 ", "4 2", "\t42", "42\t", "+42", "--1",
                           "- 1", "0x10", "1e3", "a", "2147483648", "-2147483649",
                           // Once taken as 1: the value wrapped.
                           "4294967297"}) {
    EXPECT_EQ(thrownMessage([&] { parseInteger(text); }),
              std::string("invalid integer <") + text + ">")
        << '"' << text << '"';
  }
  // The doubled brackets are right: the null text is itself printed as "<null>" inside the pair
  // that the message adds.
  EXPECT_EQ(thrownMessage([] { parseInteger(nullptr); }), "invalid integer <<null>>");
}

TEST(CopyValueTest, KeepsTheTargetClass) {
  Boolean flag(false);
  copyValue(flag, Boolean(true));
  EXPECT_TRUE(flag.value);

  Integer number(1);
  copyValue(number, Integer(-5));
  EXPECT_EQ(number.value, -5);

  String text("old");
  copyValue(text, String("new"));
  EXPECT_EQ(text, "new");

  // There is no conversion between classes: 1 is not taken for true, nor is the text "1" parsed as
  // a number.
  EXPECT_THROW(copyValue(flag, Integer(1)), Exception);
  EXPECT_THROW(copyValue(number, String("1")), Exception);
}

// The four slots of an item, as text, in the order default, edited, file, active.
std::string slots(const ConfigItem& item) {
  // An empty value leaves nothing between its blanks, so the blanks still show which slot is
  // which.
  return item.defaultValue().toString().str() + " " + item.editedValue().toString().str() + " " +
         item.fileValue().toString().str() + " " + item.activeValue().toString().str();
}

TEST(ConfigItemTest, StartsWithTheDefaultInAllSlots) {
  const auto item = ConfigItem::makeInteger("portNo", 12411);
  EXPECT_EQ(item->name(), "portNo");
  EXPECT_EQ(slots(*item), "12411 12411 12411 12411");
  EXPECT_EQ(item->lineNumber, -1);
  EXPECT_TRUE(item->errorMessage.isEmpty());
  EXPECT_TRUE(item->activeValue().instanceOf("Integer"));
}

TEST(ConfigItemTest, ValuesMoveBetweenTheSlots) {
  auto item = ConfigItem::makeInteger("logLevel", 1);

  // Setting the file value changes the third slot only; the active one follows with activate().
  item->setFileValue("3");
  EXPECT_EQ(slots(*item), "1 1 3 1");
  item->activate();
  EXPECT_EQ(slots(*item), "1 1 3 3");

  item->setEditedValue("5");
  EXPECT_EQ(slots(*item), "1 5 3 3");
  // The edit is dropped in favour of the file value, so 5 becomes 3 and not the default 1.
  item->resetEditedValue();
  EXPECT_EQ(slots(*item), "1 3 3 3");

  item->setEditedValue("-4");
  // Committing copies the edit to the file slot. The active value stays 3 until activate() runs.
  item->commitEditedValue();
  EXPECT_EQ(slots(*item), "1 -4 -4 3");
  item->activate();
  EXPECT_EQ(slots(*item), "1 -4 -4 -4");
}

TEST(ConfigItemTest, ParsesTextByTheItemType) {
  auto flag = ConfigItem::makeBoolean("laser", true);
  // A boolean may have blanks around it and be in any case, unlike an integer, which refuses a
  // blank.
  flag->setFileValue(" OFF ");
  EXPECT_EQ(flag->fileValue().toString(), "false");
  EXPECT_TRUE(flag->fileValue().instanceOf("Boolean"));

  auto text = ConfigItem::makeString("mkisofsArgs", "-x");
  // A string keeps its text as it is, including the blanks at both ends and the double one inside.
  text->setFileValue("  -a  -b ");
  EXPECT_EQ(text->fileValue().toString(), "  -a  -b ");

  // A bad text changes nothing.
  auto number = ConfigItem::makeInteger("portNo", 12411);
  number->setFileValue("100");
  EXPECT_EQ(thrownMessage([&] { number->setFileValue("12 "); }), "invalid integer <12 >");
  EXPECT_EQ(thrownMessage([&] { flag->setEditedValue("maybe"); }), "invalid boolean");
  EXPECT_EQ(slots(*number), "12411 12411 100 12411");
  // Only the file value of this item was set to false above. The edited value still holds the
  // default, and the refused "maybe" has not changed it.
  EXPECT_EQ(flag->editedValue().toString(), "true");
}

TEST(ConfigItemTest, PasswordEditIsNeverCommitted) {
  auto password = ConfigItem::makeString("password", "");
  password->setEditedValue("secret");
  password->commitEditedValue();
  // Only the second slot is filled. The text starts with the blank after the empty default and
  // ends with the two blanks around the empty file and active values.
  EXPECT_EQ(slots(*password), " secret  ");

  // Only the exact name is exempt.
  auto other = ConfigItem::makeString("Password", "");
  other->setEditedValue("secret");
  other->commitEditedValue();
  EXPECT_EQ(other->fileValue().toString(), "secret");
}

}  // namespace
}  // namespace diduvuvir
