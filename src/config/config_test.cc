/*
 * Checks the table of configuration items and the getters that read it. The table tests add items
 * to an empty Config to pin down order, lookup, duplicates and the size limit. The ConfigTest
 * fixture instead fills the table with the built-in items under a fixed environment, and its tests
 * change single items through setActive. Failures are compared by message text, which
 * thrownMessage extracts from the exception.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/log.h"

namespace diduvuvir {
namespace {

// Turns the outcome of a call into a string. A call that does not throw gives "no exception",
// which then fails the comparison with the expected message; exceptions of other types pass
// through to the test framework.
template <typename F>
std::string thrownMessage(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "no exception";
}

std::vector<std::string> names(const Config& c) {
  std::vector<std::string> result;
  for (int i = 0; i < c.itemCount(); ++i) result.push_back(c.item(i).name().str());
  return result;
}

// A configuration with the built-in items and an environment that sets nothing and
// has no files, so the defaults are the same on every host.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    HostEnvironment host;
    host.getenv = [](const char*) { return std::nullopt; };
    host.fileExists = [](const char*) { return false; };
    host.procVersionPath = "/nonexistent/version";
    c.createItems(host);
  }

  // Does both steps a value needs to take effect: the text is set as the file value, and activate
  // then makes it the one the active getters return.
  void setActive(const char* name, const char* text) {
    ConfigItem& item = c.item(name);
    item.setFileValue(text);
    item.activate();
  }

  Config c;
};

TEST(ConfigTableTest, KeepsItemsInCaseInsensitiveOrder) {
  Config c;
  // The names are added unsorted and in mixed case. Plain byte order would put "C" and "D" before
  // "a"; and "dvd+rw-formatPath" comes before "DVDSupport" because '+' sorts before a letter.
  for (const char* name : {"b", "D", "a", "C", "dvd+rw-formatPath", "DVDSupport", "device.x"}) {
    c.addItem(ConfigItem::makeInteger(name, 0));
  }
  EXPECT_EQ(names(c), (std::vector<std::string>{"a", "b", "C", "D", "device.x", "dvd+rw-formatPath",
                                                "DVDSupport"}));
  // addItem returns the position it inserted at: "bb" goes after "a" and "b", so 2. The items
  // behind it move up by one, which is why "c" is found at 3 and "DVDSUPPORT" at 7 below.
  EXPECT_EQ(c.addItem(ConfigItem::makeInteger("bb", 0)), 2);
  for (int i = 0; i < c.itemCount(); ++i) {
    EXPECT_EQ(c.find(c.item(i).name()), i);
    // A longer name that merely begins with an item's name must not be found.
    EXPECT_EQ(c.find(String(c.item(i).name().str() + "x")), -1);
  }
  EXPECT_EQ(c.find("c"), 3);
  EXPECT_EQ(c.find("DVDSUPPORT"), 7);
  // The empty name and "0" sort before the first item and "zzz" after the last, so these searches
  // run off either end of the table.
  EXPECT_EQ(c.find(""), -1);
  EXPECT_EQ(c.find("0"), -1);
  EXPECT_EQ(c.find("zzz"), -1);
  EXPECT_EQ(Config().find("a"), -1);
}

TEST(ConfigTableTest, RefusesDuplicatesIgnoringCase) {
  Config c;
  c.addItem(ConfigItem::makeInteger("logLevel", 1));
  // The message uses the spelling of the refused name, and the value 1 read below shows that the
  // first item was not overwritten.
  EXPECT_EQ(thrownMessage([&] { c.addItem(ConfigItem::makeInteger("LOGlevel", 2)); }),
            "LOGlevel already exists");
  ASSERT_EQ(c.itemCount(), 1);
  EXPECT_EQ(c.getActiveInt("loglevel"), 1);
  EXPECT_EQ(thrownMessage([&] { c.indexOf("nothing"); }), "nothing does not exist");
}

TEST(ConfigTableTest, RefusesThe201stItemAndStaysIntact) {
  Config c;
  for (int i = 0; i < Config::kMaxItems; ++i) {
    // 7919 shares no factor with 1000, so the products give 200 different numbers in scattered
    // order: 0, 919, 838 and so on. Insertions therefore land all over the table and not just at
    // its end.
    c.addItem(ConfigItem::makeInteger(String("device.") + (i * 7919 % 1000), i));
  }
  EXPECT_EQ(thrownMessage([&] { c.addItem(ConfigItem::makeInteger("a", 0)); }),
            "Cannot add a: the configuration table is full (200 items)");
  ASSERT_EQ(c.itemCount(), Config::kMaxItems);
  EXPECT_EQ(c.find("a"), -1);
  for (int i = 0; i < Config::kMaxItems; ++i) {
    // Each value is the loop index, so an item shifted away from its name by an insertion would
    // show up here.
    EXPECT_EQ(c.getActiveInt(String("device.") + (i * 7919 % 1000)), i);
  }
  // A duplicate of a full table is still reported as a duplicate.
  EXPECT_EQ(thrownMessage([&] { c.addItem(ConfigItem::makeInteger("DEVICE.0", 0)); }),
            "DEVICE.0 already exists");
}

TEST_F(ConfigTest, GettersFindNamesIgnoringCase) {
  setActive("logLevel", "4");
  EXPECT_EQ(c.getActiveInt("LOGLEVEL"), 4);
  EXPECT_EQ(c.getActiveInt("portNo"), 12411);
  EXPECT_EQ(c.getActiveValue("HttpDir"), DIDUVUVIR_HTTP_DIR);
  EXPECT_TRUE(c.getActiveBoolean("dvdsupport"));
  EXPECT_EQ(c.getDefaultValue("cssfile"), "/default.css");

  // Only the edited value changes, as activate is not called. The editor getter therefore sees
  // true while the active one keeps its default of false.
  c.item("simulation").setEditedValue("on");
  EXPECT_TRUE(c.getEditorBoolean("Simulation"));
  EXPECT_FALSE(c.getActiveBoolean("Simulation"));
}

TEST_F(ConfigTest, GettersReportMissingNamesAndWrongTypes) {
  // Two kinds of failure are told apart: a wrong type names the getter, a missing item names the
  // item. The last row shows that getToolPath looks up the tool name with "Path" appended.
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { c.getActiveValue("portNo"); }, "invalid item in getActiveValue"},
      {[&] { c.getActiveValue("nothing"); }, "nothing does not exist"},
      {[&] { c.getActiveInt("logDir"); }, "invalid item in getActiveInt"},
      {[&] { c.getActiveInt("verify"); }, "invalid item in getActiveInt"},
      {[&] { c.getActiveInt("noSuchNumber"); }, "noSuchNumber does not exist"},
      {[&] { c.getActiveBoolean("portNo"); }, "invalid item in getActiveBoolean"},
      {[&] { c.getActiveBoolean("noSuchFlag"); }, "noSuchFlag does not exist"},
      {[&] { c.getEditorBoolean("logDir"); }, "invalid item in getEditorBoolean"},
      {[&] { c.getEditorBoolean("noSuchFlag"); }, "noSuchFlag does not exist"},
      {[&] { c.getDefaultValue("verify"); }, "invalid item in getDefaultValue"},
      {[&] { c.getDefaultValue("noSuchText"); }, "noSuchText does not exist"},
      {[&] { c.getToolPath("noSuchTool"); }, "noSuchToolPath does not exist"},
  };
  for (const auto& t : cases) EXPECT_EQ(thrownMessage(t.call), t.message);
}

TEST_F(ConfigTest, ActiveValueIsACopy) {
  // Held across the change below, so it must still show the old text afterwards. The default is
  // stored separately and does not move either.
  const String before = c.getActiveValue("spoolDir");
  setActive("spoolDir", "/tmp/elsewhere");
  EXPECT_EQ(before, "/var/spool/DIDuvuvir");
  EXPECT_EQ(c.getActiveValue("spoolDir"), "/tmp/elsewhere");
  EXPECT_EQ(c.getDefaultValue("spoolDir"), "/var/spool/DIDuvuvir");
}

TEST_F(ConfigTest, ToolPathFollowsSimulation) {
  // Give every tool item a recognisable value: its own name.
  for (int i = 0; i < c.itemCount(); ++i) {
    ConfigItem& item = c.item(i);
    if (item.name().endsWith("Path")) {
      // With each path set to its item's name, the string getToolPath returns tells which item it
      // read.
      item.setFileValue(item.name());
      item.activate();
    }
  }
  const struct {
    const char* tool;
    const char* withoutSimulation;
    const char* withSimulation;
  } cases[] = {
      {"cdrecord", "cdrecordInternalPath", "cdrecordSimulationPath"},
      {"cdrdao", "cdrdaoInternalPath", "cdrdaoSimulationPath"},
      {"mkisofs", "mkisofsInternalPath", "mkisofsInternalPath"},
      {"readcd", "readcdInternalPath", "readcdInternalPath"},
      {"growisofs", "growisofsPath", "growisofsSimulationPath"},
      {"dvd+rw-format", "dvd+rw-formatPath", "dvd+rw-formatSimulationPath"},
      {"dvd+rw-mediainfo", "dvd+rw-mediainfoPath", "dvd+rw-mediainfoPath"},
      {"verify", "verifyPath", "verifySimulationPath"},
      {"sox", "soxPath", "soxPath"},
      {"mpg123", "mpg123Path", "mpg123Path"},
      {"ogg123", "ogg123Path", "ogg123Path"},
      {"rootGate", "rootGatePath", "rootGatePath"},
      {"setScheduler", "setSchedulerPath", "setSchedulerPath"},
  };
  for (const auto& t : cases) EXPECT_EQ(c.getToolPath(t.tool), t.withoutSimulation) << t.tool;
  // Switching simulation on moves only the tools that have a simulation item. mkisofs and readcd
  // keep their internal path, and sox, for example, its plain one.
  setActive("simulation", "true");
  for (const auto& t : cases) EXPECT_EQ(c.getToolPath(t.tool), t.withSimulation) << t.tool;

  // Tool names are matched exactly; item names are not.
  EXPECT_EQ(c.getToolPath("MKISOFS"), "mkisofsPath");
}

TEST_F(ConfigTest, RefreshCopiesFeedsThePlainFieldsAndTheLog) {
  setActive("debug", "mkisofs cdrecord");
  setActive("logLevel", "5");
  // The three limits get different numbers so that a mix-up between the fields would be noticed.
  setActive("maxMBytesInSpoolDir", "123");
  setActive("maxMBytesPerSession", "45");
  setActive("reservedMBytes", "6");
  setActive("supportForm", "off");
  setActive("logDir", "/tmp/logs");

  // A separate Log is passed in, so the test can see which settings refreshCopies hands on without
  // touching the server's log.
  Log log;
  c.refreshCopies(log);
  EXPECT_EQ(c.logLevel, 5);
  const Config::SpoolLimits limits = c.spoolLimits();
  EXPECT_EQ(limits.maxMBytesInSpoolDir, 123);
  EXPECT_EQ(limits.maxMBytesPerSession, 45);
  EXPECT_EQ(limits.reservedMBytes, 6);
  EXPECT_EQ(log.logLevel(), 5);
  EXPECT_FALSE(log.supportForm());
  EXPECT_EQ(log.debugCategories(), "mkisofs cdrecord");
  EXPECT_EQ(log.logDir(), "/tmp/logs");
}

TEST(ConfigFieldsTest, StartAtTheirInitialValues) {
  // createItems is not called here, so these values come from the Config object alone and hold
  // before any file is read.
  Config c;
  EXPECT_EQ(c.itemCount(), 0);
  EXPECT_EQ(c.configDir, "/etc/DIDuvuvir");
  EXPECT_EQ(c.configFile, "/etc/DIDuvuvir/config");
  EXPECT_EQ(c.accountsFile, "/etc/DIDuvuvir/accounts");
  EXPECT_EQ(c.greetingFile, "/etc/DIDuvuvir/greeting");
  EXPECT_EQ(c.waitForCDFile, "/etc/DIDuvuvir/waitForCD");
  EXPECT_EQ(c.toolVersions().cdrecord, "cdrecord");
  EXPECT_EQ(c.toolVersions().mkisofs, "mkisofs");
  EXPECT_EQ(c.groupName, "zlvserve");
  EXPECT_EQ(c.userName, "zlvserve");
  EXPECT_EQ(c.organization, "unknown");
  // No address is a missing value, not an empty string.
  EXPECT_FALSE(c.eMailOnError.has_value());
  EXPECT_EQ(c.maxSpeedOfAll, 8);
  EXPECT_EQ(c.waitForCD, 10);
  EXPECT_EQ(c.maxCopies, 10);
  EXPECT_TRUE(c.imageOnTheFly);
  EXPECT_TRUE(c.laser);
  EXPECT_EQ(c.statusPortNo, 0);
  EXPECT_EQ(c.writers.size(), 20u);
}

}  // namespace
}  // namespace diduvuvir
