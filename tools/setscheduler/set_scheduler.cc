// setScheduler: gives one process a scheduling policy and priority.
//
//   setScheduler PID POLICY PRIORITY      POLICY: RR, FIFO or OTHER
//
// The server uses it to give the mkisofs that feeds a writer real-time
// round-robin scheduling when it may not do so itself. It is installed
// set-user-id root, and with root's rights sched_setscheduler would accept any
// process, so the helper checks first: PID must name a live process whose
// real user id is the caller's real user id (any process when the caller is
// root), and PRIORITY must lie within the range the system gives the policy
// (1..99 for RR and FIFO, 0 for OTHER). Numbers are whole decimal arguments.
//
// The process is held through its /proc directory while it is checked and
// changed: that handle keeps referring to the process it was opened for even
// if the number is reused later, so the owner read through it is that
// process's, and a handle that still works after the change proves the change
// reached that process. (A process that ends in the tiny gap between the check
// and the change is reported as an error.) Like sched_setscheduler, the call
// changes the thread whose id is PID; the other threads of a process keep
// their scheduling.
//
// Exit codes: 0 done, 1 refused or failed (message on stderr), 2 bad usage.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/number.h"

namespace diduvuvir {
namespace {

constexpr const char* kProgram = "setScheduler";
constexpr int kRefused = 1;
constexpr int kUsage = 2;

// A request the helper will not or could not carry out; `what` is for stderr.
struct Refusal {
  std::string what;
};

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Strict decimal number: the whole text is digits and the value at most `max`.
std::optional<long long> parseDecimal(std::string_view text, long long max) {
  const std::optional<long long> value = parseNumber<long long>(text);
  return value && *value <= max ? value : std::nullopt;
}

std::optional<int> policyOf(std::string_view name) {
  if (name == "RR") return SCHED_RR;
  if (name == "FIFO") return SCHED_FIFO;
  if (name == "OTHER") return SCHED_OTHER;
  return std::nullopt;
}

// The real user id on the "Uid:" line of the process's status file, read
// through the handle of its /proc directory; nothing once the process is gone.
std::optional<uid_t> realOwner(int processDir) {
  Fd status(::openat(processDir, "status", O_RDONLY | O_CLOEXEC));
  if (status.get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(status.get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  if (n < 0) return std::nullopt;
  size_t line = text.find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  size_t begin = text.find_first_not_of(" \t", line + 5);
  if (begin == std::string::npos) return std::nullopt;
  size_t end = text.find_first_of(" \t\n", begin);
  auto uid =
      parseDecimal(std::string_view(text).substr(begin, end - begin), static_cast<uid_t>(-1));
  if (!uid) return std::nullopt;
  return static_cast<uid_t>(*uid);
}

int setScheduler(int argc, char** argv) {
  if (argc != 4) return kUsage;
  std::string_view pidText = argv[1], policyText = argv[2], priorityText = argv[3];
  // Pid 0 would mean the helper itself: of no use to anybody.
  auto pid = parseDecimal(pidText, INT_MAX);
  if (!pid || *pid == 0) throw Refusal{"not a process id: " + std::string(pidText)};
  std::optional<int> policy = policyOf(policyText);
  if (!policy) throw Refusal{"unknown policy " + std::string(policyText) + " (RR, FIFO or OTHER)"};
  int lowest = ::sched_get_priority_min(*policy), highest = ::sched_get_priority_max(*policy);
  auto priority = parseDecimal(priorityText, INT_MAX);
  if (!priority || *priority < lowest || *priority > highest)
    throw Refusal{"priority " + std::string(priorityText) + " is not valid for " +
                  std::string(policyText) + " (" + std::to_string(lowest) + ".." +
                  std::to_string(highest) + ")"};

  std::string dir = "/proc/" + std::to_string(*pid);
  Fd processDir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::optional<uid_t> owner;
  if (processDir.get() >= 0) owner = realOwner(processDir.get());
  if (!owner) throw Refusal{"no process " + std::to_string(*pid)};
  uid_t caller = ::getuid();
  if (caller != 0 && caller != *owner)
    throw Refusal{"process " + std::to_string(*pid) + " belongs to user " + std::to_string(*owner) +
                  ", not to the caller " + std::to_string(caller)};

  sched_param param{};
  param.sched_priority = static_cast<int>(*priority);
  if (::sched_setscheduler(static_cast<pid_t>(*pid), *policy, &param) != 0)
    throw Refusal{errnoText("cannot set the scheduling of process " + std::to_string(*pid))};
  if (!realOwner(processDir.get()))
    throw Refusal{"process " + std::to_string(*pid) + " ended while its scheduling was set"};
  return 0;
}

// A set-user-id program started with a standard descriptor closed would write
// its messages into whatever file it opens next; fill the gaps first.
void secureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null = ::open("/dev/null", O_RDWR);
      if (null != fd) std::_Exit(kRefused);
    }
  }
}

}  // namespace
}  // namespace diduvuvir

int main(int argc, char** argv) {
  using namespace diduvuvir;
  secureStandardDescriptors();
  try {
    int code = setScheduler(argc, argv);
    if (code == kUsage) std::fprintf(stderr, "usage: %s PID RR|FIFO|OTHER PRIORITY\n", kProgram);
    return code;
  } catch (const Refusal& refusal) {
    std::fprintf(stderr, "%s: %s\n", kProgram, refusal.what.c_str());
    return kRefused;
  }
}
