// Runs against the real PAM library with pam_wrapper preloaded, which points the
// service "diduvuvir" at pam_matrix and its password file (see CMakeLists.txt).
#include "config/pam_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"

namespace diduvuvir {
namespace {

// Folds the outcome of a check into one text, the exception's message or "accepted", so that table
// rows and threads can compare it directly.
std::string thrown(const char* user, const char* password) {
  try {
    PAM4DIDuvuvir::check(user, password);
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "accepted";
}

class PAMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is taken as the sign that the wrapper is active; without it the check would ask
    // the host's own PAM setup.
    if (std::getenv("PAM_WRAPPER") == nullptr) GTEST_SKIP() << "needs pam_wrapper preloaded";
  }
};

// Besides the matching pairs, the rows try a wrong password, an empty one, another user's and an
// unknown user; each refusal must give the same message, whichever half was wrong.
TEST_F(PAMTest, ChecksAgainstTheService) {
  struct Case {
    const char* user;
    const char* password;
    const char* result;
  } cases[] = {
      {"alice", "secret", "accepted"},
      {"bob", "hunter2 with blanks", "accepted"},
      {"alice", "wrong", "Could not authenticate with PAM"},
      {"alice", "", "Could not authenticate with PAM"},
      {"alice", "hunter2 with blanks", "Could not authenticate with PAM"},
      {"nobody", "secret", "Could not authenticate with PAM"},
  };
  for (const Case& c : cases) EXPECT_EQ(thrown(c.user, c.password), c.result) << c.user;
}

// Four threads make 80 checks in all. The parity of t + i alternates right and wrong passwords
// within a thread and starts neighbouring threads on opposite ones, so a password leaking into
// another dialogue would show up as a wrong result.
TEST_F(PAMTest, ConcurrentDialoguesKeepTheirOwnPasswords) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 20; ++i) {
        const bool good = (t + i) % 2 == 0;
        const std::string result = thrown("alice", good ? "secret" : "wrong");
        if (result != (good ? "accepted" : "Could not authenticate with PAM")) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace diduvuvir
