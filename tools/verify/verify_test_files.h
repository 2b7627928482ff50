// Helpers the verifier's tests share: whole files read and written as bytes,
// reproducible random contents for them, and a program run to its end with its output.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace verify_testing {

// The bytes of the file at `path` (empty when it cannot be read).
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `data` as the file at `path`, making its parent directories.
inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// `size` bytes that are the same for the same `seed`.
inline std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// How a program run ended: its exit status (1000 + the signal when one ended it), its
// standard output and errors together, and its process id.
struct ToolRun {
  int code = -1;
  std::string out;
  pid_t pid = -1;
};

// Runs `argv` (the program looked up on PATH unless it names a path) to its end with
// `env` ("NAME=value") added to our environment, standard output and errors in one pipe
// as the server reads a tool. `inChild` runs in the child just before the program
// replaces it, with the child's process id (which the program keeps).
inline ToolRun runTool(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {},
                       const std::function<void(pid_t)>& inChild = {}) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> names;
  for (const std::string& entry : env) names.push_back(entry.substr(0, entry.find('=') + 1));
  std::vector<char*> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return std::strncmp(*e, name.c_str(), name.size()) == 0;
    });
    if (!replaced) environment.push_back(*e);
  }
  for (const std::string& entry : env) environment.push_back(const_cast<char*>(entry.c_str()));
  environment.push_back(nullptr);

  int pipe[2];
  if (::pipe(pipe) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe[1], 1);
    ::dup2(pipe[1], 2);
    ::close(pipe[0]);
    ::close(pipe[1]);
    if (inChild) inChild(::getpid());
    ::execvpe(args[0], args.data(), environment.data());
    ::_exit(127);
  }
  ::close(pipe[1]);
  ToolRun result;
  result.pid = pid;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return result;
}

}  // namespace verify_testing
