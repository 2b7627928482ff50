// Reading the configuration files: line splitting, the paths from the environment,
// the user and group tables, the problem record, and what the main and the root file
// set.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/exception.h"
#include "config/config.h"
#include "config/config_file_fixture.h"
#include "config/config_syntax.h"
#include "config/config_value.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using namespace config_testing;

// A run of blanks, tabs and equals signs ends the name, so "a\t= =\tb" gives "a" and "b". Later
// blanks belong to the value, which loses them only at its end. A carriage return is no blank:
// "b\r" keeps it. A hash makes a comment only in the first column; after a leading blank it is
// read as a name.
TEST(SplitLineTest, SplitsNameAndValue) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"a = b", "a", "b"},
      {"a b", "a", "b"},
      {"a==b", "a", "b"},
      {"a=b", "a", "b"},
      {"a\t= =\tb\n", "a", "b"},
      {"  logLevel   =   3  \n", "logLevel", "3"},
      {"logoURL = http://x/a b  c \t \n", "logoURL", "http://x/a b  c"},
      {"a = b\r\n", "a", "b\r"},
      {"a #b", "a", "#b"},
      {"#comment", "", ""},
      {"#a = b", "", ""},
      {" # x", "#", "x"},
      {"lonely\n", "lonely", ""},
      {"=x", "", "x"},
      {"", "", ""},
      {" \t \n", "", ""},
  };
  for (const Case& c : cases) {
    // Both results start non-empty so that a line without name or value, such as "" or "#comment",
    // has to clear them and not merely leave them alone.
    String name = "old";
    String value = "old";
    splitConfigLine(c.line, name, value);
    EXPECT_EQ(name.str(), c.name) << "line: " << c.line;
    EXPECT_EQ(value.str(), c.value) << "line: " << c.line;
  }
}

// Trailing slashes go first, then the directory is what stands before the last slash, without
// slashes at its own end: "/a//b" keeps its double slash as a file but gives "/a" as directory. A
// name without a slash gets "/", not the current directory.
TEST(ConfigPathsTest, DerivesFileAndDirectoryFromTheVariable) {
  struct Case {
    const char* variable;
    const char* file;
    const char* dir;
  };
  const Case cases[] = {
      {"/tmp/cfg/", "/tmp/cfg", "/tmp"},
      {"/etc/x/config", "/etc/x/config", "/etc/x"},
      {"/cfg", "/cfg", "/"},
      {"cfg", "cfg", "/"},
      {"/a//b", "/a//b", "/a"},
      {"/", "/", "/"},
      {"rel/dir/file//", "rel/dir/file", "rel/dir"},
  };
  for (const Case& c : cases) {
    String file;
    String dir;
    deriveConfigPaths(c.variable, file, dir);
    EXPECT_EQ(file.str(), c.file) << c.variable;
    EXPECT_EQ(dir.str(), c.dir) << c.variable;
  }
}

TEST_F(ConfigFileTest, ReadsItemsAndPlainKeys) {
  // The homeDir line changes HOME for the whole process; the guard puts the old value back for the
  // tests that follow.
  ScopedEnv home("HOME", "/old/home");
  readFiles(
      "# comment\n"
      "  logLevel   =   3  \n"
      "verify off\n"
      "MAXOPENSESSIONS = AUTO\n"
      "cdrecordArgs = -v  -eject\n"
      "maxSpeed = 40\n"
      "maxVerifySpeed = 4\n"
      "CDROMs = 0,0,0\n"
      "cdrecordDevArg = 0,1,0\n"
      "eMailOnError = admin@example.org\n"
      "homeDir = /new/home\n"
      "imageOnTheFly = off\n"
      "laser = off\n"
      "maxCopies = 5\n"
      "organization = The Lab\n"
      "removeSessions = on\n"
      "statusPortNo = 70000\n"
      "waitForCD = 3\n");
  EXPECT_EQ(c.problem().level(), 0) << c.problem().snapshot().text.str();
  EXPECT_EQ(c.getActiveInt("logLevel"), 3);
  EXPECT_EQ(c.logLevel, 3);
  EXPECT_FALSE(c.getActiveBoolean("verify"));
  // Item names match in any letter case, and so does AUTO, which yields 3, the default that
  // createItems gives this item.
  EXPECT_EQ(c.getActiveInt("maxOpenSessions"), 3);
  EXPECT_EQ(c.getActiveValue("cdrecordArgs").str(), "-v  -eject");
  // The maxSpeed line raises no problem, yet it makes no item either: find gives -1.
  EXPECT_EQ(c.find("maxSpeed"), -1);
  ASSERT_TRUE(c.eMailOnError.has_value());
  EXPECT_EQ(c.eMailOnError->str(), "admin@example.org");
  EXPECT_STREQ(std::getenv("HOME"), "/new/home");
  EXPECT_FALSE(c.imageOnTheFly);
  EXPECT_FALSE(c.laser);
  EXPECT_EQ(c.maxCopies, 5);
  EXPECT_EQ(c.organization.str(), "The Lab");
  EXPECT_TRUE(c.removeSessions);
  // A port beyond 16 bits is cut, not refused: 70000 - 65536 = 4464.
  EXPECT_EQ(c.statusPortNo, 70000 & 0xFFFF);
  EXPECT_EQ(c.waitForCD, 3);
  EXPECT_EQ(c.item("logLevel").lineNumber, 2);
}

TEST_F(ConfigFileTest, BadLinesGiveTheirProblemText) {
  struct Case {
    const char* line;
    const char* message;
  };
  // Item and plain keys word a bad number differently: portNo, an item, quotes it in angle
  // brackets, maxCopies does not. 4294979707 is 2^32 + 12411; cut to 32 bits it would pass as the
  // default port, so it has to be refused. DEVICE in capitals is unknown, as the device prefix,
  // unlike item names, depends on letter case.
  const Case cases[] = {
      {"maxStoreMBs = 100",
       "\"maxStoreMBs=100\": : use maxMBytesInSpoolDir (see DIDuvuvir/config.eg)"},
      {"imageFile = /tmp/x.iso", "\"imageFile=/tmp/x.iso\": now internal, remove line"},
      {" # x", "\"#=x\": unknown symbol"},
      {"noSuchKey 1", "\"noSuchKey=1\": unknown symbol"},
      {"DEVICE.0,0,0.CD-R = 12", "\"DEVICE.0,0,0.CD-R=12\": unknown symbol"},
      {"verify = maybe", "\"verify=maybe\": invalid boolean"},
      {"portNo = 12x", "\"portNo=12x\": invalid integer <12x>"},
      {"maxCopies = 5x", "\"maxCopies=5x\": invalid integer value"},
      {"maxCopies = -1", "\"maxCopies=-1\": invalid integer value"},
      {"maxCopies = +5", "\"maxCopies=+5\": invalid integer value"},
      {"statusPortNo = -1", "\"statusPortNo=-1\": invalid integer value"},
      {"waitForCD = 99999999999", "\"waitForCD=99999999999\": invalid integer value"},
      {"portNo = 4294979707", "\"portNo=4294979707\": invalid integer <4294979707>"},
      {"portNo =", "\"portNo=\": invalid integer <>"},
      {"statusPortNo = 1 ", "no problem"},  // trailing blanks are not part of the value
      {"waitForCD = ten", "\"waitForCD=ten\": invalid integer value"},
      {"maxOpenSessions = autox", "\"maxOpenSessions=autox\": invalid integer <autox>"},
  };
  for (const Case& test : cases) {
    // The record holds on to the first problem, so it is emptied to keep one case's text out of
    // the next.
    c.problem().clear();
    readFiles(std::string("# first line\n") + test.line + "\n");
    // One side is a std::string, so the texts are compared and not two pointers. The marker "no
    // problem" becomes the empty text that a clean read leaves.
    const std::string expected =
        test.message == std::string("no problem")
            ? ""
            : "Error in " + dir.file("config") + ": line 2: " + test.message;
    EXPECT_EQ(c.problem().snapshot().text.str(), expected) << test.line;
    EXPECT_EQ(c.problem().level(), expected.empty() ? 0 : 100) << test.line;
  }
}

TEST_F(ConfigFileTest, FirstBadLineIsTheProblemAndLaterLinesStillApply) {
  readFiles("bogus 1\nimageFile x\nlogLevel 2\n");
  EXPECT_EQ(c.problem().snapshot().text.str(),
            "Error in " + dir.file("config") + ": line 1: \"bogus=1\": unknown symbol");
  EXPECT_EQ(c.getActiveInt("logLevel"), 2);
}

// The two numbers in the message belong to different files: the first is the root file's line,
// after an empty one, the second the main file's, after a comment. The main file's value stays in
// force.
TEST_F(ConfigFileTest, RootFileCannotSetAKeyOfTheMainFileAgain) {
  readFiles("# main\nlogLevel=3\n", "\nlogLevel 4\n");
  EXPECT_EQ(c.problem().snapshot().text,
            String("Error in ") + rootFile() +
                ": line 2: \"logLevel=4\": logLevel already set in line 2");
  EXPECT_EQ(c.problem().level(), 100);
  EXPECT_EQ(c.getActiveInt("logLevel"), 3);

  // A second read starts afresh: the main file's line numbers are forgotten first.
  c.problem().clear();
  // The empty root text is passed on purpose: readFiles leaves config-root untouched when none is
  // given, and the logLevel line written above would clash again.
  readFiles("logLevel=2\n", "");
  EXPECT_EQ(c.problem().level(), 0) << c.problem().snapshot().text.str();
  EXPECT_EQ(c.getActiveInt("logLevel"), 2);
}

TEST_F(ConfigFileTest, OnlyTheRootFileNamesTheRunUserAndGroup) {
  // 1234 is in neither fake table, so an id that is still 1234 shows that the main file's user and
  // group lines were accepted without effect.
  c.uid = 1234;
  c.gid = 1234;
  readFiles("user = nobody\ngroup = wheel\n");
  EXPECT_EQ(c.problem().level(), 0) << c.problem().snapshot().text.str();
  EXPECT_EQ(c.uid, 1234);
  EXPECT_EQ(c.userName.str(), "zlvserve");
  EXPECT_EQ(c.gid, 1234);

  readFiles("# main\n", "user = nobody\ngroup = wheel\n");
  EXPECT_EQ(c.problem().level(), 0) << c.problem().snapshot().text.str();
  // The ids come from the fixture's tables: nobody is 65534 in kPasswd, wheel is 10 in kGroup.
  EXPECT_EQ(c.uid, 65534);
  EXPECT_EQ(c.userName.str(), "nobody");
  EXPECT_EQ(c.gid, 10);
  EXPECT_EQ(c.groupName.str(), "wheel");

  readFiles("# main\n", "user = ghost\n");
  EXPECT_EQ(c.problem().snapshot().text,
            String("Error in ") + rootFile() + ": line 1: \"user=ghost\": Unknown user: ghost");
}

TEST_F(ConfigFileTest, DeviceLinesMakeSpeedItems) {
  readFiles(
      "device.0,0,0.CD-R = 12\n"
      "device.0,0,0.CD-R = 16\n");
  EXPECT_EQ(c.problem().level(), 0) << c.problem().snapshot().text.str();
  ConfigItem& speed = c.item("device.0,0,0.CD-R");
  EXPECT_TRUE(speed.activeValue().instanceOf("Integer"));
  EXPECT_EQ(c.getActiveInt("device.0,0,0.CD-R"), 16);
  // The first device line creates the item with 12 as its default; the second finds it there and
  // changes only the value, to 16.
  EXPECT_EQ(dynamic_cast<const Integer&>(speed.defaultValue()).value, 12);

  // A later read finds the item and sets it like any other.
  readFiles("device.0,0,0.CD-R = 4\n");
  EXPECT_EQ(c.problem().level(), 0) << c.problem().snapshot().text.str();
  EXPECT_EQ(c.getActiveInt("device.0,0,0.CD-R"), 4);
}

TEST_F(ConfigFileTest, LogKeysOnlyRaiseTheLevelInForce) {
  struct Case {
    const char* line;
    int levelInForce;
    int expected;
  };
  // The keys stand for levels 3, 4 and 5. Each sets the item only when its level is above the one
  // in force: logRequests at level 1 gives 3, but at level 3 the item keeps its 1. An "off" or an
  // unreadable boolean changes nothing.
  const Case cases[] = {
      {"logRequests = on", 1, 3},  {"logRequests = on", 3, 1},  {"logVerbose = true", 3, 4},
      {"logVerbose = off", 1, 1},  {"logSubProcess = 1", 4, 5}, {"logSubProcess = 1", 5, 1},
      {"logRequests = bad", 1, 1},
  };
  for (const Case& test : cases) {
    c.logLevel = test.levelInForce;
    // A read keeps the file value of an item the file does not name, so a level raised by the
    // previous case would otherwise show up in this one.
    c.item("logLevel").setFileValue("1");
    readFiles(std::string(test.line) + "\n");
    EXPECT_EQ(c.getActiveInt("logLevel"), test.expected)
        << test.line << " with log level " << test.levelInForce;
  }
}

TEST_F(ConfigFileTest, ReadingTheMainFileDropsEditsAndWriters) {
  c.item("logoURL").setEditedValue("edited");
  c.item("logoURL").errorMessage = "bad";
  c.writerCount = 2;
  readFiles("# nothing\n");
  // After the read the edited and the active value are both copies of the file value, so they
  // agree and "edited" is gone.
  EXPECT_EQ(c.item("logoURL").editedValue().toString(), c.getActiveValue("logoURL"));
  EXPECT_TRUE(c.item("logoURL").errorMessage.isEmpty());
  EXPECT_EQ(c.writerCount, 0);
}

TEST_F(ConfigFileTest, MissingMainFileIsWrittenWithDefaultsAndReadsBackCleanly) {
  writeFile(dir.file("config"), "");  // an empty file counts as missing
  c.read();
  EXPECT_EQ(c.problem().level(), 0) << c.problem().snapshot().text.str();
  // rfind with position 0 tests only the start of the text, so the rest of the generated file is
  // left open here.
  EXPECT_EQ(readFile(dir.file("config")).rfind("# Configuration of DIDuvuvir\n", 0), 0u);
  EXPECT_EQ(readFile(dir.file("greeting")),
            "Welcome to DIDuvuvir.\n\nThis is the contents of " + dir.file("greeting") + ".\n");
  // The $ names are expected literally: they are written to the file unexpanded.
  EXPECT_EQ(readFile(dir.file("waitForCD")),
            "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
            "minutes.\n"
            "Please insert a CD-R(W) and wait until it is ejected!\n"
            "\n"
            "This is the contents of " +
                dir.file("waitForCD") + ".\n");

  // Existing files are left alone.
  writeFile(dir.file("greeting"), "Hello\n");
  c.read();
  EXPECT_EQ(readFile(dir.file("greeting")), "Hello\n");
}

}  // namespace
}  // namespace diduvuvir
