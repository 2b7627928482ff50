/*
 * Checks how a Config gets its built-in items and their defaults from the host it runs on. Each
 * test describes a host with fakeHost, as a set of environment variables and existing paths, and
 * hands it to createItems, toolDefault, envDefault or defaultATAPIRawDeviceSupport. The
 * createItems tests then read the items back by name and index, while the helper tests compare
 * return values with tables of cases. Real files are written just for the kernel version cases,
 * where a fixture creates and removes them.
 */
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/exception.h"
#include "config/config.h"

namespace diduvuvir {
namespace {

// A host with the given environment variables and existing files, and no kernel
// version file unless one is named.
HostEnvironment fakeHost(std::map<std::string, std::string> env, std::set<std::string> files,
                         const char* procVersion = "/nonexistent/version") {
  HostEnvironment host;
  // Both lambdas capture their container by value: the host is returned from here and used after
  // the parameters are gone. A missing variable gives nullopt, while one set to "" gives an empty
  // String, a difference that envDefault depends on.
  host.getenv = [env](const char* variable) -> std::optional<String> {
    auto found = env.find(variable);
    if (found == env.end()) return std::nullopt;
    return String(found->second);
  };
  // Paths are compared as exact text, so "/opt/x//mpg123" would not match a listed
  // "/opt/x/mpg123".
  host.fileExists = [files](const char* path) { return files.count(path) > 0; };
  host.procVersionPath = procVersion;
  return host;
}

// Every built-in item: name, type (B, I or S) and default on a host with nothing set.
const struct {
  const char* name;
  char type;
  // Compared with toString(), so booleans are true or false here, although the printer writes them
  // as on or off.
  const char* value;
} kBuiltIns[] = {
    {"anonymousUse", 'B', "true"},
    {"askForProjectInfo", 'B', "false"},
    {"ATAPIRawDeviceSupport", 'B', "false"},
    {"audioCDSupport", 'B', "true"},
    {"burnProof", 'B', "false"},
    {"cdrdao", 'B', "false"},
    {"copySupport", 'B', "true"},
    {"DVDSupport", 'B', "true"},
    {"ejectOnDone", 'B', "true"},
    {"ejectOnReservation", 'B', "true"},
    {"exportArchive", 'B', "true"},
    {"managedAccounts", 'B', "false"},
    {"MP3decoding", 'B', "false"},
    {"oggDecoding", 'B', "false"},
    {"overburnSupport", 'B', "false"},
    {"PAM", 'B', "false"},
    {"saveImageAs", 'B', "true"},
    {"showUsers", 'B', "true"},
    {"simulation", 'B', "false"},
    {"supportForm", 'B', "true"},
    {"tryPatchedCdrecord", 'B', "false"},
    {"useBurnFree", 'B', "true"},
    {"useUTF8", 'B', "false"},
    {"verify", 'B', "true"},
    {"writeProtection", 'B', "true"},
    {"defaultSpeed", 'I', "8"},
    {"defaultSpeedAudio", 'I', "4"},
    {"defaultSpeedCD-RW", 'I', "4"},
    {"gracetime", 'I', "9"},
    {"historyLength", 'I', "10"},
    {"logLevel", 'I', "1"},
    {"maxMBytesInSpoolDir", 'I', "4000"},
    {"maxMBytesPerSession", 'I', "800"},
    {"maxOpenConnections", 'I', "10"},
    {"maxOpenSessions", 'I', "3"},
    {"portNo", 'I', "12411"},
    {"reservedMBytes", 'I', "10"},
    {"transferLimitMB", 'I', "5000"},
    {"binDir", 'S', "/usr/bin"},
    {"cdrdaoArgs", 'S', "--source-driver generic-mmc-raw --driver generic-mmc"},
    {"cdrecordArgs", 'S', ""},
    {"CSSFile", 'S', "/default.css"},
    {"debug", 'S', ""},
    {"defaultFilesDir", 'S', "/etc/DIDuvuvir/default_files"},
    {"exportDir", 'S', DIDUVUVIR_STATE_DIR "/export"},
    {"httpDir", 'S', DIDUVUVIR_HTTP_DIR},
    {"KorvexDir", 'S', "Korvex"},
    {"logDir", 'S', "/var/log/DIDuvuvir"},
    {"logoURL", 'S', "http://@SERVER@:@PORT@/penguin.png"},
    {"mkisofsArgs", 'S', "-disable-deep-relocation"},
    {"overburnSupportArgs", 'S', "-dao -overburn"},
    {"password", 'S', ""},
    {"projectsDir", 'S', DIDUVUVIR_STATE_DIR "/projects"},
    {"spoolDir", 'S', "/var/spool/DIDuvuvir"},
    {"cdrdaoInternalPath", 'S', DIDUVUVIR_STATE_DIR "/bin/cdrdao"},
    {"cdrdaoPath", 'S', "/usr/bin/cdrdao"},
    {"cdrdaoSimulationPath", 'S', "/usr/bin/cdrdao-dummy"},
    {"cdrecordInternalPath", 'S', DIDUVUVIR_STATE_DIR "/bin/cdrecord"},
    {"cdrecordPath", 'S', "/usr/bin/cdrecord"},
    {"cdrecordSimulationPath", 'S', "/usr/bin/cdrecord-dummy"},
    {"dvd+rw-formatPath", 'S', "/usr/bin/dvd+rw-format"},
    {"dvd+rw-formatSimulationPath", 'S', "/usr/bin/dvd+rw-format-dummy"},
    {"dvd+rw-mediainfoPath", 'S', "/usr/bin/dvd+rw-mediainfo"},
    {"growisofsPath", 'S', "/usr/bin/growisofs"},
    {"growisofsSimulationPath", 'S', "/usr/bin/growisofs-dummy"},
    {"mkisofsInternalPath", 'S', DIDUVUVIR_STATE_DIR "/bin/mkisofs"},
    {"mkisofsPath", 'S', "/usr/bin/mkisofs"},
    {"mpg123Path", 'S', "/usr/bin/mpg123"},
    {"ogg123Path", 'S', "/usr/bin/ogg123"},
    {"readcdInternalPath", 'S', DIDUVUVIR_STATE_DIR "/bin/readcd"},
    {"readcdPath", 'S', "/usr/bin/readcd"},
    {"rootGatePath", 'S', "/usr/bin/ZLVrootGate"},
    {"setSchedulerPath", 'S', "/usr/bin/setScheduler"},
    {"soxPath", 'S', "/usr/bin/sox"},
    {"verifyPath", 'S', "/usr/bin/DIDazozod"},
    {"verifySimulationPath", 'S', "/usr/bin/DIDazozod-dummy"},
};

TEST(CreateItemsTest, MakesEveryBuiltInItemWithItsDefault) {
  // Catches a row lost from the table, which the loop below would miss because it looks up just
  // the names that are listed. A new built-in item needs a row here and a new number.
  ASSERT_EQ(std::size(kBuiltIns), 76u);
  Config c;
  c.createItems(fakeHost({}, {}));
  ASSERT_EQ(c.itemCount(), Config::kBuiltInItemCount);

  for (const auto& expected : kBuiltIns) {
    const int index = c.find(expected.name);
    // Stops the test before a negative index reaches item().
    ASSERT_GE(index, 0) << expected.name;
    const ConfigItem& item = c.item(index);
    EXPECT_EQ(item.name(), expected.name);
    const char* className = expected.type == 'B'   ? "Boolean"
                            : expected.type == 'I' ? "Integer"
                                                   : "String";
    // With no configuration file read and nothing edited, the default, edited, file and active
    // values must all agree.
    for (const Object* value :
         {&item.defaultValue(), &item.editedValue(), &item.fileValue(), &item.activeValue()}) {
      // The class is checked apart from the text, since an Integer 8 and a String "8" print the
      // same.
      EXPECT_TRUE(value->instanceOf(className)) << expected.name;
      EXPECT_EQ(value->toString(), expected.value) << expected.name;
    }
    EXPECT_EQ(item.lineNumber, -1) << expected.name;
  }

  // Items must be in strictly ascending order with case ignored, which also rules out two names
  // differing only in case. Plain strcmp order would put "ATAPIRawDeviceSupport" before
  // "anonymousUse", because capitals sort first; here "anonymousUse" leads.
  for (int i = 1; i < c.itemCount(); ++i) {
    EXPECT_LT(strcasecmp(c.item(i - 1).name().c_str(), c.item(i).name().c_str()), 0)
        << c.item(i - 1).name().str() << " / " << c.item(i).name().str();
  }
  EXPECT_EQ(c.item(0).name(), "anonymousUse");
  EXPECT_EQ(c.item(c.itemCount() - 1).name(), "writeProtection");
}

TEST(CreateItemsTest, CopiesTheHotValuesAndRefusesASecondRun) {
  Config c;
  // A value other than the default, so that the 1 expected below can only come from createItems
  // overwriting the field.
  c.logLevel = 7;
  c.createItems(fakeHost({}, {}));
  EXPECT_EQ(c.logLevel, 1);
  const Config::SpoolLimits limits = c.spoolLimits();
  EXPECT_EQ(limits.maxMBytesInSpoolDir, 4000);
  EXPECT_EQ(limits.maxMBytesPerSession, 800);
  EXPECT_EQ(limits.reservedMBytes, 10);
  EXPECT_THROW(c.createItems(fakeHost({}, {})), Exception);
  // The refused second run must neither add items nor drop the existing ones.
  EXPECT_EQ(c.itemCount(), Config::kBuiltInItemCount);
}

TEST(CreateItemsTest, DirectoriesComeFromTheEnvironment) {
  Config c;
  // Set before createItems, because the default of defaultFilesDir is built from it. The trailing
  // slash must not be doubled: the result is /tmp/cfg/default_files.
  c.configDir = "/tmp/cfg/";
  c.createItems(fakeHost({{"BINDIR", "/opt/bin"},
                          {"TOOLSDIR", "/opt/tools/"},
                          {"LOGDIR", "/l"},
                          {"SPOOLDIR", "/s"},
                          {"HTTPDIR", "/h"},
                          {"PROJECTSDIR", "/p"},
                          {"EXPORTDIR", "/e"}},
                         {"/opt/bin/sox"}));
  EXPECT_EQ(c.getActiveValue("binDir"), "/opt/bin");
  EXPECT_EQ(c.getActiveValue("logDir"), "/l");
  EXPECT_EQ(c.getActiveValue("spoolDir"), "/s");
  EXPECT_EQ(c.getActiveValue("httpDir"), "/h");
  EXPECT_EQ(c.getActiveValue("projectsDir"), "/p");
  EXPECT_EQ(c.getActiveValue("exportDir"), "/e");
  EXPECT_EQ(c.getActiveValue("defaultFilesDir"), "/tmp/cfg/default_files");
  EXPECT_EQ(c.getActiveValue("soxPath"), "/opt/bin/sox");
  // Internal tools follow TOOLSDIR instead of BINDIR, lose the extra slash, and keep this path
  // although no such file exists on the host.
  EXPECT_EQ(c.getActiveValue("mkisofsInternalPath"), "/opt/tools/mkisofs");
  // Neither /opt/bin/mpg123 nor a standard copy exists: the configured path stays.
  EXPECT_EQ(c.getActiveValue("mpg123Path"), "/opt/bin/mpg123");
}

// For BINDIR the search order is the configured directory, /usr/bin, then /usr/local/bin; if none
// has the program, the configured path is returned. With BINDIR=/opt/x and a copy in
// /usr/local/bin alone, the result is /usr/local/bin/mpg123. TOOLSDIR is used without any search.
// Trailing slashes are dropped, so "/opt/x//" gives /opt/x/mpg123 and "/" gives /mpg123.
TEST(ToolDefaultTest, FallsBackToTheStandardPlacesOnlyForBINDIR) {
  const struct {
    const char* variable;
    const char* value;  // nullptr: unset
    std::set<std::string> files;
    const char* expected;
  } cases[] = {
      {"BINDIR", nullptr, {"/usr/local/bin/mpg123"}, "/usr/local/bin/mpg123"},
      {"BINDIR", nullptr, {"/usr/bin/mpg123", "/usr/local/bin/mpg123"}, "/usr/bin/mpg123"},
      {"BINDIR", nullptr, {}, "/usr/bin/mpg123"},
      {"BINDIR", "/opt/x//", {}, "/opt/x/mpg123"},
      {"BINDIR", "/opt/x", {"/opt/x/mpg123", "/usr/bin/mpg123"}, "/opt/x/mpg123"},
      {"BINDIR", "/opt/x", {"/usr/bin/mpg123", "/usr/local/bin/mpg123"}, "/usr/bin/mpg123"},
      {"BINDIR", "/opt/x", {"/usr/local/bin/mpg123"}, "/usr/local/bin/mpg123"},
      {"BINDIR", "/", {}, "/mpg123"},
      {"TOOLSDIR", "/opt/t/", {"/usr/bin/mpg123"}, "/opt/t/mpg123"},
      {"TOOLSDIR", nullptr, {"/usr/local/bin/mpg123"}, DIDUVUVIR_STATE_DIR "/bin/mpg123"},
  };
  for (const auto& t : cases) {
    std::map<std::string, std::string> env;
    // An unset variable is left out of the map, since an empty entry would count as set.
    if (t.value != nullptr) env[t.variable] = t.value;
    const char* fallback =
        std::string(t.variable) == "BINDIR" ? "/usr/bin" : DIDUVUVIR_STATE_DIR "/bin";
    EXPECT_EQ(toolDefault(t.variable, fallback, "mpg123", fakeHost(env, t.files)), t.expected)
        << t.variable << "=" << (t.value ? t.value : "(unset)");
  }
}

TEST(ToolDefaultTest, EnvDefaultTakesAnyValueThatIsSet) {
  EXPECT_EQ(envDefault("LOGDIR", "/var/log/DIDuvuvir", fakeHost({}, {})), "/var/log/DIDuvuvir");
  // A variable set to nothing still wins over the default.
  EXPECT_EQ(envDefault("LOGDIR", "/var/log/DIDuvuvir", fakeHost({{"LOGDIR", ""}}, {})), "");
  // The value is taken unchanged, so the trailing slash stays, unlike in toolDefault.
  EXPECT_EQ(envDefault("LOGDIR", "/x", fakeHost({{"LOGDIR", "/y/"}}, {})), "/y/");
}

class ProcVersionTest : public ::testing::Test {
 protected:
  std::string writeFile(const char* text) {
    // The process id keeps test processes running side by side apart, and the counter separates
    // the files of one test.
    const std::string path = ::testing::TempDir() + "/version-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter_++);
    std::FILE* file = std::fopen(path.c_str(), "w");
    EXPECT_NE(file, nullptr);
    // EXPECT_NE records the failure but goes on, and the ASSERT macros cannot be used in a
    // function that returns a value. Returning here keeps a null pointer from fputs and fclose.
    if (file == nullptr) return path;
    std::fputs(text, file);
    std::fclose(file);
    paths_.push_back(path);
    return path;
  }
  // Runs after a failed assertion too, so the recorded files do not pile up in the temporary
  // directory.
  ~ProcVersionTest() override {
    for (const auto& path : paths_) std::remove(path.c_str());
  }

  int counter_ = 0;
  std::vector<std::string> paths_;
};

// The text must begin with "Linux version 2.6.", in that case and with the last dot. The dot is
// what rejects 2.60.1, and a leading newline is enough to fail. Nothing has to follow the prefix.
TEST_F(ProcVersionTest, ATAPIRawDeviceSupportOnlyFor26Kernels) {
  const struct {
    const char* text;
    bool expected;
  } cases[] = {
      {"Linux version 2.6.32-5-686 (gcc version 4.3.5) #1 SMP\n", true},
      {"Linux version 2.6.", true},
      {"Linux version 2.4.20-8 (gcc version 3.2.2)\n", false},
      {"Linux version 6.1.0-18-amd64\n", false},
      {"Linux version 2.60.1\n", false},
      {"linux version 2.6.32\n", false},
      {"\nLinux version 2.6.32\n", false},
      {"", false},
  };
  for (const auto& t : cases) {
    const std::string path = writeFile(t.text);
    EXPECT_EQ(defaultATAPIRawDeviceSupport(fakeHost({}, {}, path.c_str())), t.expected)
        << '"' << t.text << '"';
  }
  // A version file that cannot be opened means no support, not an error.
  EXPECT_FALSE(defaultATAPIRawDeviceSupport(fakeHost({}, {}, "/nonexistent/version")));

  Config c;
  // The temporary path string lives until the end of this full expression, so its c_str() stays
  // valid while createItems runs.
  c.createItems(fakeHost({}, {}, writeFile("Linux version 2.6.18\n").c_str()));
  EXPECT_TRUE(c.getActiveBoolean("ATAPIRawDeviceSupport"));
}

}  // namespace
}  // namespace diduvuvir
