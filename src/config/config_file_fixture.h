// Fixtures shared by the tests of the configuration files, the start-up load and the
// reload: fake user and group tables, a host without environment or files, a scoped
// environment variable, and configurations whose files live in a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/exception.h"
#include "config/config.h"
#include "testing/test_support.h"

namespace diduvuvir::config_testing {

using ::diduvuvir::testing::readFile;
using ::diduvuvir::testing::TempDir;
using ::diduvuvir::testing::thrownMessage;
using ::diduvuvir::testing::writeFile;

inline const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "nob:x:99:99::/:/bin/false\n"
    "dup:x:10:10::/:/bin/false\n"
    "dup:x:11:11::/:/bin/false\n";
inline const std::string kGroup =
    "root:x:0:\n"
    "wheel:x:10:alice,bob\n"
    "last:x:7";

// The permission bits of `path` (links followed); 0 when it does not exist.
inline mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Whether `path` itself (not what a link there names) is a regular file.
inline bool isPlainFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The owner and group of `path` itself; -1 when it does not exist.
inline std::pair<int, int> ownersOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {-1, -1};
  return {static_cast<int>(info.st_uid), static_cast<int>(info.st_gid)};
}

// The user and group that runWithoutRoot becomes.
constexpr int kUnprivilegedId = 65534;

// Runs `action` without root's right to write any directory: run as root, in a child
// that became user and group kUnprivilegedId first (files it must write have to be
// theirs); otherwise right here. True when the action returned without an Exception.
inline bool runWithoutRoot(const std::function<void()>& action) {
  const auto run = [&action] {
    try {
      action();
      return true;
    } catch (const Exception&) {
      return false;
    }
  };
  if (::geteuid() != 0) return run();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const bool dropped = ::setgid(kUnprivilegedId) == 0 && ::setuid(kUnprivilegedId) == 0;
    ::_exit(dropped && run() ? 0 : 1);
  }
  int status = -1;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A host whose environment sets nothing and which has no files, so that the built-in
// defaults are the same on every machine.
inline HostEnvironment emptyHost() {
  HostEnvironment host;
  host.getenv = [](const char*) { return std::nullopt; };
  host.fileExists = [](const char*) { return false; };
  host.procVersionPath = "/nonexistent/version";
  return host;
}

// Sets an environment variable for one test and restores the old state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A configuration with the built-in items (host-independent defaults) whose files live
// in a temporary directory, and fake user and group tables.
class ConfigFileTest : public ::testing::Test {
 protected:
  ConfigFileTest() {
    writeFile(dir.file("passwd"), kPasswd);
    writeFile(dir.file("group"), kGroup);
    c.hostUsers().passwdPath = dir.file("passwd");
    c.hostUsers().groupPath = dir.file("group");
    c.configDir = dir.path();
    c.configFile = dir.file("config");
    c.greetingFile = dir.file("greeting");
    c.waitForCDFile = dir.file("waitForCD");
    c.accountsFile = dir.file("accounts");
    c.createItems(emptyHost());
  }

  // Writes the main and the root file and reads both.
  void readFiles(const std::string& main, const std::optional<std::string>& root = std::nullopt) {
    writeFile(dir.file("config"), main);
    if (root) writeFile(dir.file("config-root"), *root);
    c.read();
  }

  String rootFile() const { return String(dir.file("config-root")); }

  TempDir dir;
  Config c;
};

// load() in a temporary configuration directory named through DIDuvuvirConfig, with
// tables in which the run user and group are the test's own.
class LoadTest : public ::testing::Test {
 protected:
  LoadTest() : env("DIDuvuvirConfig", dir.file("config/")) {
    writeFile(dir.file("passwd"),
              kPasswd + "zlvserve:x:" + std::to_string(::geteuid()) + ":0::/:\n");
    writeFile(dir.file("group"), kGroup + "\nzlvserve:x:" + std::to_string(::getegid()) + ":\n");
    c.hostUsers().passwdPath = dir.file("passwd");
    c.hostUsers().groupPath = dir.file("group");
  }

  TempDir dir;
  ScopedEnv env;
  Config c;
};

}  // namespace diduvuvir::config_testing
