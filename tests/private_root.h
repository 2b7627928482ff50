// PrivateRoot: a complete, unprivileged installation of the server in a temporary
// directory, for integration tests: configuration directory, log, spool, projects,
// export and web directories, a tools directory with links to the real mkisofs and
// readcd, a bin directory with the companions and the virtual drive programs, and a
// virtual drive directory. The configuration runs in simulation mode.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace diduvuvir::testing {

class PrivateRoot {
 public:
  // Makes the directories and links; adds `writers` virtual CD writers.
  explicit PrivateRoot(int writers = 2);
  ~PrivateRoot();
  PrivateRoot(const PrivateRoot&) = delete;
  PrivateRoot& operator=(const PrivateRoot&) = delete;

  // Writes the main configuration file: simulation on, verify off (each unless `extra`
  // sets it itself), then `extra` lines.
  void writeConfig(const std::vector<std::string>& extra = {}) const;
  // Writes the root configuration file: the current user and group, then `extra`.
  void writeRootConfig(const std::vector<std::string>& extra = {}) const;

  // Sets BINDIR, TOOLSDIR, LOGDIR, SPOOLDIR, HTTPDIR, PROJECTSDIR, EXPORTDIR, VDRIVE_DIR
  // and DIDuvuvirConfig for this process (and so for the children it starts).
  void exportEnvironment() const;
  std::map<std::string, std::string> environment() const;

  // Runs "vdrive ARGS..." in this root and returns its output.
  std::string vdrive(const std::vector<std::string>& args) const;

  const std::string& dir() const { return dir_; }
  std::string configDir() const { return dir_ + "/etc"; }
  std::string configFile() const { return configDir() + "/config"; }
  std::string binDir() const { return dir_ + "/bin"; }
  std::string toolsDir() const { return dir_ + "/tools"; }
  std::string logDir() const { return dir_ + "/log"; }
  std::string spoolDir() const { return dir_ + "/spool"; }
  // The path of `name` in the spool, where the session part may be given without the
  // tag the daemon appends to temporary session names (":unknown-0001" finds
  // ":unknown-0001-<tag>").
  std::string spoolEntry(const std::string& name) const;
  std::string projectsDir() const { return dir_ + "/projects"; }
  std::string exportDir() const { return dir_ + "/export"; }
  std::string httpDir() const { return dir_ + "/http"; }
  std::string vdriveDir() const { return dir_ + "/vdrive"; }

 private:
  std::string dir_;
};

// Runs a program with arguments (no shell) and returns its standard output and error;
// `status` receives the exit status.
std::string run(const std::vector<std::string>& argv, int* status = nullptr);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

}  // namespace diduvuvir::testing
