// setScheduler: gives the caller's image tool real-time round-robin scheduling.
//
//   setScheduler PID RR PRIORITY      PRIORITY: 1 to 97
//
// The server uses it to give the mkisofs that feeds a writer round-robin scheduling at
// priority 97 when it may not do so itself. It is installed set-user-id root, and with
// root's rights sched_setscheduler would accept any process at any priority, which
// would let any member of the run group starve the machine. So the helper grants
// exactly what the server needs and no more: only the policy RR, only a priority from 1
// to 97 (the top of the range stays free for the system's own real-time work), only
// for a child of its caller (the process that started the helper) whose real user id
// is the caller's, and only for a process that runs the server's own copy of the image
// tool, the program the root configuration (the main configuration file's name, from
// DIDuvuvirConfig or /etc/DIDuvuvir/config, followed by "-root") names as
// mkisofsInternalPath. Installed set-user-id, the helper believes only a root
// configuration that belongs to root and that nobody else may write. A caller whose
// real user id is root may name a process that is not its child, but it too only for
// the image tool. Numbers are whole decimal arguments. The rules themselves are in
// scheduling_rules.h.
//
// The process is held through its /proc directory while it is checked and changed:
// that handle keeps referring to the process it was opened for even if the number is
// reused later, so the owner, parent and program read through it are that process's.
// The program is looked at only once the parent is known to be the caller's. After the
// change all three are read again: when the process ended meanwhile (its number may
// since name another process), its parent is no longer the caller (the caller ended) or
// it started another program, the change is undone (back to SCHED_OTHER) and the helper
// fails. Like sched_setscheduler,
// the call changes the thread whose id is PID; the other threads of a process keep
// their scheduling.
//
// Exit codes: 0 done, 1 refused or failed (message on stderr), 2 bad usage.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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
#include "base/unique_handle.h"
#include "scheduling_rules.h"

namespace diduvuvir {
namespace {

constexpr const char* kProgram = "setScheduler";
constexpr int kRefused = 1;
constexpr int kUsage = 2;
// The one policy granted, and the highest priority granted with it.
constexpr const char* kPolicyName = "RR";
constexpr int kPolicy = SCHED_RR;
constexpr int kLowestPriority = 1;
constexpr int kHighestPriority = 97;

// A request the helper will not or could not carry out; `what` is for stderr.
struct Refusal {
  std::string what;
};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Strict decimal number: the whole text is digits and the value at most `max`.
std::optional<long long> parseDecimal(std::string_view text, long long max) {
  const std::optional<long long> value = parseNumber<long long>(text);
  return value && *value <= max ? value : std::nullopt;
}

using scheduling::FileId;
using scheduling::Standing;

// The first number on the line `field` (for example "Uid:") of a status text.
std::optional<long long> statusNumber(std::string_view text, std::string_view field,
                                      long long max) {
  std::size_t line = text.find("\n" + std::string(field));
  if (line == std::string_view::npos) return std::nullopt;
  std::size_t begin = text.find_first_not_of(" \t", line + 1 + field.size());
  if (begin == std::string_view::npos) return std::nullopt;
  std::size_t end = text.find_first_of(" \t\n", begin);
  return parseDecimal(text.substr(begin, end - begin), max);
}

// Owner and parent of the process, read through the handle of its /proc directory;
// nothing once the process is gone.
std::optional<Standing> standingOf(int processDir) {
  UniqueFd status(::openat(processDir, "status", O_RDONLY | O_CLOEXEC));
  if (!status) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(status.get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  if (n < 0) return std::nullopt;
  auto owner = statusNumber(text, "Uid:", static_cast<uid_t>(-1));
  auto parent = statusNumber(text, "PPid:", INT_MAX);
  if (!owner || !parent) return std::nullopt;
  return Standing{static_cast<uid_t>(*owner), static_cast<pid_t>(*parent)};
}

// The program process `processDir` runs, as the system knows the file; nothing once the
// process is gone or its program cannot be looked at.
std::optional<FileId> programOf(int processDir) {
  struct stat st {};
  if (::fstatat(processDir, "exe", &st, 0) != 0) return std::nullopt;
  return scheduling::fileIdOf(st);
}

// The image tool the root configuration names, as the system knows the file; a refusal
// when the configuration cannot be read or believed, nothing when it names none.
std::optional<FileId> imageTool() {
  std::string file = scheduling::kDefaultConfigFile;
  if (const char* named = std::getenv("DIDuvuvirConfig"); named != nullptr && *named != '\0') {
    file = named;
    while (file.size() > 1 && file.back() == '/') file.pop_back();
  }
  file += scheduling::kRootFileSuffix;
  const bool elevated = ::geteuid() != ::getuid();
  // Installed set-user-id, the helper believes only a file that root alone could have
  // put there: every directory on the way owned by root and writable by nobody else
  // (but for a sticky one such as /tmp), and no link on the way. Otherwise the caller
  // could name a root-owned file whose text it wrote itself, such as its own
  // /proc/self/environ.
  if (elevated) {
    if (file.empty() || file.front() != '/')
      throw Refusal{"the root configuration must be named by its full path: " + file};
    for (std::size_t at = file.find('/', 1); at != std::string::npos; at = file.find('/', at + 1)) {
      struct stat dir {};
      const std::string part = file.substr(0, at);
      if (::lstat(part.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != 0 ||
          ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0))
        throw Refusal{"the root configuration's directory " + part + " is not root's alone"};
    }
  }
  // Not blocking on a FIFO or a device the caller may have named instead of a file, and
  // never through a link in the last step.
  UniqueFd config(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  struct stat st {};
  if (!config || ::fstat(config.get(), &st) != 0)
    throw Refusal{errnoText("cannot read the root configuration " + file)};
  // The process file system's files belong to root and tell what their reader chose.
  constexpr long kProcSuperMagic = 0x9fa0;
  struct statfs where {};
  if (elevated && (::fstatfs(config.get(), &where) != 0 || where.f_type == kProcSuperMagic))
    throw Refusal{"the root configuration is no file of its own: " + file};
  if (std::string why = scheduling::untrustedConfig(st, elevated, ::geteuid()); !why.empty())
    throw Refusal{why + ": " + file};
  // A configuration is a few kilobytes; more is not read.
  constexpr std::size_t kMostBytes = 1 << 20;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while (text.size() < kMostBytes && (n = ::read(config.get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  const std::optional<std::string> path = scheduling::configValue(text, scheduling::kImageToolItem);
  if (!path || path->empty()) return std::nullopt;
  if (::stat(path->c_str(), &st) != 0) return std::nullopt;
  return scheduling::fileIdOf(st);
}

int setScheduler(int argc, char** argv) {
  if (argc != 4) return kUsage;
  // Taken first: should the caller end while the helper runs, the helper is handed to
  // another parent, and the target with it; neither may then pass for the caller's.
  const pid_t callerPid = ::getppid();
  const uid_t caller = ::getuid();
  std::string_view pidText = argv[1], policyText = argv[2], priorityText = argv[3];
  // Pid 0 would mean the helper itself: of no use to anybody.
  auto pid = parseDecimal(pidText, INT_MAX);
  if (!pid || *pid == 0) throw Refusal{"not a process id: " + std::string(pidText)};
  if (policyText != kPolicyName)
    throw Refusal{"policy " + std::string(policyText) + " is not granted (only " + kPolicyName +
                  ")"};
  auto priority = parseDecimal(priorityText, INT_MAX);
  if (!priority || *priority < kLowestPriority || *priority > kHighestPriority)
    throw Refusal{"priority " + std::string(priorityText) + " is not granted (" +
                  std::to_string(kLowestPriority) + ".." + std::to_string(kHighestPriority) + ")"};

  const pid_t target = static_cast<pid_t>(*pid);
  const std::string process = "process " + std::to_string(target);
  std::string dir = "/proc/" + std::to_string(target);
  UniqueFd processDir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::optional<Standing> before;
  if (processDir) before = standingOf(processDir.get());
  if (!before) throw Refusal{"no " + process};
  if (std::string why = scheduling::notGranted(target, *before, caller, callerPid); !why.empty())
    throw Refusal{why};
  // Only now: the program of a process that is not the caller's is none of its business.
  const std::optional<FileId> program = programOf(processDir.get());
  if (std::string why = scheduling::notTheImageTool(target, program, imageTool()); !why.empty())
    throw Refusal{why};

  sched_param param{};
  param.sched_priority = static_cast<int>(*priority);
  if (::sched_setscheduler(target, kPolicy, &param) != 0)
    throw Refusal{errnoText("cannot set the scheduling of " + process)};

  std::optional<Standing> after = standingOf(processDir.get());
  std::string why;
  if (!after)
    why = process + " ended while its scheduling was set";
  else if (after->parent != before->parent)
    why = process + " changed its parent while its scheduling was set";
  else if (programOf(processDir.get()) != program)
    why = process + " started another program while its scheduling was set";
  if (!why.empty()) {
    // The change may have reached another process that got the number: take it back.
    sched_param ordinary{};
    ::sched_setscheduler(target, SCHED_OTHER, &ordinary);
    throw Refusal{why + "; undone"};
  }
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
    if (code == kUsage) std::fprintf(stderr, "usage: %s PID RR PRIORITY (1..97)\n", kProgram);
    return code;
  } catch (const Refusal& refusal) {
    std::fprintf(stderr, "%s: %s\n", kProgram, refusal.what.c_str());
    return kRefused;
  }
}
