// The helper's rules as pure functions, and the built setScheduler run as a child
// process against `sleep` processes of various owners and parents, plainly and as the
// set-user-id root copy it is installed as, with a root configuration that names
// `sleep` as the server's image tool (or another program). Granting real-time
// scheduling needs the right to (root or CAP_SYS_NICE): where the system refuses it, the
// tests of granted requests skip.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "run_tool.h"
#include "scheduling_rules.h"

namespace diduvuvir::helper_test {
namespace {

const std::string kHelper = SETSCHEDULER_PATH;
constexpr const char* kSleep = "/bin/sleep";

// A configuration directory whose root configuration names `imageTool` as the server's
// image tool; `environment()` points the helper at it.
class RootConfig {
 public:
  explicit RootConfig(const std::string& imageTool) {
    writeFile(dir_ / "config-root", "user = zlvserve\n# the server's own copy\n" +
                                        std::string(scheduling::kImageToolItem) + " = " +
                                        imageTool + "\n");
  }
  std::vector<std::string> environment() const { return {"DIDuvuvirConfig=" + (dir_ / "config")}; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// Names `sleep`, which the Sleepers run, as the image tool.
const RootConfig& sleepIsTheImageTool() {
  static const RootConfig config(kSleep);
  return config;
}

// A `sleep` child, running as `owner` when given, killed and reaped at the end.
// The constructor returns once the child has exec'd, so its owner is final.
class Sleeper {
 public:
  explicit Sleeper(std::optional<uid_t> owner = {}) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Start from the ordinary policy whatever the test runner was given.
      sched_param ordinary{};
      ::sched_setscheduler(0, SCHED_OTHER, &ordinary);
      if (owner && (::setgroups(0, nullptr) != 0 || ::setgid(*owner) != 0 || ::setuid(*owner) != 0))
        ::_exit(126);
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  std::string id() const { return std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
};

Outcome setScheduler(const std::string& pid, const std::string& policy, const std::string& priority,
                     std::optional<uid_t> asUser = {}, const std::string& helper = kHelper,
                     const RootConfig& config = sleepIsTheImageTool()) {
  return runTool({helper, pid, policy, priority}, asUser, config.environment());
}

// The same request made by a shell that the test program starts: the helper's caller
// is then that shell, and a Sleeper of the test program is not the caller's child.
Outcome setSchedulerFromAnotherParent(const std::string& pid, std::optional<uid_t> asUser = {},
                                      const std::string& helper = kHelper) {
  return runTool({"/bin/sh", "-c", "\"$0\" \"$@\"; exit $?", helper, pid, "RR", "1"}, asUser,
                 sleepIsTheImageTool().environment());
}

bool refusedByTheSystem(const Outcome& result) {
  return result.exitCode == 1 && result.err.find(std::strerror(EPERM)) != std::string::npos;
}

int priorityOf(pid_t pid) {
  sched_param param{};
  ::sched_getparam(pid, &param);
  return param.sched_priority;
}

struct stat statOf(const char* path) {
  struct stat st {};
  ::stat(path, &st);
  return st;
}

TEST(SchedulingRulesTest, OnlyTheCallersOwnChildOrAnyProcessForRoot) {
  constexpr pid_t kCaller = 500;
  struct Case {
    uid_t owner;
    pid_t parent;
    uid_t caller;
    pid_t callerPid;
    const char* why;  // empty: granted
  };
  const Case cases[] = {
      {1000, kCaller, 1000, kCaller, ""},
      {1000, 501, 1000, kCaller, "process 42 is not a child of the caller 500"},
      {1001, kCaller, 1000, kCaller, "process 42 belongs to user 1001, not to the caller 1000"},
      // The caller ended: the helper's parent and the orphan's are both init now.
      {1000, 1, 1000, 1, "the caller has ended"},
      {1001, 501, 0, kCaller, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheduling::notGranted(42, {c.owner, c.parent}, c.caller, c.callerPid), c.why)
        << c.owner << " " << c.parent << " " << c.caller << " " << c.callerPid;
  }
}

TEST(SchedulingRulesTest, OnlyTheImageToolTheRootConfigurationNames) {
  const scheduling::FileId tool{8, 100}, other{8, 101}, sameInodeElsewhere{9, 100};
  struct Case {
    std::optional<scheduling::FileId> program, imageTool;
    const char* why;
  };
  const Case cases[] = {
      {tool, tool, ""},
      {other, tool, "process 42 does not run the server's image tool"},
      {sameInodeElsewhere, tool, "process 42 does not run the server's image tool"},
      {std::nullopt, tool, "the program of process 42 cannot be read"},
      {tool, std::nullopt, "the root configuration names no readable image tool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheduling::notTheImageTool(42, c.program, c.imageTool), c.why) << c.why;
  }
}

TEST(SchedulingRulesTest, ASetuidHelperBelievesOnlyRootsUnwritableConfiguration) {
  struct stat file = statOf("/etc/passwd");
  ASSERT_TRUE(S_ISREG(file.st_mode));
  file.st_uid = 0;
  file.st_mode = S_IFREG | 0644;
  struct Case {
    const char* name;
    struct stat st;
    bool elevated;
    const char* why;
  };
  struct stat others = file, group = file, user = file, fifo = file;
  others.st_mode = S_IFREG | 0646;
  group.st_mode = S_IFREG | 0664;
  user.st_uid = 1000;
  fifo.st_mode = S_IFIFO | 0644;
  const Case cases[] = {
      {"root's", file, true, ""},
      {"writable by others", others, true, "others may write the root configuration"},
      {"writable by its group", group, true, "others may write the root configuration"},
      {"a user's", user, true, "the root configuration belongs to another user"},
      {"a FIFO", fifo, true, "the root configuration is not a regular file"},
      // Without rights of its own, the helper can do no more than its caller anyway.
      {"a user's, not elevated", user, false, ""},
      {"a FIFO, not elevated", fifo, false, "the root configuration is not a regular file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheduling::untrustedConfig(c.st, c.elevated, 0), c.why) << c.name;
  }
}

TEST(SchedulingRulesTest, TheImageToolIsReadAsTheServerReadsItsConfiguration) {
  const std::string item = scheduling::kImageToolItem;
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {item + " = /opt/bin/mkisofs\n", "/opt/bin/mkisofs"},
      {"MKISOFSINTERNALPATH=/a b/mkisofs \t\n", "/a b/mkisofs"},
      {"  \t" + item + "\t==  /x\n", "/x"},
      {"user = zlvserve\n" + item + " /first\n" + item + " /second\n", "/first"},
      {"# " + item + " = /commented\n", std::nullopt},
      {"#" + item + " = /commented\n", std::nullopt},
      {item + "X = /other\n", std::nullopt},
      {"mkisofsPath = /usr/bin/genisoimage\n", std::nullopt},
      {item + "\n", ""},
      {item + " = /no/line/feed", "/no/line/feed"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheduling::configValue(c.text, item), c.value) << c.text;
  }
}

// The one request the server makes is RR at a priority up to 97: any other policy or
// priority is refused before the process is looked at.
TEST(SetSchedulerTest, RefusesBadArguments) {
  Sleeper sleeper;
  ASSERT_GT(sleeper.pid(), 0);
  struct Case {
    std::string pid, policy, priority, expected;
  };
  std::vector<Case> cases = {
      {"abc", "RR", "1", "not a process id: abc"},
      {sleeper.id() + "x", "RR", "1", "not a process id"},
      {"-" + sleeper.id(), "RR", "1", "not a process id"},
      {" " + sleeper.id(), "RR", "1", "not a process id"},
      {"", "RR", "1", "not a process id"},
      {"0", "RR", "1", "not a process id"},
      {"99999999999", "RR", "1", "not a process id"},
      {"4194305", "RR", "1", "no process 4194305"},  // above any pid_max
      {sleeper.id(), "FIFO", "1", "policy FIFO is not granted (only RR)"},
      {sleeper.id(), "OTHER", "0", "policy OTHER is not granted"},
      {sleeper.id(), "rr", "1", "policy rr is not granted"},
      {sleeper.id(), "BATCH", "0", "not granted"},
      {sleeper.id(), "", "1", "not granted"},
      {sleeper.id(), "RR", "98", "priority 98 is not granted (1..97)"},
      {sleeper.id(), "RR", "99", "priority 99 is not granted"},
      {sleeper.id(), "RR", "0", "priority 0 is not granted"},
      {sleeper.id(), "RR", "-1", "priority -1 is not granted"},
      {sleeper.id(), "RR", "+5", "not granted"},
      {sleeper.id(), "RR", "9x", "not granted"},
      {sleeper.id(), "RR", "", "not granted"},
      {sleeper.id(), "RR", "4294967393", "not granted"},  // 97 + 2^32
      {sleeper.id(), "RR", "99999999999999999999", "not granted"},
  };
  for (const Case& c : cases) {
    Outcome result = setScheduler(c.pid, c.policy, c.priority);
    EXPECT_EQ(result.exitCode, 1) << c.pid << " " << c.policy << " " << c.priority;
    EXPECT_NE(result.err.find(c.expected), std::string::npos)
        << c.pid << " " << c.policy << " " << c.priority << ": " << result.err;
  }
  EXPECT_EQ(::sched_getscheduler(sleeper.pid()), SCHED_OTHER);

  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {sleeper.id()}, {sleeper.id(), "RR"}, {sleeper.id(), "RR", "1", "1"}}) {
    args.insert(args.begin(), kHelper);
    Outcome result = runTool(args);
    EXPECT_EQ(result.exitCode, 2) << args.size();
    EXPECT_NE(result.err.find("usage:"), std::string::npos);
  }
}

TEST(SetSchedulerTest, GrantsRoundRobinToItsCallersChild) {
  // The test program starts both the helper and the sleeper: a child of the caller.
  Sleeper sleeper;
  for (int priority : {97, 1}) {
    Outcome result = setScheduler(sleeper.id(), "RR", std::to_string(priority));
    if (refusedByTheSystem(result)) GTEST_SKIP() << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(::sched_getscheduler(sleeper.pid()), SCHED_RR);
    EXPECT_EQ(priorityOf(sleeper.pid()), priority);
  }
}

// The caller's own child that runs another program than the image tool gets nothing,
// and neither does any child while the root configuration names no image tool.
TEST(SetSchedulerTest, RefusesAChildThatIsNotTheImageTool) {
  Sleeper sleeper;
  const RootConfig catIsTheTool("/bin/cat");
  const RootConfig missingTool("/nonexistent/mkisofs");
  RootConfig noTool("");
  writeFile(noTool.dir() / "config-root", "user = zlvserve\n");
  struct Case {
    const char* name;
    const RootConfig& config;
    std::string expected;
  };
  const Case cases[] = {
      {"another program", catIsTheTool,
       "process " + sleeper.id() + " does not run the server's image tool"},
      {"a tool that is not there", missingTool, "names no readable image tool"},
      {"no tool named", noTool, "names no readable image tool"},
  };
  for (const Case& c : cases) {
    Outcome result = setScheduler(sleeper.id(), "RR", "97", {}, kHelper, c.config);
    EXPECT_EQ(result.exitCode, 1) << c.name;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << c.name << ": " << result.err;
  }
  // Without a root configuration at all.
  const Outcome result = runTool({kHelper, sleeper.id(), "RR", "97"}, {},
                                 {"DIDuvuvirConfig=" + (noTool.dir() / "elsewhere")});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("cannot read the root configuration"), std::string::npos) << result.err;
  EXPECT_EQ(::sched_getscheduler(sleeper.pid()), SCHED_OTHER);
}

// Not the caller's child: refused to an ordinary user, granted to root.
TEST(SetSchedulerTest, OnlyRootMayNameAProcessThatIsNotItsChild) {
  std::optional<uid_t> user;
  if (::geteuid() == 0) user = kNobody;
  Sleeper own(user);
  Outcome result = setSchedulerFromAnotherParent(own.id(), user);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("process " + own.id() + " is not a child of the caller"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(::sched_getscheduler(own.pid()), SCHED_OTHER);

  if (::geteuid() != 0) return;
  Sleeper any;
  result = setSchedulerFromAnotherParent(any.id());
  if (refusedByTheSystem(result)) GTEST_SKIP() << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(::sched_getscheduler(any.pid()), SCHED_RR);
}

TEST(SetSchedulerTest, RefusesAProcessOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  Sleeper victim(kNobody);
  Outcome result = setScheduler(victim.id(), "RR", "1", kOtherUser);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("belongs to user 65534, not to the caller 65533"), std::string::npos)
      << result.err;
}

// Installed set-user-id root, the helper has the rights to do anything the system
// allows root; its own checks are all that stand between the caller and them.
TEST(SetSchedulerTest, SetuidHelperGrantsOnlyWhatTheServerNeeds) {
  TempDir tmp;
  if (std::string why = setuidUnavailable(tmp.path()); !why.empty()) GTEST_SKIP() << why;
  std::string helper = tmp / "setScheduler";
  ASSERT_TRUE(makeSetuidCopy(kHelper, helper));

  Sleeper victim(kNobody);
  struct Refused {
    const char* what;
    Outcome result;
    const char* expected;
  };
  const Refused refusals[] = {
      {"another user's process", setScheduler(victim.id(), "RR", "1", kOtherUser, helper),
       "belongs to user 65534"},
      {"not the caller's child", setSchedulerFromAnotherParent(victim.id(), kNobody, helper),
       "is not a child of the caller"},
      {"FIFO", setScheduler(victim.id(), "FIFO", "1", kNobody, helper), "not granted"},
      {"priority 99", setScheduler(victim.id(), "RR", "99", kNobody, helper), "not granted"},
  };
  for (const Refused& r : refusals) {
    EXPECT_EQ(r.result.exitCode, 1) << r.what;
    EXPECT_NE(r.result.err.find(r.expected), std::string::npos) << r.what << ": " << r.result.err;
  }
  EXPECT_EQ(::sched_getscheduler(victim.pid()), SCHED_OTHER);

  // Its caller's child gets the scheduling an ordinary user may not set.
  Outcome result = setScheduler(victim.id(), "RR", "97", kNobody, helper);
  if (refusedByTheSystem(result)) GTEST_SKIP() << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(::sched_getscheduler(victim.pid()), SCHED_RR);
  EXPECT_EQ(priorityOf(victim.pid()), 97);
}

// Installed set-user-id, the helper believes a root configuration only where root alone
// could have put it, for the caller names the file: a file that merely belongs to root
// and that nobody else may write can still hold the caller's own words, as the caller's
// /proc/self/environ does. Each place below, refused, would have given the caller's
// child real-time scheduling for a program the caller chose.
TEST(SetSchedulerTest, SetuidHelperBelievesARootConfigurationOnlyWhereRootAlonePutIt) {
  TempDir tmp;
  if (std::string why = setuidUnavailable(tmp.path()); !why.empty()) GTEST_SKIP() << why;
  const std::string helper = tmp / "setScheduler";
  ASSERT_TRUE(makeSetuidCopy(kHelper, helper));
  namespace fs = std::filesystem;
  const std::string config =
      "user = zlvserve\n" + std::string(scheduling::kImageToolItem) + " = " + kSleep + "\n";
  const auto directory = [](const std::string& path, mode_t mode, uid_t owner) {
    fs::create_directories(path);
    ::chown(path.c_str(), owner, owner);
    ::chmod(path.c_str(), mode);
  };
  const auto link = [](const std::string& target, const std::string& path, uid_t owner) {
    fs::create_symlink(target, path);
    ::lchown(path.c_str(), owner, owner);
  };

  // The caller's words in its environment, which the helper reads back as its own
  // /proc/self/environ: one of its lines names sleep as the image tool.
  const std::string words =
      "WORDS=\n" + std::string(scheduling::kImageToolItem) + " = " + kSleep + "\n";
  // A directory of the caller's with a link to that file.
  directory(tmp / "own", 0755, kNobody);
  link("/proc/self/environ", tmp / "own/config-root", kNobody);
  // A directory of root's alone whose configuration is such a link.
  directory(tmp / "rootlink", 0755, 0);
  link("/proc/self/environ", tmp / "rootlink/config-root", 0);
  // A sticky directory that everybody may write, as /tmp, holding the caller's link to
  // its own directory.
  directory(tmp / "sticky", 01777, 0);
  link(tmp / "own", tmp / "sticky/mine", kNobody);
  // Root's own file, in a directory of the caller's (who may put another file in its
  // place) or in one that everybody may write.
  directory(tmp / "foreign", 0755, kNobody);
  writeFile(tmp / "foreign/config-root", config);
  directory(tmp / "open", 0777, 0);
  writeFile(tmp / "open/config-root", config);
  // Root's own file in root's own directory, named from the caller's working directory,
  // which the caller chooses.
  directory(tmp / "trusted", 0755, 0);
  writeFile(tmp / "trusted/config-root", config);
  const std::string relative = fs::relative(tmp / "trusted/config", fs::current_path()).string();
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative.front(), '/');

  Sleeper victim(kNobody);
  struct Case {
    const char* what;
    std::string named;  // DIDuvuvirConfig; the helper reads it with "-root" appended
    std::string expected;
  };
  const Case cases[] = {
      {"a link in the caller's own directory to its /proc/self/environ", tmp / "own/config",
       "the root configuration's directory " + (tmp / "own") + " is not root's alone"},
      {"a link in the last step", tmp / "rootlink/config",
       "cannot read the root configuration " + (tmp / "rootlink/config-root")},
      {"a link on the way", tmp / "sticky/mine/config",
       "the root configuration's directory " + (tmp / "sticky/mine") + " is not root's alone"},
      {"a directory of the caller's", tmp / "foreign/config",
       "the root configuration's directory " + (tmp / "foreign") + " is not root's alone"},
      {"a directory everybody may write", tmp / "open/config",
       "the root configuration's directory " + (tmp / "open") + " is not root's alone"},
      {"a name relative to the caller's working directory", relative,
       "the root configuration must be named by its full path: " + relative + "-root"},
  };
  for (const Case& c : cases) {
    const Outcome result =
        runTool({helper, victim.id(), "RR", "97"}, kNobody, {"DIDuvuvirConfig=" + c.named, words});
    EXPECT_EQ(result.exitCode, 1) << c.what << ": " << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << c.what << ": " << result.err;
    EXPECT_EQ(::sched_getscheduler(victim.pid()), SCHED_OTHER) << c.what;
  }

  // A sticky directory on the way, as /tmp, is no reason to refuse root's own file.
  directory(tmp / "sticky/conf", 0755, 0);
  writeFile(tmp / "sticky/conf/config-root", config);
  const Outcome result = runTool({helper, victim.id(), "RR", "97"}, kNobody,
                                 {"DIDuvuvirConfig=" + (tmp / "sticky/conf/config")});
  if (refusedByTheSystem(result)) GTEST_SKIP() << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(::sched_getscheduler(victim.pid()), SCHED_RR);
}

}  // namespace
}  // namespace diduvuvir::helper_test
