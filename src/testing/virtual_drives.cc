/*
 * Runs programs to their end with their output captured, and keeps a temporary directory of
 * virtual drives whose place and pace child processes learn from two environment variables. Calls
 * on a VirtualDrives object funnel down: addDrive() and status() go through vdrive(), which
 * expects exit status 0, then control(), which puts the program's path in front, then runTool(),
 * which spawns and waits. The constructor's exports have to stand during these calls, since
 * runTool() hands the child this process's environment and no explicit directory.
 */
#include "testing/virtual_drives.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace diduvuvir::testing {

ToolOutput runTool(const std::vector<std::string>& argv) {
  ToolOutput result;
  if (argv.empty()) return result;
  int pipeFds[2];
  // Close-on-exec keeps both original ends out of the child; the copies made below as descriptors
  // 1 and 2 lose the flag and survive. A write end leaked into another child would hold back the
  // end of file that the read loop waits for.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  std::vector<char*> args;
  // The pointers borrow the strings of `argv`, which outlive the spawn; the cast only satisfies
  // the signature of posix_spawn.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(pipeFds[0]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return result;
  }
  char chunk[8192];
  // Draining the pipe comes before waitpid(): a child that filled the pipe would block in write
  // while this process waited for its exit. End of file can arrive only because this process
  // closed its own write end above.
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
    if (n > 0) {
      result.out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit status 3 gives 3 and death by signal 9 gives 1009; real exit statuses end at 255, so the
  // two ranges cannot meet.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return result;
}

namespace {

// Remembers variable `name` in `old`/`had`, then sets it to `value`.
void exportVariable(const char* name, const std::string& value, std::string* old, bool* had) {
  // The value is copied before setenv(), which may invalidate the pointer from getenv(). For an
  // unset variable `*had` keeps the caller's false.
  if (const char* before = std::getenv(name)) {
    *old = before;
    *had = true;
  }
  ::setenv(name, value.c_str(), 1);
}

void restoreVariable(const char* name, const std::string& old, bool had) {
  // The flag tells a variable that was set but empty from one that was not set; `old` is "" for
  // both.
  if (had) {
    ::setenv(name, old.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

VirtualDrives::VirtualDrives(std::string_view speed) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp() overwrites the six X in place, so the string must be writable and holds the real
  // path afterwards. An empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/diduvuvir-drives-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  dir_ = pattern;
  exportVariable("VDRIVE_DIR", dir_, &oldDir_, &hadDir_);
  exportVariable("VDRIVE_SPEED", std::string(speed), &oldSpeed_, &hadSpeed_);
}

VirtualDrives::~VirtualDrives() {
  restoreVariable("VDRIVE_DIR", oldDir_, hadDir_);
  restoreVariable("VDRIVE_SPEED", oldSpeed_, hadSpeed_);
  std::error_code ignored;
  // The error_code overload reports a failed removal there instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(dir_, ignored);
}

std::string VirtualDrives::binDir() { return VDRIVE_BIN_DIR; }

std::string VirtualDrives::program(std::string_view name) {
  return binDir() + "/" + std::string(name);
}

std::string VirtualDrives::driveDir(int n) const { return dir_ + "/" + std::to_string(n); }

std::string VirtualDrives::discFile(int n) const { return driveDir(n) + "/medium.img"; }

void VirtualDrives::removeDrives() const {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
    std::filesystem::remove_all(entry.path(), error);
  }
  if (error) ADD_FAILURE() << "cannot empty " << dir_ << ": " << error.message();
}

void VirtualDrives::setSpeed(std::string_view speed) const {
  ::setenv("VDRIVE_SPEED", std::string(speed).c_str(), 1);
}

std::vector<std::string> VirtualDrives::environment() const {
  // Read from the live variable, not from a member, so that a pace exported later by setSpeed() is
  // the one passed on.
  const char* speed = std::getenv("VDRIVE_SPEED");
  return {"VDRIVE_DIR=" + dir_, std::string("VDRIVE_SPEED=") + (speed ? speed : "")};
}

ToolOutput VirtualDrives::control(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{program("vdrive")};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv);
}

std::string VirtualDrives::vdrive(const std::vector<std::string>& args) const {
  const ToolOutput result = control(args);
  // A non-fatal expectation: the output is still returned after a failure, so callers must cope
  // with text they did not expect.
  EXPECT_EQ(result.code, 0) << "vdrive " << (args.empty() ? "" : args.front()) << ": "
                            << result.out;
  return result.out;
}

int VirtualDrives::addDrive(const std::vector<std::string>& options) const {
  std::vector<std::string> args{"add"};
  args.insert(args.end(), options.begin(), options.end());
  const std::string out = vdrive(args);
  try {
    // stoi() stops at the first non-digit, so "2\n" gives 2; output that does not start with a
    // number throws and ends as a test failure and -1.
    return std::stoi(out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "vdrive add said: " << out;
    return -1;
  }
}

std::string VirtualDrives::status() const { return vdrive({"status"}); }

std::string VirtualDrives::statusOf(int n) const {
  std::istringstream lines(status());
  // The blank belongs to the prefix: without it drive 1 would also match the line of drive 10.
  const std::string prefix = std::to_string(n) + " ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

}  // namespace diduvuvir::testing
