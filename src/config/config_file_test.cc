#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "config/config.h"
#include "config/config_value.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything below it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cfgfile-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

template <typename F>
std::string thrownMessage(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "no exception";
}

// Sets an environment variable for one test and restores the old state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

HostEnvironment emptyHost() {
  HostEnvironment host;
  host.getenv = [](const char*) { return std::nullopt; };
  host.fileExists = [](const char*) { return false; };
  host.procVersionPath = "/nonexistent/version";
  return host;
}

const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "nob:x:99:99::/:/bin/false\n"
    "dup:x:10:10::/:/bin/false\n"
    "dup:x:11:11::/:/bin/false\n";
const std::string kGroup =
    "root:x:0:\n"
    "wheel:x:10:alice,bob\n"
    "last:x:7";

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
    String name = "old";
    String value = "old";
    Config::splitLine(c.line, name, value);
    EXPECT_EQ(name.str(), c.name) << "line: " << c.line;
    EXPECT_EQ(value.str(), c.value) << "line: " << c.line;
  }
}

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
    Config::deriveConfigPaths(c.variable, file, dir);
    EXPECT_EQ(file.str(), c.file) << c.variable;
    EXPECT_EQ(dir.str(), c.dir) << c.variable;
  }
}

TEST(LookupTest, ReadsPasswdAndGroupTables) {
  TempDir dir;
  Config c;
  c.passwdPath = dir / "passwd";
  c.groupPath = dir / "group";
  writeText(dir / "passwd", kPasswd);
  writeText(dir / "group", kGroup);

  EXPECT_EQ(c.lookupUser("nobody"), 65534);
  EXPECT_EQ(c.lookupUser("nob"), 99);  // a prefix of another name is its own entry
  EXPECT_EQ(c.lookupUser("dup"), 11);  // the last matching line counts
  EXPECT_EQ(thrownMessage([&] { c.lookupUser("ghost"); }), "Unknown user: ghost");
  EXPECT_EQ(thrownMessage([&] { c.lookupUser("Root"); }), "Unknown user: Root");
  EXPECT_EQ(c.lookupGroup("wheel"), 10);
  EXPECT_EQ(c.lookupGroup("last"), 7);  // last line without a line feed
  EXPECT_EQ(thrownMessage([&] { c.lookupGroup("nobody"); }), "Unknown group: nobody");

  EXPECT_EQ(c.userNameOf(0).str(), "root");
  EXPECT_EQ(c.userNameOf(10).str(), "dup");
  EXPECT_EQ(c.userNameOf(4242).str(), "4242");
  EXPECT_EQ(c.groupNameOf(7).str(), "last");

  c.passwdPath = dir / "missing";
  EXPECT_EQ(thrownMessage([&] { c.lookupUser("root"); }), "Unknown user: root");
  EXPECT_EQ(c.userNameOf(0).str(), "0");
}

TEST(ProblemTest, SetProblemOnlyRaisesTheLevel) {
  Config c;
  c.setProblem(50, "first", "/help/1");
  c.setProblem(50, "same level", "/help/2");
  c.setProblem(20, "lower", "/help/3");
  EXPECT_EQ(c.problemText.str(), "first");
  EXPECT_EQ(c.problemHelp.str(), "/help/1");
  EXPECT_EQ(c.problemLevel, 50);
  c.setProblem(100, "error", "/help/4");
  EXPECT_EQ(c.problemText.str(), "error");
  EXPECT_EQ(c.problemHelp.str(), "/help/4");
  EXPECT_EQ(c.problemLevel, 100);
}

// A configuration with the built-in items (host-independent defaults) whose files live
// in a temporary directory, and fake user and group tables.
class ConfigFileTest : public ::testing::Test {
 protected:
  ConfigFileTest() {
    writeText(dir / "passwd", kPasswd);
    writeText(dir / "group", kGroup);
    c.passwdPath = dir / "passwd";
    c.groupPath = dir / "group";
    c.configDir = dir.path();
    c.configFile = dir / "config";
    c.greetingFile = dir / "greeting";
    c.waitForCDFile = dir / "waitForCD";
    c.accountsFile = dir / "accounts";
    c.createItems(emptyHost());
  }

  // Writes the main and the root file and reads both.
  void readFiles(const std::string& main, const std::optional<std::string>& root = std::nullopt) {
    writeText(dir / "config", main);
    if (root) writeText(dir / "config-root", *root);
    c.read();
  }

  String rootFile() const { return String(dir / "config-root"); }

  TempDir dir;
  Config c;
};

TEST_F(ConfigFileTest, ReadsItemsAndPlainKeys) {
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
  EXPECT_EQ(c.problemLevel, 0) << c.problemText.str();
  EXPECT_EQ(c.getActiveInt("logLevel"), 3);
  EXPECT_EQ(c.logLevel, 3);
  EXPECT_FALSE(c.getActiveBoolean("verify"));
  EXPECT_EQ(c.getActiveInt("maxOpenSessions"), 3);
  EXPECT_EQ(c.getActiveValue("cdrecordArgs").str(), "-v  -eject");
  EXPECT_EQ(c.find("maxSpeed"), -1);
  ASSERT_TRUE(c.eMailOnError.has_value());
  EXPECT_EQ(c.eMailOnError->str(), "admin@example.org");
  EXPECT_STREQ(std::getenv("HOME"), "/new/home");
  EXPECT_FALSE(c.imageOnTheFly);
  EXPECT_FALSE(c.laser);
  EXPECT_EQ(c.maxCopies, 5);
  EXPECT_EQ(c.organization.str(), "The Lab");
  EXPECT_TRUE(c.removeSessions);
  EXPECT_EQ(c.statusPortNo, 70000 & 0xFFFF);
  EXPECT_EQ(c.waitForCD, 3);
  EXPECT_EQ(c.item("logLevel").lineNumber, 2);
}

TEST_F(ConfigFileTest, BadLinesGiveTheirProblemText) {
  struct Case {
    const char* line;
    const char* message;
  };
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
    c.problemText = "";
    c.problemLevel = 0;
    readFiles(std::string("# first line\n") + test.line + "\n");
    const std::string expected = test.message == std::string("no problem")
                                     ? ""
                                     : "Error in " + (dir / "config") + ": line 2: " + test.message;
    EXPECT_EQ(c.problemText.str(), expected) << test.line;
    EXPECT_EQ(c.problemLevel, expected.empty() ? 0 : 100) << test.line;
  }
}

TEST_F(ConfigFileTest, FirstBadLineIsTheProblemAndLaterLinesStillApply) {
  readFiles("bogus 1\nimageFile x\nlogLevel 2\n");
  EXPECT_EQ(c.problemText.str(),
            "Error in " + (dir / "config") + ": line 1: \"bogus=1\": unknown symbol");
  EXPECT_EQ(c.getActiveInt("logLevel"), 2);
}

TEST_F(ConfigFileTest, RootFileCannotSetAKeyOfTheMainFileAgain) {
  readFiles("# main\nlogLevel=3\n", "\nlogLevel 4\n");
  EXPECT_EQ(c.problemText, String("Error in ") + rootFile() +
                               ": line 2: \"logLevel=4\": logLevel already set in line 2");
  EXPECT_EQ(c.problemLevel, 100);
  EXPECT_EQ(c.getActiveInt("logLevel"), 3);

  // A second read starts afresh: the main file's line numbers are forgotten first.
  c.problemText = "";
  c.problemLevel = 0;
  readFiles("logLevel=2\n", "");
  EXPECT_EQ(c.problemLevel, 0) << c.problemText.str();
  EXPECT_EQ(c.getActiveInt("logLevel"), 2);
}

TEST_F(ConfigFileTest, OnlyTheRootFileNamesTheRunUserAndGroup) {
  c.uid = 1234;
  c.gid = 1234;
  readFiles("user = nobody\ngroup = wheel\n");
  EXPECT_EQ(c.problemLevel, 0) << c.problemText.str();
  EXPECT_EQ(c.uid, 1234);
  EXPECT_EQ(c.userName.str(), "zlvserve");
  EXPECT_EQ(c.gid, 1234);

  readFiles("# main\n", "user = nobody\ngroup = wheel\n");
  EXPECT_EQ(c.problemLevel, 0) << c.problemText.str();
  EXPECT_EQ(c.uid, 65534);
  EXPECT_EQ(c.userName.str(), "nobody");
  EXPECT_EQ(c.gid, 10);
  EXPECT_EQ(c.groupName.str(), "wheel");

  readFiles("# main\n", "user = ghost\n");
  EXPECT_EQ(c.problemText,
            String("Error in ") + rootFile() + ": line 1: \"user=ghost\": Unknown user: ghost");
}

TEST_F(ConfigFileTest, DeviceLinesMakeSpeedItems) {
  readFiles(
      "device.0,0,0.CD-R = 12\n"
      "device.0,0,0.CD-R = 16\n");
  EXPECT_EQ(c.problemLevel, 0) << c.problemText.str();
  ConfigItem& speed = c.item("device.0,0,0.CD-R");
  EXPECT_TRUE(speed.activeValue().instanceOf("Integer"));
  EXPECT_EQ(c.getActiveInt("device.0,0,0.CD-R"), 16);
  EXPECT_EQ(dynamic_cast<const Integer&>(speed.defaultValue()).value, 12);

  // A later read finds the item and sets it like any other.
  readFiles("device.0,0,0.CD-R = 4\n");
  EXPECT_EQ(c.problemLevel, 0) << c.problemText.str();
  EXPECT_EQ(c.getActiveInt("device.0,0,0.CD-R"), 4);
}

TEST_F(ConfigFileTest, LogKeysOnlyRaiseTheLevelInForce) {
  struct Case {
    const char* line;
    int levelInForce;
    int expected;
  };
  const Case cases[] = {
      {"logRequests = on", 1, 3},  {"logRequests = on", 3, 1},  {"logVerbose = true", 3, 4},
      {"logVerbose = off", 1, 1},  {"logSubProcess = 1", 4, 5}, {"logSubProcess = 1", 5, 1},
      {"logRequests = bad", 1, 1},
  };
  for (const Case& test : cases) {
    c.logLevel = test.levelInForce;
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
  EXPECT_EQ(c.item("logoURL").editedValue().toString(), c.getActiveValue("logoURL"));
  EXPECT_TRUE(c.item("logoURL").errorMessage.isEmpty());
  EXPECT_EQ(c.writerCount, 0);
}

TEST_F(ConfigFileTest, MissingMainFileIsWrittenWithDefaultsAndReadsBackCleanly) {
  writeText(dir / "config", "");  // an empty file counts as missing
  c.read();
  EXPECT_EQ(c.problemLevel, 0) << c.problemText.str();
  EXPECT_EQ(readText(dir / "config").rfind("# Configuration of DIDuvuvir\n", 0), 0u);
  EXPECT_EQ(readText(dir / "greeting"),
            "Welcome to DIDuvuvir.\n\nThis is the contents of " + (dir / "greeting") + ".\n");
  EXPECT_EQ(readText(dir / "waitForCD"),
            "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
            "minutes.\n"
            "Please insert a CD-R(W) and wait until it is ejected!\n"
            "\n"
            "This is the contents of " +
                (dir / "waitForCD") + ".\n");

  // Existing files are left alone.
  writeText(dir / "greeting", "Hello\n");
  c.read();
  EXPECT_EQ(readText(dir / "greeting"), "Hello\n");
}

TEST_F(ConfigFileTest, NewConfigurationFileHasTheFullLayout) {
  c.createConfigFile();
  EXPECT_EQ(readText(dir / "config"),
            "# Configuration of DIDuvuvir\n"
            "# See config.html for details\n"
            "\n"
            "\n# 1. Features\n\n"
            "audioCDSupport=on\n"
            "cdrdao=off\n"
            "copySupport=on\n"
            "imageOnTheFly=on\n"
            "laser=on\n"
            "MP3decoding=off\n"
            "simulation=off\n"
            "useUTF8=off\n"
            "verify=on\n"
            "\n# 2. Server\n\n"
            "group=zlvserve\n"
            "user=zlvserve\n"
            "portNo=12411\n"
            "statusPortNo=0\n"
            "maxOpenConnections=10\n"
            "\n# 3. Directories\n\n"
            "exportDir=/var/DIDuvuvir/export\n"
            "logDir=/var/log/DIDuvuvir\n"
            "projectsDir=/var/DIDuvuvir/projects\n"
            "spoolDir=/var/spool/DIDuvuvir\n"
            "\n# 4. Cache\n\n"
            "maxMBytesInSpoolDir=4000\n"
            "maxMBytesPerSession=800\n"
            "maxOpenSessions=3\n"
            "reservedMBytes=10\n"
            "\n# 5. CD-ROM(s) and CD-writer(s)\n\n"
            "defaultSpeed=8\n"
            "maxSpeed=8\n"
            "useBurnFree=on\n"
            "\n# 6. Programs\n\n"
            "cdrdaoPath=/var/DIDuvuvir/bin/cdrdao\n"
            "cdrecordPath=/var/DIDuvuvir/bin/cdrecord\n"
            "dvd+rw-formatPath=/usr/bin/dvd+rw-format\n"
            "dvd+rw-mediainfoPath=/usr/bin/dvd+rw-mediainfo\n"
            "growisofsPath=/usr/bin/growisofs\n"
            "mkisofsPath=/var/DIDuvuvir/bin/mkisofs\n"
            "mpg123Path=/usr/bin/mpg123\n"
            "ogg123Path=/usr/bin/ogg123\n"
            "readcdPath=/var/DIDuvuvir/bin/readcd\n"
            "soxPath=/usr/bin/sox\n"
            "\n# 7. Options\n\n"
            "anonymousUse=on\n"
            "cdrecordArgs=\n"
            "debug=\n"
            "defaultFilesDir=" +
                (dir / "default_files") +
                "\n"
                "ejectOnDone=on\n"
                "ejectOnReservation=on\n"
                "#eMailOnError=root@localhost\n"
                "logLevel=1\n"
                "logoURL=http://@SERVER@:@PORT@/penguin.png\n"
                "maxCopies=10\n"
                "mkisofsArgs=-disable-deep-relocation\n"
                "organization=unknown\n"
                "removeSessions=off\n"
                "showUsers=on\n"
                "waitForCD=10\n");
}

TEST_F(ConfigFileTest, PrinterShowsFieldsAndToolsInForce) {
  const auto setActive = [this](const char* name, const char* value) {
    c.item(name).setFileValue(value);
    c.item(name).activate();
  };
  setActive("DVDSupport", "off");
  setActive("simulation", "on");
  c.eMailOnError = String("admin@example.org");
  c.mkisofsUTF8 = true;
  c.maxSpeedOfAll = 48;
  c.printBuffer = "";
  c.printConfig();
  const std::string text = c.printBuffer.str();
  for (const char* line : {"\nsimulation=on\n", "\nuseUTF8=on\n", "\nmaxSpeed=48\n",
                           "\ncdrecordPath=/usr/bin/cdrecord-dummy\n",
                           "\nmkisofsPath=/var/DIDuvuvir/bin/mkisofs\nmpg123Path=",
                           "\neMailOnError=admin@example.org\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("growisofsPath"), std::string::npos);

  c.printBuffer = "";
  c.printHTML = true;
  c.printConfig();
  const std::string html = c.printBuffer.str();
  EXPECT_EQ(html.rfind("<h2># 1. Features</h2>\naudioCDSupport = on<br>\n", 0), 0u);
  EXPECT_EQ(html.find("\nuser"), std::string::npos);
  EXPECT_EQ(html.find("\ngroup"), std::string::npos);
}

TEST_F(ConfigFileTest, DefaultFilesReportTheirPath) {
  c.configFile = dir / "missing/config";
  c.greetingFile = dir / "missing/greeting";
  c.waitForCDFile = dir / "missing/waitForCD";
  EXPECT_EQ(thrownMessage([&] { c.createConfigFile(); }),
            "Cannot create configFile " + (dir / "missing/config"));
  EXPECT_EQ(thrownMessage([&] { c.createGreetingFile(); }),
            "Cannot create " + (dir / "missing/greeting"));
  EXPECT_EQ(thrownMessage([&] { c.createWaitForCDFile(); }),
            "Cannot create " + (dir / "missing/waitForCD"));
  EXPECT_EQ(thrownMessage([&] { c.read(); }),
            "Cannot create configFile " + (dir / "missing/config"));
}

TEST_F(ConfigFileTest, PasswordFileIsPrivateAndEndsAtAControlCharacter) {
  EXPECT_EQ(c.readPassword(), Config::defaultPassword());
  writeText(dir / "password", "old");
  ::chmod((dir / "password").c_str(), 0644);
  c.uid = static_cast<int>(::geteuid());
  c.gid = static_cast<int>(::getegid());
  c.writePassword("s3cret");
  EXPECT_EQ(readText(dir / "password"), "s3cret");
  EXPECT_EQ(modeOf(dir / "password"), 0600u);
  EXPECT_EQ(c.readPassword().str(), "s3cret");

  writeText(dir / "password", "first\nsecond");
  EXPECT_EQ(c.readPassword().str(), "first");

  c.configDir = dir / "missing";
  EXPECT_EQ(thrownMessage([&] { c.writePassword("x"); }),
            "Cannot write password to " + (dir / "missing/password"));
}

// load() in a temporary configuration directory named through DIDuvuvirConfig.
class LoadTest : public ::testing::Test {
 protected:
  LoadTest() : env("DIDuvuvirConfig", dir / "config/") {
    writeText(dir / "passwd", kPasswd + "zlvserve:x:" + std::to_string(::geteuid()) + ":0::/:\n");
    writeText(dir / "group", kGroup + "\nzlvserve:x:" + std::to_string(::getegid()) + ":\n");
    c.passwdPath = dir / "passwd";
    c.groupPath = dir / "group";
  }

  TempDir dir;
  ScopedEnv env;
  Config c;
};

TEST_F(LoadTest, FirstLoadWritesTheFilesAndReplacesTheDefaultPassword) {
  c.load("");
  EXPECT_EQ(c.configFile.str(), dir / "config");
  EXPECT_EQ(c.configDir.str(), dir.path());
  EXPECT_EQ(c.accountsFile.str(), dir / "accounts");
  EXPECT_EQ(c.getActiveValue("defaultFilesDir").str(), dir / "default_files");
  EXPECT_EQ(c.itemCount(), Config::kBuiltInItemCount);
  EXPECT_EQ(c.problemLevel, 0) << c.problemText.str();
  EXPECT_EQ(c.uid, static_cast<int>(::geteuid()));
  EXPECT_EQ(c.gid, static_cast<int>(::getegid()));
  EXPECT_EQ(readText(dir / "config").rfind("# Configuration of DIDuvuvir\n", 0), 0u);
  EXPECT_TRUE(fs::exists(dir / "greeting"));
  EXPECT_TRUE(fs::exists(dir / "waitForCD"));

  const std::string password = readText(dir / "password");
  ASSERT_EQ(password.size(), 8u);
  for (char letter : password) EXPECT_TRUE(letter >= 'A' && letter <= 'Z') << password;
  EXPECT_NE(String(password), Config::defaultPassword());
  EXPECT_EQ(modeOf(dir / "password"), 0600u);

  // A password that is not the default stays; a second load is a fresh start.
  c.load("");
  EXPECT_EQ(readText(dir / "password"), password);
  EXPECT_EQ(c.itemCount(), Config::kBuiltInItemCount);

  // The default again, in a file of wider mode: replaced and tightened.
  writeText(dir / "password", Config::defaultPassword().str());
  ::chmod((dir / "password").c_str(), 0644);
  c.load("");
  EXPECT_NE(readText(dir / "password"), Config::defaultPassword().str());
  EXPECT_EQ(modeOf(dir / "password"), 0600u);
}

TEST_F(LoadTest, FileNameOverridesTheVariableButNotItsDirectory) {
  writeText(dir / "other", "logLevel = 4\n");
  c.load(String(dir / "other"));
  EXPECT_EQ(c.configFile.str(), dir / "other");
  EXPECT_EQ(c.configDir.str(), dir.path());
  EXPECT_EQ(c.getActiveInt("logLevel"), 4);
}

TEST_F(LoadTest, UnknownRunUserAndGroupFallBackToIdZero) {
  writeText(dir / "passwd", kPasswd);
  c.groupPath = dir / "missing";
  c.load("");
  EXPECT_EQ(c.uid, 0);
  EXPECT_EQ(c.userName.str(), "root");
  EXPECT_EQ(c.gid, 0);
  EXPECT_EQ(c.groupName.str(), "0");
}

TEST_F(LoadTest, FailuresBecomeTheProblemOrAreReportedOnStandardOutput) {
  ScopedEnv elsewhere("DIDuvuvirConfig", dir / "missing/config");
  testing::internal::CaptureStdout();
  c.load("");
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.problemText.str(), "Cannot create configFile " + (dir / "missing/config"));
  EXPECT_EQ(c.problemLevel, 100);
  EXPECT_EQ(output,
            "Config::load(): Cannot write password to " + (dir / "missing/password") + "\n");
}

// reload() in a private root whose files and directories the test controls. The run
// user and group are the test's own, so the user check passes unless a test changes
// them.
class ReloadTest : public LoadTest {
 protected:
  ReloadTest() {
    for (const char* sub : {"log", "projects", "spool"}) fs::create_directory(dir / sub);
    writeText(dir / "config", "logDir = " + (dir / "log") + "\nprojectsDir = " +
                                  (dir / "projects") + "\nspoolDir = " + (dir / "spool") + "\n");
    c.load("");
  }
};

TEST_F(ReloadTest, ClearsErrorsAndPendingWarningsOnly) {
  struct Case {
    int level;
    const char* text;
    bool cleared;
  };
  const Case cases[] = {
      {95, "Reload config pending", true},  {50, "A minor warning", false},
      {50, "something pending here", true}, {100, "An error", true},
      {120, "A worse error", true},
  };
  for (const Case& test : cases) {
    c.problemLevel = test.level;
    c.problemText = test.text;
    c.problemHelp = "help";
    c.prepareReload();
    EXPECT_EQ(c.problemLevel, test.cleared ? 0 : test.level) << test.text;
    EXPECT_EQ(c.problemText.str(), test.cleared ? "" : test.text);
    EXPECT_EQ(c.problemHelp.str(), test.cleared ? "" : "help");
  }
}

TEST_F(ReloadTest, LoadsTheMimeTableAndKeepsItWhenTheFileGoes) {
  writeText(dir / "mime.types", "text/html html htm\n");
  c.prepareReload();
  EXPECT_EQ(c.mimeTypes.str(), "text/html html htm\n");
  fs::remove(dir / "mime.types");
  c.prepareReload();
  EXPECT_EQ(c.mimeTypes.str(), "text/html html htm\n");
}

TEST_F(ReloadTest, AWrongEffectiveUserEndsTheReload) {
  c.setProblem(50, "A minor warning", "");
  c.uid = static_cast<int>(::geteuid()) + 1;
  fs::remove(dir / "spool");  // a later check that must not run
  c.reload();
  EXPECT_EQ(c.problemText.str(), "Cannot set user \"zlvserve\" and group \"zlvserve\"");
  EXPECT_EQ(c.problemHelp.str(), "Restart DIDuvuvir as root by [/etc/init.d/DIDuvuvir restart]");
  EXPECT_EQ(c.problemLevel, 100);
}

TEST_F(ReloadTest, MissingDirectoriesAreReportedInOrder) {
  for (const char* sub : {"log", "projects", "spool"}) {
    const std::string path = dir / sub;
    fs::rename(path, path + ".away");
    c.reload();
    const std::string key = sub == std::string("log")        ? "logDir"
                            : sub == std::string("projects") ? "projectsDir"
                                                             : "spoolDir";
    EXPECT_EQ(c.problemText.str(), key + " " + path + " does not exist");
    EXPECT_EQ(c.problemHelp.str(), "");
    EXPECT_EQ(c.problemLevel, 100);
    fs::rename(path + ".away", path);
  }
}

TEST_F(ReloadTest, AnErrorInTheFileEndsTheReloadAtTheFirstBadLine) {
  writeText(dir / "config", "logDir = " + (dir / "log") + "\nmaxStoreMBs 5\n");
  c.reload();
  EXPECT_EQ(c.problemText.str(), "Error in " + (dir / "config") +
                                     ": line 2: \"maxStoreMBs=5\": : use maxMBytesInSpoolDir "
                                     "(see DIDuvuvir/config.eg)");
  EXPECT_EQ(c.problemLevel, 100);
}

TEST(CheckTreeTest, JudgesThePermissionClassThatApplies) {
  TempDir dir;
  const std::string file = dir / "f";
  writeText(file, "x");
  const int me = static_cast<int>(::geteuid());
  const int myGroup = static_cast<int>(::getegid());
  struct Case {
    mode_t mode;
    int uid;
    int gid;
    bool ok;
  };
  const Case cases[] = {
      {0600, me, myGroup, true},          {0400, me, myGroup, false},
      {0066, me, myGroup, false},         {0066, me + 1, myGroup, true},
      {0606, me + 1, myGroup, false},     {0006, me + 1, myGroup + 1, true},
      {0660, me + 1, myGroup + 1, false},
  };
  for (const Case& test : cases) {
    ::chmod(file.c_str(), test.mode);
    EXPECT_EQ(Config::checkTree(file, test.uid, test.gid, 1024), test.ok)
        << std::oct << test.mode << std::dec << " uid " << test.uid << " gid " << test.gid;
  }
  EXPECT_FALSE(Config::checkTree(dir / "missing", me, myGroup, 1024));
}

TEST(CheckTreeTest, DescendsToTheGivenDepth) {
  TempDir dir;
  const int me = static_cast<int>(::geteuid());
  const int myGroup = static_cast<int>(::getegid());
  fs::create_directories(dir / "a/b");
  writeText(dir / "a/b/deep", "x");
  writeText(dir / "a/top", "x");
  EXPECT_TRUE(Config::checkTree(dir / "a", me, myGroup, 1024));
  ::chmod((dir / "a/b/deep").c_str(), 0400);
  EXPECT_FALSE(Config::checkTree(dir / "a", me, myGroup, 1024));
  EXPECT_TRUE(Config::checkTree(dir / "a", me, myGroup, 1));  // "deep" is two levels down
  ::chmod((dir / "a/top").c_str(), 0400);
  EXPECT_FALSE(Config::checkTree(dir / "a", me, myGroup, 1));
}

TEST(CheckOwnerTest, FollowsLinksOnlyNearTheTop) {
  TempDir dir;
  const int me = static_cast<int>(::geteuid());
  fs::create_directories(dir / "spool/session");
  writeText(dir / "spool/session/file", "x");
  EXPECT_TRUE(Config::checkOwner(dir / "spool", me, 0));
  EXPECT_FALSE(Config::checkOwner(dir / "spool", me + 1, 0));
  EXPECT_FALSE(Config::checkOwner(dir / "missing", me, 0));

  // A dangling link two levels down is judged as the link itself ...
  fs::create_symlink(dir / "nowhere", dir / "spool/session/link");
  EXPECT_TRUE(Config::checkOwner(dir / "spool", me, 0));
  // ... one level down it is followed, and fails.
  fs::create_symlink(dir / "nowhere", dir / "spool/link");
  EXPECT_FALSE(Config::checkOwner(dir / "spool", me, 0));
}

TEST_F(ConfigFileTest, CheckFileNamesTheFileAndTheFix) {
  c.uid = 0;
  EXPECT_NO_THROW(c.checkFile("accounts", String(dir / "accounts")));
  c.uid = static_cast<int>(::geteuid()) + 1;
  c.userName = "runner";
  try {
    c.checkFile("accounts", String(dir / "accounts"));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "The user \"runner\" cannot read and/or write the accounts \"" +
                                   (dir / "accounts") + "\"");
    EXPECT_EQ(e.help.str(),
              "Try\n<ul>\n<li>run<br>[chown runner " + (dir / "accounts") + "]</li></ul>");
  }
}

}  // namespace
}  // namespace diduvuvir
