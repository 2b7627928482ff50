// RunningDaemon: the real daemon binary started in the foreground in a private root, on
// a free port, stopped with SIGTERM when the object dies.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "private_root.h"

namespace diduvuvir::testing {

class RunningDaemon {
 public:
  // Writes the configuration (simulation on, verify off, the port, then `config`
  // lines) and the root configuration, starts the daemon and waits for its port.
  // `environment` is added to the root's environment; `toStdout` keeps the log on
  // standard output (the file daemon.out in the root) instead of the log file;
  // `rootConfig` lines follow the user and group lines of the root configuration (a
  // later "user" or "group" line wins). Without `inherit` the daemon gets only the root's
  // environment and `environment` (and the sanitizers' options), as "env -i" or a service
  // manager would start it: no PATH, no HOME, no locale.
  RunningDaemon(const PrivateRoot& root, const std::vector<std::string>& config = {},
                const std::map<std::string, std::string>& environment = {}, bool toStdout = true,
                const std::vector<std::string>& rootConfig = {}, bool inherit = true);
  ~RunningDaemon();
  RunningDaemon(const RunningDaemon&) = delete;
  RunningDaemon& operator=(const RunningDaemon&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Sends `signal` and waits for the process; returns its exit status, or 128 + the
  // signal that ended it.
  int stop(int signal = 15);
  // Waits up to `ms` for the process to end by itself; -1 when it still runs.
  int waitForExit(int ms);

  // What the daemon wrote to standard output and error (the log with toStdout).
  std::string output() const;
  // Waits until output() contains `text`.
  bool waitForOutput(const std::string& text, int ms = 20000) const;

 private:
  const PrivateRoot& root_;
  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The daemon binary of this build, or the one the environment variable
// DIDUVUVIR_DAEMON_BIN names (a benchmark's baseline).
std::string daemonBinary();

}  // namespace diduvuvir::testing
