// What the integration tests do again and again with a running daemon: make an account
// through the password tool, and connect a greeted (and maybe logged-in) client.
#pragma once

#include <memory>
#include <string>

#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace diduvuvir::testing {

// Makes the account `user` with `password` through the real ZLVuseradd (the daemon
// binary under that name in root/sbin); fails the test when the tool fails.
void addAccount(const PrivateRoot& root, const std::string& user, const std::string& password);

// A client that has been greeted; when `user` is given it also announced protocol 3
// (clients below 3 do not authenticate) and logged in. Failed steps fail the test.
std::unique_ptr<LineClient> connect(const RunningDaemon& daemon, const std::string& user = "",
                                    const std::string& password = "",
                                    Framing framing = Framing::kLines);

// A client's own files on the server's host, in a directory every local user may walk
// through (as a home directory usually is), removed with the object: what a client that
// names its local copy in "putFileStart" points at.
class ClientFiles {
 public:
  // A fresh directory every user may walk through, below `parent` (another file system
  // than the spool's, such as /dev/shm, makes a hard link from the spool impossible).
  explicit ClientFiles(const std::string& parent = "/tmp");
  ~ClientFiles();
  ClientFiles(const ClientFiles&) = delete;
  ClientFiles& operator=(const ClientFiles&) = delete;

  // Writes `bytes` to `name` in the directory with `mode`; returns its path.
  std::string add(const std::string& name, const std::string& bytes, unsigned mode = 0644) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace diduvuvir::testing
