// The writers' speed table of the editor pages.

#include "config/speed_table.h"

#include <gtest/gtest.h>

#include <string>

#include "base/exception.h"
#include "config/config.h"
#include "config/config_editor.h"
#include "config/config_value.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

// The order matters twice: addWriter pairs speeds with types by position, and the row test expects
// the cells in this order.
constexpr const char* kTypes[] = {"CD",    "CD-R",   "CD-RW", "DVD",
                                  "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};

// The options speedSelect prints for `speeds`, the one equal to `selected` marked.
std::string options(std::initializer_list<int> speeds, int selected) {
  // The speeds come from the caller and not from a rule, so each test states for itself what must
  // be offered.
  std::string text;
  for (const int v : speeds) {
    text += std::string("<option") + (v == selected ? " selected" : "") + " value=\"" +
            std::to_string(v) + "\">" + std::to_string(v) + "x</option>";
  }
  return text;
}

// Two writers with all their speed items; the second drive reports a name and model
// meant to break out of the page.
class SpeedTableTest : public ::testing::Test {
 protected:
  // Each list holds one speed per type in the order of kTypes: the first writer gets 16 for CD, 8
  // for CD-R and 4 for CD-RW.
  SpeedTableTest() {
    addWriter(0, "device.ACMERW9000-1", "ACME RW9000 1.0", {16, 8, 4, 0, 0, 0, 0, 0});
    addWriter(1, "device.EVIL\"><b>@CONFIGDIR@-1", "Evil <script>x</script>@HTTPDIR@",
              {40, 48, 24, 16, 4, 3, 4, 2});
    config.writerCount = 2;
  }

  void addWriter(int index, const char* key, const char* name, std::initializer_list<int> speeds) {
    WriterRecord& writer = config.writers[static_cast<std::size_t>(index)];
    writer.key = key;
    writer.name = name;
    // Steps through the list once per type without checking its end, so a caller must pass at
    // least eight speeds. The key has to be set before, as the item names are built from it.
    const int* speed = speeds.begin();
    for (const char* type : kTypes) {
      config.addItem(ConfigItem::makeInteger(writer.key + "." + type, *speed++));
    }
  }

  Config config;
};

TEST_F(SpeedTableTest, SelectionsOfferTheSpeedsOfTheirMedium) {
  const WriterRecord& acme = config.writers[0];
  // Stops after the dot, so that each check below adds its own medium type.
  const std::string head = "<select name=\"device.ACMERW9000-1.";
  // The marked 8 is the CD-R speed given in the constructor. The steps widen after 16, so 18 is
  // absent and 20 is the next speed.
  EXPECT_EQ(
      speedSelect(config, acme, "CD-R").str(),
      head + "CD-R\" size=\"1\"><option value=\"0\">-</option>" +
          options({1, 2, 4, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64},
                  8) +
          "</select>\n");

  // 32 is the highest speed a DVD selection offers, so this checks that the limit itself is
  // included and can be selected.
  config.item(String("device.ACMERW9000-1.DVD")).setEditedValue("32");
  EXPECT_EQ(speedSelect(config, acme, "DVD").str(),
            head + "DVD\" size=\"1\"><option value=\"0\">-</option>" +
                options({1, 2, 4, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32}, 32) + "</select>\n");

  for (const char* type : {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW"}) {
    SCOPED_TRACE(type);
    const String name = String("device.ACMERW9000-1.") + type;
    // 4 is offered and gets marked; 3 and 0 are not in the expected list, so no option is marked
    // for them.
    for (const int value : {4, 3, 0}) {
      config.item(name).setEditedValue(String::EMPTY + value);
      EXPECT_EQ(speedSelect(config, acme, type).str(),
                head + type + "\" size=\"1\"><option value=\"0\">-</option>" +
                    options({1, 2, 4, 6, 8}, value) + "</select>\n");
    }
  }
}

TEST_F(SpeedTableTest, SelectionsShowTheEditedValue) {
  config.item(String("device.ACMERW9000-1.CD")).setEditedValue("12");
  EXPECT_NE(speedSelect(config, config.writers[0], "CD")
                .view()
                .find("<option selected value=\"12\">12x</option>"),
            std::string_view::npos);
  // A speed that is not offered marks nothing.
  config.item(String("device.ACMERW9000-1.CD")).setEditedValue("18");
  // 18 is above 16 and no multiple of 4, so no option exists that could carry the mark.
  EXPECT_EQ(speedSelect(config, config.writers[0], "CD").view().find("selected"),
            std::string_view::npos);

  // A refused post's speed is selected in its place; one the item would not take leaves
  // the edited value selected.
  config.item(String("device.ACMERW9000-1.CD")).setEditedValue("12");
  // Posted values are found by item index, not by name, so the index is looked up first.
  const int cd = config.indexOf(String("device.ACMERW9000-1.CD"));
  // Two posts against an edited value of 12: "24" has no fault and replaces it, while "x" carries
  // a fault and leaves 12 selected.
  for (const auto& [posted, selected] :
       {std::pair<PostedValue, const char*>{{"24", FieldFault::kNone}, "24"},
        {{"x", FieldFault::kNotAnInteger}, "12"}}) {
    const PostedValues values{{cd, posted}};
    const std::string select = speedSelect(config, config.writers[0], "CD", &values).str();
    EXPECT_NE(select.find(std::string("<option selected value=\"") + selected + "\">"),
              std::string::npos)
        << posted.text.str();
    // The first and the last match are the same place, so exactly one option is marked and the
    // edited value is not marked beside the posted one.
    EXPECT_EQ(select.find("selected"), select.rfind("selected"));
  }
  // Showing a posted speed must not store it: the item still holds 12 after both rounds.
  EXPECT_EQ(config.item(cd).editedValue().toString().str(), "12");
}

TEST_F(SpeedTableTest, ARowPerWriterWithWhatTheDrivesReportEscaped) {
  const std::string table = speedTable(config).str();
  const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
  std::string expected;
  for (int i = 0; i < 2; ++i) {
    const WriterRecord& writer = config.writers[static_cast<std::size_t>(i)];
    expected +=
        "<tr>" + cell + std::to_string(i + 1) + "</td>" + cell +
        (i == 0 ? "ACME RW9000 1.0" : "Evil &lt;script&gt;x&lt;/script&gt;&#64;HTTPDIR&#64;") +
        "</td>";
    // The expected cells come from speedSelect itself, whose text the tests above check; this
    // comparison is about the frame, order and escaping of the rows.
    for (const char* type : kTypes) {
      expected += cell + speedSelect(config, writer, type).str() + "</td>";
    }
    expected += "</tr>";
  }
  EXPECT_EQ(table, expected);
  // "<script>" stands in the second writer's name and "<b>" in its key, so both ways from the
  // drive into the page are covered.
  EXPECT_EQ(table.find("<script>"), std::string::npos);
  EXPECT_EQ(table.find("<b>"), std::string::npos);
  // A name cannot form a variable of the page either.
  EXPECT_EQ(table.find('@'), std::string::npos);
  // Within the name attribute the quote has to become &quot;, or the key would end the attribute
  // early.
  EXPECT_NE(
      table.find("<select name=\"device.EVIL&quot;&gt;&lt;b&gt;&#64;CONFIGDIR&#64;-1.DVD-RW\""),
      std::string::npos);
  // The editor's own method has to give the same table when nothing was posted.
  EXPECT_EQ(ConfigEditor(config).speedTable().str(), table);

  // Both records are still filled in; the count alone decides how many rows are made.
  config.writerCount = 0;
  EXPECT_EQ(speedTable(config).str(), "");
}

TEST_F(SpeedTableTest, AMissingOrMistypedSpeedItemIsAnError) {
  // This record is not in config.writers yet, which speedSelect does not mind, as it only uses the
  // key.
  WriterRecord stranger;
  stranger.key = "device.NONE-1";
  EXPECT_THROW_MESSAGE(speedSelect(config, stranger, "CD"), "device.NONE-1.CD does not exist");
  // Now the name is found but belongs to a String item, so the lookup succeeds and the type check
  // throws.
  config.addItem(ConfigItem::makeString("device.NONE-1.CD", "fast"));
  EXPECT_THROW_MESSAGE(speedSelect(config, stranger, "CD"), "Integer expected");
  // As the third writer it fails at its first cell, CD, after two complete rows were built; the
  // exception leaves speedTable and no partial table is returned.
  config.writers[2] = stranger;
  config.writerCount = 3;
  EXPECT_THROW_MESSAGE(speedTable(config), "Integer expected");
}

}  // namespace
}  // namespace diduvuvir
