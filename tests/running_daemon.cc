/*
 * Runs the server daemon as a child process of a test. The constructor writes the configuration
 * into the private root, builds the environment, forks, and returns once the daemon's port accepts
 * a connection. Both output streams go to a file in the root, which the output methods read again
 * on each call. The exit status is the shared state: while it is negative the child has not been
 * reaped, and once set, stopping or waiting returns it without touching the process id.
 */
#include "running_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "line_client.h"

namespace diduvuvir::testing {

namespace {

// A connect to a loopback port without a listener is refused at once, so this serves as a cheap
// probe for polling.
bool portAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Follows the shell's convention: an exit code stays as it is, and death by signal 9 gives 128 + 9
// = 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string daemonBinary() {
  // Benchmarks run an older build side by side with this one.
  if (const char* other = std::getenv("DIDUVUVIR_DAEMON_BIN")) return other;
  return DIDUVUVIR_DAEMON_BIN;
}

RunningDaemon::RunningDaemon(const PrivateRoot& root, const std::vector<std::string>& config,
                             const std::map<std::string, std::string>& environment, bool toStdout,
                             const std::vector<std::string>& rootConfig, bool inherit)
    : root_(root), port_(freePort()) {
  std::vector<std::string> lines{"portNo = " + std::to_string(port_)};
  lines.insert(lines.end(), config.begin(), config.end());
  root.writeConfig(lines);
  root.writeRootConfig(rootConfig);

  std::map<std::string, std::string> env = root.environment();
  env["pidFile"] = root.dir() + "/DIDuvuvir.pid";
  // Applied last, so the caller's values replace those of the root and the pid file.
  for (const auto& [name, value] : environment) env[name] = value;
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    const std::string suffix = "SAN_OPTIONS";
    // Matches names such as ASAN_OPTIONS. These pass even without inheritance, so a sanitizer
    // build keeps its settings.
    const bool sanitizer = name.size() > suffix.size() &&
                           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (!env.count(name) && (inherit || sanitizer)) envText.push_back(entry);
  }
  // The pointers refer into the strings of envText, which must stay unchanged until execve.
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string binary = daemonBinary();
  std::vector<std::string> args{binary, "--fg"};
  if (toStdout) args.push_back("--stdout");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = root.dir() + "/daemon.out";

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Appending keeps what an earlier daemon in the same root wrote, so the output methods see
    // that text too.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    execve(binary.c_str(), argv.data(), envp.data());
    // A failed execve ends here, and the polling parent reports it as a start-up failure with
    // status 127.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!portAccepts(port_)) {
    // A wait of 0 ms polls once without sleeping.
    if (waitForExit(0) >= 0) throw std::runtime_error("daemon ended at start-up: " + output());
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run for a constructor that throws: without this the
      // daemon would outlive the test (and its private root).
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = 128 + SIGKILL;
      throw std::runtime_error("daemon does not listen: " + output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RunningDaemon::~RunningDaemon() {
  // A reaped process id may already belong to another process, so it must not be signalled.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int RunningDaemon::stop(int signal) {
  if (status_ >= 0) return status_;
  kill(pid_, signal);
  // The daemon gets 20 seconds to end by itself before SIGKILL; then 137 is returned.
  int result = waitForExit(20000);
  if (result < 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = decodeStatus(status);
  }
  return status_;
}

int RunningDaemon::waitForExit(int ms) {
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = decodeStatus(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string RunningDaemon::output() const { return readFile(root_.dir() + "/daemon.out"); }

// The text is looked for before the clock, so even a wait of 0 ms checks once.
bool RunningDaemon::waitForOutput(const std::string& text, int ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace diduvuvir::testing
