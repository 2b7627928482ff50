/*
 * Sets up what a test needs to talk to a running daemon as a client: an account in the private
 * root, a greeted and optionally logged-in connection, and a directory of files on the client's
 * side. An account has to be added before connect is called with its name. Failures are reported
 * through gtest, so callers get no error value back.
 */
#include "daemon_clients.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace diduvuvir::testing {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

void addAccount(const PrivateRoot& root, const std::string& user, const std::string& password) {
  const std::string tool = root.dir() + "/sbin/ZLVuseradd";
  fs::create_directories(root.dir() + "/sbin");
  // The link is made once for each root, so further accounts reuse it.
  if (!fs::exists(tool)) fs::create_symlink(daemonBinary(), tool);
  const std::string input = root.dir() + "/tool-input";
  writeFile(input, password + "\n");
  root.exportEnvironment();
  int status = -1;
  // The shell feeds the password file to the tool's standard input; $0 is the tool and "$@" the
  // user name, so neither is parsed as shell text.
  const std::string out =
      run({"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + input, tool, user}, &status);
  ASSERT_EQ(status, 0) << out;
}

std::unique_ptr<LineClient> connect(const RunningDaemon& daemon, const std::string& user,
                                    const std::string& password, Framing framing) {
  auto client = framing == Framing::kWebSocket ? LineClient::overWebSocket(daemon.port())
                                               : std::make_unique<LineClient>(daemon.port());
  EXPECT_EQ(client->greet().back(), "OK connected");
  // An empty user skips the login and leaves the connection as greeted.
  if (!user.empty()) {
    EXPECT_EQ(client->command("setProtocol 3"), Lines{"OK "});
    EXPECT_EQ(client->command("login " + user + " " + password), Lines{"OK LOGIN completed"});
  }
  return client;
}

ClientFiles::ClientFiles(const std::string& parent) {
  std::string name = parent + "/diduvuvir-client-XXXXXX";
  // mkdtemp replaces the X characters in place, so name holds the real path afterwards.
  if (::mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed below " << parent;
  dir_ = name;
  ::chmod(dir_.c_str(), 0755);
}

ClientFiles::~ClientFiles() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string ClientFiles::add(const std::string& name, const std::string& bytes,
                             unsigned mode) const {
  const std::string path = dir_ + "/" + name;
  // The bytes are written before the mode is set, so a new file can be given a read-only mode.
  writeFile(path, bytes);
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

}  // namespace diduvuvir::testing
