// Helpers shared by the unit tests of every folder: a private temporary directory,
// whole-file reads and writes, a matcher for the message of a thrown Exception, and a
// table runner for exchanges of one input and one expected answer.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"

namespace diduvuvir::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the
// object goes. path() has no trailing '/'.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of `path`; "" when it cannot be read.
std::string readFile(const std::string& path);
// Creates or replaces `path` with `content` (the parent must exist); fails the test on
// error.
void writeFile(const std::string& path, std::string_view content);
// Removes `path` and everything under it; missing is fine.
void removeAll(const std::string& path);

// The message of the Exception that `action` throws, or "<no exception>" /
// "<other exception: what>".
std::string thrownMessage(const std::function<void()>& action);

// One row of a table test: the input and the answer it must give.
struct Exchange {
  std::string input;
  std::string expected;
};

// Runs `answer` on every row's input and expects its expected answer, naming the row in
// the failure.
void expectExchanges(const std::vector<Exchange>& rows,
                     const std::function<std::string(const std::string&)>& answer);

// Returns once process `pid` is asleep with the pipe whose read end is `fd` all but
// full: blocked writing to it until somebody reads. Use it under a Watchdog.
void waitUntilBlockedWriting(int pid, int fd);

// Turns a hang into a failure: when the object still lives `seconds` after it was made,
// the test program writes "watchdog: <what> did not return" to stderr and exits with
// status 1 instead of waiting for ever. Uses SIGALRM and alarm(); one at a time.
class Watchdog {
 public:
  Watchdog(unsigned seconds, const char* what);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  struct sigaction old_ {};
};

}  // namespace diduvuvir::testing

// EXPECT_THROW_MESSAGE(statement, "text"): the statement throws an Exception whose
// message is exactly "text".
#define EXPECT_THROW_MESSAGE(statement, text) \
  EXPECT_EQ(::diduvuvir::testing::thrownMessage([&] { statement; }), (text))
