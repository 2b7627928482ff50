// Runs the built setScheduler as a child process against `sleep` processes of
// various owners, plainly and as the set-user-id root copy it is installed as.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "run_tool.h"

namespace diduvuvir::helper_test {
namespace {

const std::string kHelper = SETSCHEDULER_PATH;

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
                     std::optional<uid_t> asUser = {}, const std::string& helper = kHelper) {
  return runTool({helper, pid, policy, priority}, asUser);
}

bool refusedByTheSystem(const Outcome& result) {
  return result.exitCode == 1 && result.err.find(std::strerror(EPERM)) != std::string::npos;
}

int priorityOf(pid_t pid) {
  sched_param param{};
  ::sched_getparam(pid, &param);
  return param.sched_priority;
}

TEST(SetSchedulerTest, RefusesBadArguments) {
  Sleeper sleeper;
  ASSERT_GT(sleeper.pid(), 0);
  struct Case {
    std::string pid, policy, priority, expected;
  };
  std::vector<Case> cases = {
      {"abc", "OTHER", "0", "not a process id: abc"},
      {sleeper.id() + "x", "OTHER", "0", "not a process id"},
      {"-" + sleeper.id(), "OTHER", "0", "not a process id"},
      {" " + sleeper.id(), "OTHER", "0", "not a process id"},
      {"", "OTHER", "0", "not a process id"},
      {"0", "OTHER", "0", "not a process id"},
      {"99999999999", "OTHER", "0", "not a process id"},
      {"4194305", "OTHER", "0", "no process 4194305"},  // above any pid_max
      {sleeper.id(), "rr", "1", "unknown policy rr"},
      {sleeper.id(), "BATCH", "0", "unknown policy"},
      {sleeper.id(), "", "0", "unknown policy"},
      {sleeper.id(), "RR", "0", "priority 0 is not valid for RR (1..99)"},
      {sleeper.id(), "FIFO", "100", "not valid for FIFO"},
      {sleeper.id(), "OTHER", "1", "priority 1 is not valid for OTHER (0..0)"},
      {sleeper.id(), "RR", "-1", "not valid"},
      {sleeper.id(), "RR", "9x", "not valid"},
      {sleeper.id(), "RR", "", "not valid"},
      {sleeper.id(), "RR", "99999999999999999999", "not valid"},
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

TEST(SetSchedulerTest, SetsOtherForItsCallersProcess) {
  Sleeper sleeper;
  Outcome result = setScheduler(sleeper.id(), "OTHER", "0");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(::sched_getscheduler(sleeper.pid()), SCHED_OTHER);

  if (::geteuid() != 0) return;
  // An ordinary user on a process of its own.
  Sleeper own(kNobody);
  result = setScheduler(own.id(), "OTHER", "0", kNobody);
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(SetSchedulerTest, SetsRealTimePolicies) {
  Sleeper sleeper;
  Outcome result = setScheduler(sleeper.id(), "RR", "97");
  if (refusedByTheSystem(result)) GTEST_SKIP() << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(::sched_getscheduler(sleeper.pid()), SCHED_RR);
  EXPECT_EQ(priorityOf(sleeper.pid()), 97);

  result = setScheduler(sleeper.id(), "FIFO", "1");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(::sched_getscheduler(sleeper.pid()), SCHED_FIFO);
  EXPECT_EQ(priorityOf(sleeper.pid()), 1);

  result = setScheduler(sleeper.id(), "OTHER", "0");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(::sched_getscheduler(sleeper.pid()), SCHED_OTHER);
}

TEST(SetSchedulerTest, RefusesAProcessOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  Sleeper victim(kNobody);
  Outcome result = setScheduler(victim.id(), "OTHER", "0", kOtherUser);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("belongs to user 65534, not to the caller 65533"), std::string::npos)
      << result.err;
}

TEST(SetSchedulerTest, SetuidHelperServesItsCallersProcessesOnly) {
  TempDir tmp;
  if (std::string why = setuidUnavailable(tmp.path()); !why.empty()) GTEST_SKIP() << why;
  std::string helper = tmp / "setScheduler";
  ASSERT_TRUE(makeSetuidCopy(kHelper, helper));

  // With root's rights the system would allow this; the helper does not.
  Sleeper victim(kNobody);
  Outcome result = setScheduler(victim.id(), "RR", "1", kOtherUser, helper);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("belongs to user 65534"), std::string::npos) << result.err;
  EXPECT_EQ(::sched_getscheduler(victim.pid()), SCHED_OTHER);

  // Its own process gets real-time scheduling an ordinary user may not set.
  result = setScheduler(victim.id(), "RR", "1", kNobody, helper);
  if (refusedByTheSystem(result)) GTEST_SKIP() << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(::sched_getscheduler(victim.pid()), SCHED_RR);
}

}  // namespace
}  // namespace diduvuvir::helper_test
