// The typed settings against the item table.

#include "config/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/exception.h"
#include "config/config.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::thrownMessage;

// A host without environment variables, files or kernel version file, so that every
// default is the built-in one.
HostEnvironment bareHost() {
  HostEnvironment host;
  host.getenv = [](const char*) -> std::optional<String> { return std::nullopt; };
  host.fileExists = [](const char*) { return false; };
  host.procVersionPath = "/nonexistent/version";
  return host;
}

class SettingsTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so a value set in one test does not reach the
  // next.
  SettingsTest() { config.createItems(bareHost()); }

  // Works in two steps: the text is stored as the item's file value, then activate makes it the
  // value the settings read.
  void setActive(const char* key, const char* value) {
    ConfigItem& item = config.item(String(key));
    item.setFileValue(value);
    item.activate();
  }

  Config config;
};

// Translates the list's type into the class name that instanceOf takes; kText is the odd one, as
// its class is "String".
const char* className(settings::SettingType type) {
  switch (type) {
    case settings::SettingType::kBoolean:
      return "Boolean";
    case settings::SettingType::kInteger:
      return "Integer";
    case settings::SettingType::kText:
      return "String";
  }
  return "";
}

// Every key of the list is an item of its type, once, and its setting reads the item's
// default in a fresh table: a misspelt or retyped key fails here.
TEST_F(SettingsTest, EveryKeyIsABuiltInItemOfItsType) {
  // Remembers the keys met so far: insert reports false for a key that is already in the set,
  // which exposes a double entry.
  std::set<std::string> seen;
  ASSERT_FALSE(settings::allSettings().empty());
  for (const settings::SettingKey& setting : settings::allSettings()) {
    SCOPED_TRACE(setting.key);
    EXPECT_TRUE(seen.insert(setting.key).second) << "listed twice";
    // Ends the test at once on a missing key, because the checks below need the item.
    ASSERT_GE(config.find(setting.key), 0) << "not in the item table";
    const ConfigItem& item = config.item(String(setting.key));
    // Compares the exact spelling, letter case included, whatever find accepted.
    EXPECT_EQ(item.name().str(), setting.key) << "the table spells it so";
    EXPECT_TRUE(item.defaultValue().instanceOf(className(setting.type)));

    // The active value can be compared with the default only while nothing has been set, so
    // setActive must not be called before this loop.
    const std::string expected = item.defaultValue().toString().str();
    switch (setting.type) {
      case settings::SettingType::kBoolean:
        // The setting is made from the key at run time instead of taken from its named constant,
        // so one loop can cover the whole list.
        EXPECT_EQ(settings::Setting<bool>{setting.key}(config) ? "true" : "false", expected);
        break;
      case settings::SettingType::kInteger:
        EXPECT_EQ(std::to_string(settings::Setting<int>{setting.key}(config)), expected);
        break;
      case settings::SettingType::kText:
        // The outer braces are for TextSetting, the inner ones for its base Setting<String>, which
        // holds the key.
        EXPECT_EQ(settings::TextSetting{{setting.key}}(config).str(), expected);
        EXPECT_EQ(settings::TextSetting{{setting.key}}.defaultValue(config).str(), expected);
        break;
    }
  }
}

TEST_F(SettingsTest, TheConstantsCarryTheirKeyAndType) {
  // The constant drops the hyphen, which a C++ name cannot have, while the key keeps it.
  EXPECT_STREQ(settings::defaultSpeedCDRW.key, "defaultSpeedCD-RW");
  EXPECT_STREQ(settings::logDir.key, "logDir");
  EXPECT_FALSE(settings::simulation(config));
  EXPECT_TRUE(settings::verify(config));
  EXPECT_EQ(settings::portNo(config), 12411);
  EXPECT_EQ(settings::defaultSpeedCDRW(config), 4);
  EXPECT_EQ(settings::mkisofsArgs(config).str(), "-disable-deep-relocation");
  // DIDUVUVIR_STATE_DIR is a string literal that the compiler joins with "/export", so the
  // expected path follows the macro.
  EXPECT_EQ(settings::exportDir(config).str(), DIDUVUVIR_STATE_DIR "/export");
}

TEST_F(SettingsTest, SettingsReadTheActiveValueAndTheDefaultStays) {
  setActive("simulation", "on");
  setActive("portNo", "4000");
  setActive("exportDir", "/srv/export");
  EXPECT_TRUE(settings::simulation(config));
  EXPECT_EQ(settings::portNo(config), 4000);
  EXPECT_EQ(settings::exportDir(config).str(), "/srv/export");
  // The active value is now "/srv/export", yet the default must still be the built-in path.
  EXPECT_EQ(settings::exportDir.defaultValue(config).str(), DIDUVUVIR_STATE_DIR "/export");
}

TEST_F(SettingsTest, AKeyMissingOrOfAnotherTypeThrowsAsTheGettersDo) {
  // The key lacks an "i", so no item has this name.
  EXPECT_EQ(thrownMessage([&] { settings::Setting<bool>{"simulaton"}(config); }),
            "simulaton does not exist");
  // Here the item exists but is a Boolean, and the message names the getter instead of the key.
  EXPECT_EQ(thrownMessage([&] { settings::Setting<int>{"simulation"}(config); }),
            "invalid item in getActiveInt");
  // createItems is not called on this Config, so even a key from the list is missing.
  Config empty;
  EXPECT_EQ(thrownMessage([&] { settings::spoolDir(empty); }), "spoolDir does not exist");
}

// Every tool has the items its path is chosen from, in simulation and for real.
TEST_F(SettingsTest, EveryToolHasItsPathItems) {
  using settings::Tool;
  // Written out by hand: a new Tool enumerator is covered only once it is added here too.
  const Tool tools[] = {Tool::kCdrdao,         Tool::kCdrecord,  Tool::kDvdRwFormat,
                        Tool::kDvdRwMediainfo, Tool::kGrowisofs, Tool::kMkisofs,
                        Tool::kMpg123,         Tool::kOgg123,    Tool::kReadcd,
                        Tool::kSetScheduler,   Tool::kSox,       Tool::kVerify};
  // Each tool is tried with the switch off and on, since its path is chosen from different items:
  // 12 tools make 24 rounds.
  for (const char* simulation : {"off", "on"}) {
    setActive("simulation", simulation);
    for (const Tool tool : tools) {
      const std::string name = settings::toolName(tool);
      SCOPED_TRACE(name + " with simulation " + simulation);
      // "<no exception>" is what thrownMessage gives when nothing was thrown. A failure ends the
      // test here, before the next line makes the same call unguarded.
      ASSERT_EQ(thrownMessage([&] { settings::toolPath(config, tool); }), "<no exception>");
      EXPECT_EQ(settings::toolPath(config, tool), config.getToolPath(String(name)));
    }
  }
  // The loop already ended with "on"; setting it again keeps the two checks below independent of
  // the loop's order.
  setActive("simulation", "on");
  EXPECT_EQ(settings::toolPath(config, Tool::kCdrecord).str(), "/usr/bin/cdrecord-dummy");
  EXPECT_EQ(settings::toolPath(config, Tool::kMkisofs).str(), DIDUVUVIR_STATE_DIR "/bin/mkisofs");
}

TEST_F(SettingsTest, WriterSpeedsAreTheItemsOfTheWriterAndMedium) {
  config.addItem(ConfigItem::makeInteger("device.0,1,0.CD-R", 24));
  // A speed of 0 is a stored value and must be read back as 0, unlike the missing item further
  // down, which throws.
  config.addItem(ConfigItem::makeInteger("device.0,1,0.CD", 0));
  EXPECT_EQ(settings::writerSpeed(config, "device.0,1,0", "CD-R"), 24);
  EXPECT_EQ(settings::writerSpeed(config, "device.0,1,0", "CD"), 0);
  EXPECT_EQ(thrownMessage([&] { settings::writerSpeed(config, "device.0,2,0", "CD"); }),
            "device.0,2,0.CD does not exist");
}

}  // namespace
}  // namespace diduvuvir
