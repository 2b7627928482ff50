// The editor's form processing and the configuration page.

#include "config/config_editor.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "base/exception.h"
#include "config/config.h"
#include "config/config_file_fixture.h"
#include "config/config_value.h"
#include "config/editor_password.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using namespace config_testing;
using namespace std::string_literals;

const std::string kFile = "# DIDuvuvir\nlogLevel=1\nverify=on\n#cdrecordArgs=-v\nlaser=on\n";
const char* const kRed = "<font color=\"#FF0000\">";

// A configuration read from kFile with the first-run password "QWERTYUI" in the clear.
class EditorTest : public ConfigFileTest {
 protected:
  EditorTest() {
    c.uid = static_cast<int>(::geteuid());
    c.gid = static_cast<int>(::getegid());
    readFiles(kFile);
    writeFile(passwordPath(), "QWERTYUI");
  }

  void post(const std::string& form) { ConfigEditor(c).processForm(String(form)); }
  std::string passwordPath() const { return dir.file("password"); }
  std::string configText() const { return readFile(dir.file("config")); }
  ConfigItem& passwordItem() { return c.item(String("password")); }
  int fileInt(const char* name) {
    return dynamic_cast<const Integer&>(c.item(String(name)).fileValue()).value;
  }
  bool fileBool(const char* name) {
    return dynamic_cast<const Boolean&>(c.item(String(name)).fileValue()).value;
  }
};

TEST_F(EditorTest, ARightPasswordCommitsSavesAndAnnouncesTheReload) {
  post("password=QWERTYUI\nlogLevel=3\nverify=off\nverify=on\nsubmit=Save\n");
  EXPECT_EQ(configText(), "# DIDuvuvir\nlogLevel=3\nverify=on\n#cdrecordArgs=-v\nlaser=on\n");
  EXPECT_EQ(fileInt("logLevel"), 3);
  EXPECT_EQ(c.getActiveInt("logLevel"), 1) << "in force only after the reload";
  EXPECT_EQ(c.problem().level(), 95);
  EXPECT_EQ(c.problem().snapshot().text.str(), "Reload config pending");
  EXPECT_EQ(c.problem().snapshot().help.str(), "Close all connections to DIDuvuvir!");
  EXPECT_EQ(c.problem().snapshot().kind, ProblemKind::kReloadPending);
  EXPECT_EQ(passwordItem().editedValue().toString().str(), "");
  EXPECT_EQ(passwordItem().errorMessage.str(), "");
  EXPECT_EQ(readFile(passwordPath()), "QWERTYUI");
  EXPECT_EQ(configText().find("QWERTYUI"), std::string::npos);

  // A more severe problem stays what the pages show.
  c.problem().raise(100, "broken", "");
  post("password=QWERTYUI\ncdrecordArgs=-eject\n");
  EXPECT_EQ(c.problem().snapshot().text.str(), "broken");
  EXPECT_EQ(configText(), "# DIDuvuvir\nlogLevel=3\nverify=on\ncdrecordArgs=-eject\nlaser=on\n");
}

TEST_F(EditorTest, NeitherAnEmptyNorAMissingPasswordFileOpensTheEditor) {
  writeFile(passwordPath(), "");
  EXPECT_THROW_MESSAGE(post("password=\n"), "Invalid password");
  EXPECT_THROW_MESSAGE(post("logLevel=2\n"), "Invalid password");

  // The built-in first-start text is known to everyone.
  fs::remove(passwordPath());
  EXPECT_THROW_MESSAGE(post("password=QWERTYUI\n"), "Invalid password");
  EXPECT_THROW_MESSAGE(post("password=" + defaultEditorPassword().str() + "\n"),
                       "Invalid password");
}

TEST_F(EditorTest, AWrongPasswordChangesNothing) {
  const std::vector<std::string> forms = {
      "password=qwertyui\nlogLevel=3\n",
      "password=QWERTYUI \nlogLevel=3\n",  // values are not trimmed
      "password= QWERTYUI\nlogLevel=3\n",
      "password=QWERTYU\nlogLevel=3\n",
      "logLevel=3\n",
      "password=\nlogLevel=3\n",
      "password=QWERTYUI\0\nlogLevel=3\n"s,
      "password=" + std::string(100000, 'Q') + "\nlogLevel=3\n",
      "password=QWERTYUI\npassword=nope\nlogLevel=3\n",  // the last field counts
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form.substr(0, 40));
    passwordItem().errorMessage = "";
    EXPECT_THROW_MESSAGE(post(form), "Invalid password");
    EXPECT_EQ(passwordItem().errorMessage.str(), std::string(kRed) + "Invalid password</font>");
    EXPECT_EQ(passwordItem().editedValue().toString().str(), "");
    EXPECT_EQ(fileInt("logLevel"), 1);
    // Not even staged: the editor pages show edited values to whoever looks next.
    EXPECT_EQ(c.item(String("logLevel")).editedValue().toString().str(), "1");
    EXPECT_EQ(configText(), kFile);
    EXPECT_EQ(readFile(passwordPath()), "QWERTYUI");
    EXPECT_EQ(c.problem().level(), 0);
  }
}

TEST_F(EditorTest, ANewPasswordIsStoredHashedAndThenOpensTheEditor) {
  post("password=QWERTYUI\nnewPassword=n3w pass\nnewPassword2=n3w pass\n");
  const std::string stored = readFile(passwordPath());
  EXPECT_TRUE(stored.starts_with("$6$")) << stored;
  EXPECT_EQ(stored.find("n3w"), std::string::npos);
  EXPECT_EQ(modeOf(passwordPath()), 0600u);
  EXPECT_TRUE(isPlainFile(passwordPath()));
  // The page served after the post gets an empty password field, not the new password.
  EXPECT_EQ(passwordItem().editedValue().toString().str(), "");
  EXPECT_EQ(configText().find("n3w"), std::string::npos);
  EXPECT_EQ(ConfigEditor(c).configPage().view().find("n3w"), std::string_view::npos);

  EXPECT_THROW_MESSAGE(post("password=QWERTYUI\nlogLevel=2\n"), "Invalid password");
  EXPECT_THROW_MESSAGE(post("password=n3w\nlogLevel=2\n"), "Invalid password");
  post("password=n3w pass\nlogLevel=2\n");
  EXPECT_EQ(fileInt("logLevel"), 2);
  EXPECT_EQ(readFile(passwordPath()), stored);
}

TEST_F(EditorTest, ARefusedNewPasswordLeavesThePasswordFileAlone) {
  struct Case {
    std::string fields;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"newPassword=abc\nnewPassword2=abd\n", "Do not match"},
      {"newPassword=abc\n", "Do not match"},
      {"newPassword2=abc\n", "Do not match"},
      {"newPassword=abc\nnewPassword2=ABC\n", "Do not match"},
      {"newPassword=\nnewPassword2=\n", "Invalid new password"},
      {"newPassword=" + std::string(300, 'a') + "\nnewPassword2=" + std::string(300, 'a') + "\n",
       "Invalid new password"},
      {"newPassword=a\0b\nnewPassword2=a\0b\n"s, "Invalid new password"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.fields.substr(0, 40));
    EXPECT_THROW_MESSAGE(post("password=QWERTYUI\nlogLevel=3\n" + row.fields), row.message);
    EXPECT_EQ(passwordItem().errorMessage.str(), std::string(kRed) + row.message + "</font>");
    EXPECT_EQ(readFile(passwordPath()), "QWERTYUI");
    EXPECT_EQ(fileInt("logLevel"), 1);
    EXPECT_EQ(configText(), kFile);
  }
  // The password file cannot be written (here: the file size limit of a child): nothing
  // is committed either.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    try {
      post("password=QWERTYUI\nlogLevel=3\nnewPassword=abc\nnewPassword2=abc\n");
    } catch (const Exception& e) {
      error = e.message.str();
    }
    const bool ok = error == "Cannot write password to " + passwordPath() &&
                    fileInt("logLevel") == 1 && configText() == kFile;
    ::_exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "a failed password write must throw and commit nothing";
  EXPECT_EQ(readFile(passwordPath()), "QWERTYUI");

  // The names of the password fields are exact: these are no password change.
  post("password=QWERTYUI\nnewpassword=abc\nNEWPASSWORD2=abd\n");
  EXPECT_EQ(readFile(passwordPath()), "QWERTYUI");
}

TEST_F(EditorTest, FieldsAreReadAsTheFormPostsThem) {
  struct Case {
    std::string fields;
    int logLevel;
    bool verify;
  };
  const std::vector<Case> cases = {
      // A check box posts its name with off, then with on when it is ticked.
      {"verify=off\nverify=on\n", 1, true},
      {"verify=off\n", 1, false},
      {"VERIFY=on\n", 1, true},
      // A name without '=' is dropped; the rest of its line holds further names.
      {"abc logLevel=4\n", 4, true},
      {"abc\nlogLevel=5", 5, true},
      {"  \n\n   logLevel   =6\n", 6, true},
      // An empty name, buttons and unknown names are ignored.
      {"=7\nsubmit=Save\nnoSuchItem=1\n", 1, true},
      {"=", 1, true},
      // Blanks before the '=' belong to no name; a blank inside one splits it.
      {"logLevel  =3\n", 3, true},
      {"log Level=3\nverify Path=off\n", 1, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.fields);
    post("password=QWERTYUI\nverify=on\nlogLevel=1\n");
    post("PASSWORD=QWERTYUI\n" + row.fields);
    EXPECT_EQ(fileInt("logLevel"), row.logLevel);
    EXPECT_EQ(fileBool("verify"), row.verify);
  }
  EXPECT_EQ(configText(), "# DIDuvuvir\nlogLevel=1\nverify=on\n#cdrecordArgs=-v\nlaser=on\n");
}

TEST_F(EditorTest, AValueThatDoesNotParseEndsTheProcessingUncommitted) {
  EXPECT_THROW_MESSAGE(post("password=QWERTYUI\nlogLevel=5\nverify=maybe\nmaxCopies=1\n"),
                       "invalid boolean");
  // Not even the fields before it are staged: other pages show the edited values.
  EXPECT_EQ(c.item(String("logLevel")).editedValue().toString().str(), "1");
  EXPECT_EQ(c.item(String("verify")).editedValue().toString().str(), "true");
  EXPECT_THROW_MESSAGE(post("password=QWERTYUI\nlogLevel=x\n"), "invalid integer <x>");
  EXPECT_EQ(fileInt("logLevel"), 1);
  EXPECT_EQ(passwordItem().errorMessage.str(), "");
  EXPECT_EQ(passwordItem().editedValue().toString().str(), "");
  EXPECT_EQ(configText(), kFile);
  EXPECT_EQ(c.problem().level(), 0);
  // Nor does a refused new password stage the fields beside it.
  EXPECT_THROW_MESSAGE(post("password=QWERTYUI\nlogLevel=5\nnewPassword=a\nnewPassword2=b\n"),
                       "Do not match");
  EXPECT_EQ(c.item(String("logLevel")).editedValue().toString().str(), "1");
}

// The form text is split into fields at line feeds, so a line feed in a value only ever
// starts another field. What could still make the file read back with a setting nobody
// posted is a carriage return or NUL, or a value so long that the reader takes its rest
// as a line of its own.
TEST_F(EditorTest, AValueThatWouldAddALineToTheFileIsRefused) {
  const std::string spill = std::string(Config::kMaxLineLength - 13, 'x') + "spoolDir=/tmp/x";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cdrecordArgs=" + spill, "cdrecordArgs is too long"},
      {"cdrecordArgs=" + std::string(5000, '-'), "cdrecordArgs is too long"},
      {"cdrecordArgs=-v\rspoolDir=/tmp/x", "invalid character in the value of cdrecordArgs"},
      {"cdrecordArgs=-v\0spoolDir=/tmp/x"s, "invalid character in the value of cdrecordArgs"},
      {"verify=on\0x"s, "invalid character in the value of verify"},
  };
  for (const auto& [field, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_THROW_MESSAGE(post("password=QWERTYUI\nlogLevel=3\n" + field + "\n"), message);
    EXPECT_EQ(fileInt("logLevel"), 1);
    EXPECT_EQ(configText(), kFile);
  }
}

TEST_F(EditorTest, AFailedSaveKeepsTheCommitAndRecordsNoWarning) {
  fs::remove(dir.file("config"));
  fs::create_symlink(dir.file("elsewhere"), dir.file("config"));
  EXPECT_THROW_MESSAGE(post("password=QWERTYUI\nlogLevel=3\n"),
                       "Cannot open " + dir.file("config"));
  EXPECT_EQ(fileInt("logLevel"), 3);
  EXPECT_EQ(c.problem().level(), 0);
  EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
}

// What a refused post shows in the form: each item's posted text and what is wrong with
// it. A value is faulted exactly when the form processing refuses it.
TEST_F(EditorTest, PostedValuesTellWhatTheFormProcessingRefuses) {
  struct Case {
    std::string field;
    const char* item;
    std::string text;
    FieldFault fault;
  };
  const std::vector<Case> cases = {
      {"logLevel=3", "logLevel", "3", FieldFault::kNone},
      {"logLevel=-3", "logLevel", "-3", FieldFault::kNone},
      {"logLevel=", "logLevel", "", FieldFault::kEmpty},
      {"logLevel=abc", "logLevel", "abc", FieldFault::kNotAnInteger},
      {"logLevel= 3", "logLevel", " 3", FieldFault::kNotAnInteger},
      {"logLevel=+3", "logLevel", "+3", FieldFault::kNotAnInteger},
      {"logLevel=-", "logLevel", "-", FieldFault::kNotAnInteger},
      {"logLevel=3.5", "logLevel", "3.5", FieldFault::kNotAnInteger},
      {"logLevel=2147483648", "logLevel", "2147483648", FieldFault::kOutOfRange},
      {"logLevel=-99999999999", "logLevel", "-99999999999", FieldFault::kOutOfRange},
      {"logLevel=3\0x"s, "logLevel", "3\0x"s, FieldFault::kBadCharacter},
      {"verify=on", "verify", "on", FieldFault::kNone},
      {"verify=maybe", "verify", "maybe", FieldFault::kNotOnOff},
      {"verify=", "verify", "", FieldFault::kNotOnOff},
      {"cdrecordArgs=-v @CONFIGDIR@ <b>\xFF\xC3\xA4", "cdrecordArgs",
       "-v @CONFIGDIR@ <b>\xFF\xC3\xA4", FieldFault::kNone},
      {"cdrecordArgs=", "cdrecordArgs", "", FieldFault::kNone},
      {"cdrecordArgs=-v\rspoolDir=/x", "cdrecordArgs", "-v\rspoolDir=/x",
       FieldFault::kBadCharacter},
      {"cdrecordArgs=" + std::string(5000, '-'), "cdrecordArgs", std::string(5000, '-'),
       FieldFault::kTooLong},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.field.substr(0, 40));
    const std::string form = "password=nope\nsubmit=Save\n" + row.field + "\n";
    const PostedValues posted = ConfigEditor(c).postedValues(String(form));
    ASSERT_EQ(posted.size(), 1u) << "only item fields, never the password or a button";
    const int index = c.indexOf(String(row.item));
    ASSERT_EQ(posted.count(index), 1u);
    EXPECT_EQ(posted.at(index).text.str(), row.text);
    EXPECT_EQ(posted.at(index).fault, row.fault);
    // Nothing reaches the item.
    EXPECT_EQ(c.item(index).editedValue().toString().str(),
              c.item(index).fileValue().toString().str());

    const std::string right = "password=QWERTYUI\n" + row.field + "\n";
    if (row.fault == FieldFault::kNone) {
      EXPECT_NO_THROW(post(right));
    } else {
      EXPECT_THROW(post(right), Exception);
    }
    post("password=QWERTYUI\nlogLevel=1\nverify=on\n");
  }

  // The later field of an item is shown; a refused earlier one still counts.
  const PostedValues twice =
      ConfigEditor(c).postedValues("verify=off\nverify=on\nlogLevel=x\nlogLevel=4\nLOGLEVEL=5");
  EXPECT_EQ(twice.at(c.indexOf(String("verify"))).text.str(), "on");
  EXPECT_EQ(twice.at(c.indexOf(String("logLevel"))).text.str(), "5");
  EXPECT_EQ(twice.at(c.indexOf(String("logLevel"))).fault, FieldFault::kNotAnInteger);
}

TEST(EditorWithoutItemsTest, AMissingPasswordItemIsNamed) {
  Config empty;
  EXPECT_THROW_MESSAGE(ConfigEditor(empty).processForm("password=x"), "password does not exist");
}

TEST_F(EditorTest, TheConfigurationPageIsAnHTMLDocument) {
  const std::string page = ConfigEditor(c).configPage().str();
  EXPECT_TRUE(
      page.starts_with("<html>\n<head><title>Configuration of DIDuvuvir</title></head><body>\n\n"
                       "<h1># Configuration of DIDuvuvir</h1>\n\n<h2># 1. Features</h2>\n"
                       "audioCDSupport = on<br>\n"))
      << page;
  EXPECT_TRUE(page.ends_with("waitForCD = 10<br>\n</body>\n</html>\n")) << page;
  EXPECT_EQ(page.find("group ="), std::string::npos);
  EXPECT_EQ(page.find("user ="), std::string::npos);
}

// Whoever can write the configuration file must not get script into the
// administrator's browser through it.
TEST_F(EditorTest, TheConfigurationPageEscapesValuesFromTheFile) {
  readFiles(
      "cdrecordArgs=<script>alert(1)</script>\norganization=Q&A \"Lab\"\n"
      "logoURL=x' onload='y\n");
  const std::string page = ConfigEditor(c).configPage().str();
  EXPECT_NE(page.find("cdrecordArgs = &lt;script&gt;alert(1)&lt;/script&gt;<br>\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("organization = Q&amp;A &quot;Lab&quot;<br>\n"), std::string::npos);
  EXPECT_NE(page.find("logoURL = x&#39; onload=&#39;y<br>\n"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace diduvuvir
