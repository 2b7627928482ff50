// The daemon the browser tests drive: the real server in a private root, with the
// source tree's web directory as its document root and its content types in the
// configuration directory. Prints one line of JSON (port, configuration, log, program
// and virtual-drive directories) once the server listens and has written its editor
// password, then runs until its standard input ends, so the daemon and the root go when
// the test goes. Written discs stay in their drives (no eject when a job ends), so that a
// test can read them back; the drives' pace comes from VDRIVE_SPEED of the environment.
// With BROWSER_ACCOUNT=NAME:PASSWORD in the environment the server serves account
// holders only, and that one account exists.
//
//   browser_daemon WEB_DIR MIME_TYPES

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "config/accounts.h"
#include "private_root.h"
#include "running_daemon.h"

namespace fs = std::filesystem;
using diduvuvir::testing::PrivateRoot;
using diduvuvir::testing::RunningDaemon;

namespace {

// JSON string text for a path (paths here hold no control characters).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: browser_daemon WEB_DIR MIME_TYPES\n";
    return 2;
  }
  try {
    PrivateRoot root(2);
    fs::copy_file(argv[2], root.configDir() + "/mime.types");
    std::vector<std::string> config{"ejectOnDone = off"};
    const char* account = std::getenv("BROWSER_ACCOUNT");
    if (account != nullptr && std::strchr(account, ':') != nullptr) {
      const std::string text = account;
      const std::string name = text.substr(0, text.find(':'));
      const std::string password = text.substr(text.find(':') + 1);
      diduvuvir::testing::writeFile(
          root.configDir() + "/accounts",
          name + ":" + diduvuvir::passwordHash(diduvuvir::String(password.c_str())).str() + ":\n");
      config.push_back("anonymousUse = off");
    }
    RunningDaemon daemon(root, config, {{"HTTPDIR", fs::absolute(argv[1]).string()}});

    // The first start replaces the built-in editor password by a random one; the tests
    // post the editor forms with it.
    const std::string password = root.configDir() + "/password";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(password) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::cout << "{\"port\":" << daemon.port() << ",\"configDir\":" << quoted(root.configDir())
              << ",\"logDir\":" << quoted(root.logDir()) << ",\"daemonOut\":"
              << quoted(root.dir() + "/daemon.out") << ",\"binDir\":" << quoted(root.binDir())
              << ",\"vdriveDir\":" << quoted(root.vdriveDir()) << "}" << std::endl;

    char buffer[256];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    daemon.stop();
  } catch (const std::exception& e) {
    std::cerr << "browser_daemon: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
