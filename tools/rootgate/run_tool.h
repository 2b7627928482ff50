// Test support for the privileged helpers: runs a built helper as a real child
// process, optionally as another user, and makes set-user-id root copies of it
// so that the helpers' own caller checks can be seen at work.

#ifndef DIDUVUVIR_TOOLS_ROOTGATE_RUN_TOOL_H_
#define DIDUVUVIR_TOOLS_ROOTGATE_RUN_TOOL_H_

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace diduvuvir::helper_test {

// Users the tests switch to; only root may switch, so tests needing them skip
// otherwise.
constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;

// What a finished child left behind.
struct Outcome {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program path) to its end with the current
// environment plus `extraEnv` ("NAME=value" entries), as user and group
// `asUser` with no supplementary groups when given. REQUIRES: root for asUser.
inline Outcome runTool(const std::vector<std::string>& argv, std::optional<uid_t> asUser = {},
                       const std::vector<std::string>& extraEnv = {}) {
  // Everything the child needs is built before fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    if (asUser &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*asUser) != 0 || ::setuid(*asUser) != 0))
      ::_exit(126);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Outcome outcome;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

// A fresh directory that everybody may enter, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "helper-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) {
      path_ = templ;
      ::chmod(path_.c_str(), 0755);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Why a set-user-id copy would not take effect here, or empty when it would.
inline std::string setuidUnavailable(const std::string& dir) {
  if (::geteuid() != 0) return "needs root";
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID) != 0)
    return "the temporary directory is mounted nosuid";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("NoNewPrivs:", 0) == 0 && line.find('1') != std::string::npos)
      return "no_new_privs is set";
  return {};
}

// Copies the program at `from` to `to`, owned by root, mode 4755: the form
// the helpers are installed in. REQUIRES: root.
inline bool makeSetuidCopy(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, error);
  return !error && ::chown(to.c_str(), 0, 0) == 0 && ::chmod(to.c_str(), 04755) == 0;
}

}  // namespace diduvuvir::helper_test

#endif  // DIDUVUVIR_TOOLS_ROOTGATE_RUN_TOOL_H_
