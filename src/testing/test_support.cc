#include "testing/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace diduvuvir::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/diduvuvir-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  path_ = name.data();
}

TempDir::~TempDir() { removeAll(path_); }

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void removeAll(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string thrownMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.message.c_str();
  } catch (const std::exception& e) {
    return std::string("<other exception: ") + e.what() + ">";
  }
  return "<no exception>";
}

void expectExchanges(const std::vector<Exchange>& rows,
                     const std::function<std::string(const std::string&)>& answer) {
  for (const Exchange& row : rows) {
    EXPECT_EQ(answer(row.input), row.expected) << "input: " << row.input;
  }
}

namespace {

// The state letter of a process (R, S, D, T, Z, ...); '?' when it cannot be read.
char processState(int pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(") ");
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

}  // namespace

void waitUntilBlockedWriting(int pid, int fd) {
  // A writer asleep while its pipe is all but full waits for room: the writers the
  // tests use (a flood of short lines, a decoder with input left) sleep on nothing
  // else.
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0 && queued >= capacity - 4096 &&
        processState(pid) == 'S')
      return;
    ::usleep(1000);
  }
}

namespace {

// What the armed watchdog reports; written by the signal handler, so kept in a fixed
// buffer.
char watchdogMessage[256];

void watchdogExpired(int) {
  ssize_t ignored = ::write(2, watchdogMessage, ::strlen(watchdogMessage));
  (void)ignored;
  ::_exit(1);
}

}  // namespace

Watchdog::Watchdog(unsigned seconds, const char* what) {
  std::snprintf(watchdogMessage, sizeof watchdogMessage, "watchdog: %s did not return\n", what);
  struct sigaction action {};
  action.sa_handler = watchdogExpired;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, &old_);
  ::alarm(seconds);
}

Watchdog::~Watchdog() {
  ::alarm(0);
  ::sigaction(SIGALRM, &old_, nullptr);
}

}  // namespace diduvuvir::testing
