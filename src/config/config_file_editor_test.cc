// Writing the items' file values back into an existing configuration file.

#include "config/config_file_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "config/config.h"
#include "config/config_file_fixture.h"
#include "config/config_value.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using namespace config_testing;
using namespace std::string_literals;

class ConfigFileEditorTest : public ConfigFileTest {
 protected:
  // What the file reads after `main` was read, `change` applied to the items and the
  // file saved.
  std::string saved(const std::string& main, const std::function<void()>& change) {
    // A read keeps the file values of keys the file does not name; each case starts
    // from the defaults.
    for (int i = 0; i < c.itemCount(); ++i) {
      copyValue(c.item(i).fileValue(), c.item(i).defaultValue());
    }
    readFiles(main);
    change();
    ConfigFileEditor(c).save();
    return readFile(dir.file("config"));
  }

 public:
  void setFile(const char* name, const char* text) { c.item(String(name)).setFileValue(text); }

 protected:
  ino_t inodeOf(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_ino;
  }
};

struct LineCase {
  const char* what;
  std::string before;
  std::function<void(ConfigFileEditorTest&)> change;
  std::string after;
};

TEST_F(ConfigFileEditorTest, LineRules) {
  const auto none = [](ConfigFileEditorTest&) {};
  const std::vector<LineCase> cases = {
      {"the own line is replaced in place, the rest stays",
       "# comment\nuser = nobody\nlogLevel   =  1  \nlaser off\n",
       [](ConfigFileEditorTest& t) { t.setFile("logLevel", "3"); },
       "# comment\nuser = nobody\nlogLevel=3\nlaser off\n"},
      {"a line in another letter case is the item's line", "LOGLEVEL 2\n",
       [](ConfigFileEditorTest& t) { t.setFile("logLevel", "3"); }, "logLevel=3\n"},
      {"an own line is rewritten even at the default", "verify yes\n", none, "verify=on\n"},
      {"a longer key is not the item's line; a changed item without a line is appended",
       "verifyPath=/opt/v\n", [](ConfigFileEditorTest& t) { t.setFile("verify", "off"); },
       "verifyPath=/opt/v\nverify=off\n"},
      {"an item at its default without a line is left out", "# nothing\n", none, "# nothing\n"},
      {"a commented setting is switched on where it is documented",
       "# Extra arguments:\n#cdrecordArgsMore=1\n#cdrecordArgs=-v\n#cdrecordArgs=-w\n",
       [](ConfigFileEditorTest& t) { t.setFile("cdrecordArgs", "-eject"); },
       "# Extra arguments:\n#cdrecordArgsMore=1\ncdrecordArgs=-eject\n#cdrecordArgs=-w\n"},
      {"a commented setting may be a bare name or have a blank or tab after it",
       "#debug\n#logoURL\tx\n",
       [](ConfigFileEditorTest& t) {
         t.setFile("debug", "all");
         t.setFile("logoURL", "/l.png");
       },
       "debug=all\nlogoURL=/l.png\n"},
      {"a text without a line feed at its end gets one", "# x", none, "# x\n"},
      {"speed lines gather at the end; a zero speed goes except the CD reading speed",
       "device.A-1.CD=0\ndevice.A-1.CD-R=8\ndevice.A-1.DVD-R=4\nportNo=12411\n# end\n",
       [](ConfigFileEditorTest& t) { t.setFile("device.A-1.CD-R", "0"); },
       "portNo=12411\n# end\ndevice.A-1.CD=0\ndevice.A-1.DVD-R=4\n"},
      {"a speed line without a line feed at the end of the file", "device.A-1.CD-R=8", none,
       "device.A-1.CD-R=8\n"},
      {"the password and gracetime are never written", "# p\n",
       [](ConfigFileEditorTest& t) {
         t.setFile("password", "Secret99");
         t.setFile("gracetime", "2");
       },
       "# p\n"},
      {"a password line an administrator wrote is left alone, never filled in", "password=\n",
       [](ConfigFileEditorTest& t) { t.setFile("password", "Secret99"); }, "password=\n"},
  };
  for (const LineCase& row : cases) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(saved(row.before, [&] { row.change(*this); }), row.after);
  }
}

// A writer found by detection has speed items but no lines yet.
TEST_F(ConfigFileEditorTest, DetectedSpeedsAreAppendedWhenTheyDifferFromTheirDefault) {
  readFiles("# x\n");
  c.addItem(ConfigItem::makeInteger("device.B-1.CD", 16));
  c.addItem(ConfigItem::makeInteger("device.B-1.CD-R", 8));
  c.item(String("device.B-1.CD-R")).setFileValue("12");
  ConfigFileEditor(c).save();
  EXPECT_EQ(readFile(dir.file("config")), "# x\ndevice.B-1.CD-R=12\n");
}

TEST_F(ConfigFileEditorTest, FileLineWritesBooleansAsOnAndOff) {
  const ConfigFileEditor editor(c);
  EXPECT_EQ(editor.fileLine(c.find("verify")), "verify=on");
  c.item(String("verify")).setFileValue("false");
  EXPECT_EQ(editor.fileLine(c.find("verify")), "verify=off");
  EXPECT_EQ(editor.fileLine(c.find("logLevel")), "logLevel=1");
  c.item(String("cdrecordArgs")).setFileValue("-v -eject");
  EXPECT_EQ(editor.fileLine(c.find("cdrecordArgs")), "cdrecordArgs=-v -eject");
}

// A value that would make the reader see a second line would add a setting nobody
// chose: a line feed, and a value so long that the reader takes its rest as a line of
// its own. Nothing is written then.
TEST_F(ConfigFileEditorTest, AValueThatWouldAddALineIsRefusedAndNothingIsWritten) {
  const std::string original = "cdrecordArgs=-v\nlogLevel=1\n";
  const std::string spill =
      std::string(Config::kMaxLineLength - 13, 'x') + "logLevel=9";  // 13: "cdrecordArgs="
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-v\nlogLevel=9", "invalid character in the value of cdrecordArgs"},
      {"-v\rlogLevel=9", "invalid character in the value of cdrecordArgs"},
      {"-v\0logLevel=9"s, "invalid character in the value of cdrecordArgs"},
      {spill, "cdrecordArgs is too long"},
      {std::string(5000, 'y'), "cdrecordArgs is too long"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(message + " " + std::to_string(value.size()));
    readFiles(original);
    // Assigned whole: setFileValue takes a C text, which would end at the NUL.
    dynamic_cast<String&>(c.item(String("cdrecordArgs")).fileValue()) = String(value);
    EXPECT_THROW_MESSAGE(ConfigFileEditor(c).save(), message);
    EXPECT_EQ(readFile(dir.file("config")), original);
  }
}

// A speed item named after what a drive reports must not split into another setting.
TEST_F(ConfigFileEditorTest, AnItemNameThatWouldNotReadBackIsRefused) {
  readFiles("# x\n");
  c.addItem(ConfigItem::makeInteger("device.A B-1.CD-R", 8));
  c.item(String("device.A B-1.CD-R")).setFileValue("12");
  EXPECT_THROW_MESSAGE(ConfigFileEditor(c).save(), "invalid item name device.A B-1.CD-R");
  EXPECT_EQ(readFile(dir.file("config")), "# x\n");
  for (const char* name : {"a=b", "a\tb", "#a", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW_MESSAGE(ConfigFileEditor::checkFileValue(name, "1"),
                         std::string("invalid item name ") + name);
  }
}

// The longest line that fits reads back as exactly the one setting.
TEST_F(ConfigFileEditorTest, TheLongestValueThatFitsReadsBackWhole) {
  const std::string value = std::string(Config::kMaxLineLength - 14, 'x') + "z";
  readFiles("cdrecordArgs=-v\n");
  c.item(String("cdrecordArgs")).setFileValue(value.c_str());
  ConfigFileEditor(c).save();
  readFiles(readFile(dir.file("config")));
  EXPECT_EQ(c.problem().level(), 0) << c.problem().snapshot().text.str();
  EXPECT_EQ(c.getActiveValue("cdrecordArgs").str(), value);
}

// The editor runs as the run user; whoever else can write the configuration directory
// must not make it read or write another file through the name.
TEST_F(ConfigFileEditorTest, ALinkAtTheConfigurationFileIsNeitherReadNorWritten) {
  readFiles("logLevel=1\n");
  const std::string victim = dir.file("victim");
  writeFile(victim, "logLevel=1\nprecious\n");
  fs::remove(dir.file("config"));
  fs::create_symlink(victim, dir.file("config"));
  c.item(String("logLevel")).setFileValue("3");
  EXPECT_THROW_MESSAGE(ConfigFileEditor(c).save(), "Cannot open " + dir.file("config"));
  EXPECT_EQ(readFile(victim), "logLevel=1\nprecious\n");
  EXPECT_TRUE(fs::is_symlink(dir.file("config")));

  // A hard link would let the rewrite reach the other name's file.
  fs::remove(dir.file("config"));
  fs::create_hard_link(victim, dir.file("config"));
  EXPECT_THROW_MESSAGE(ConfigFileEditor(c).save(), "Cannot open " + dir.file("config"));
  EXPECT_EQ(readFile(victim), "logLevel=1\nprecious\n");

  fs::remove(dir.file("config"));
  EXPECT_THROW_MESSAGE(ConfigFileEditor(c).save(), "Cannot open " + dir.file("config"));
}

TEST_F(ConfigFileEditorTest, AFileOfAnotherUserIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  readFiles("logLevel=1\n");
  ASSERT_EQ(::chown(dir.file("config").c_str(), 54321, 54321), 0);
  c.item(String("logLevel")).setFileValue("3");
  EXPECT_THROW_MESSAGE(ConfigFileEditor(c).save(), "Cannot open " + dir.file("config"));
  EXPECT_EQ(readFile(dir.file("config")), "logLevel=1\n");
}

// Links planted where a careless writer would put its temporary file are not followed.
TEST_F(ConfigFileEditorTest, LinksAtTemporaryNamesAreNotFollowed) {
  readFiles("logLevel=1\n");
  const std::string victim = dir.file("victim");
  writeFile(victim, "precious\n");
  for (const char* name : {"config.tmp", ".config.tmp", "config~", "config.new",
                           ".config.tmpXXXXXX", ".config.tmp000000"}) {
    fs::create_symlink(victim, dir.file(name));
  }
  c.item(String("logLevel")).setFileValue("3");
  ConfigFileEditor(c).save();
  EXPECT_EQ(readFile(victim), "precious\n");
  EXPECT_TRUE(isPlainFile(dir.file("config")));
  EXPECT_EQ(readFile(dir.file("config")), "logLevel=3\n");
}

TEST_F(ConfigFileEditorTest, TheFileKeepsItsModeAndNoTemporaryFileStays) {
  readFiles("logLevel=1\n");
  ASSERT_EQ(::chmod(dir.file("config").c_str(), 0640), 0);
  c.item(String("logLevel")).setFileValue("3");
  ConfigFileEditor(c).save();
  EXPECT_EQ(modeOf(dir.file("config")), 0640u);
  EXPECT_EQ(readFile(dir.file("config")), "logLevel=3\n");
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// The configuration directory is often root's while the file is the run user's: the
// file is then rewritten where it is.
TEST_F(ConfigFileEditorTest, AFileInADirectoryItCannotWriteIsRewrittenInPlace) {
  fs::create_directory(dir.file("etc"));
  c.configFile = dir.file("etc/config");
  writeFile(c.configFile.str(), "# mine\nlogLevel=1\n");
  const ino_t before = inodeOf(c.configFile.str());
  c.item(String("logLevel")).setFileValue("4");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(c.configFile.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(dir.file("etc").c_str(), 0555), 0);
  EXPECT_TRUE(runWithoutRoot([&] { ConfigFileEditor(c).save(); }));
  ::chmod(dir.file("etc").c_str(), 0700);
  EXPECT_EQ(readFile(c.configFile.str()), "# mine\nlogLevel=4\n");
  EXPECT_EQ(inodeOf(c.configFile.str()), before);
}

}  // namespace
}  // namespace diduvuvir
