// VirtualDrives: a private set of virtual drives for one test, and the virtual drive's
// programs as this build made them. Tests of the tool drivers, of the jobs, of the
// virtual drive itself and of the verifier all stand on it, so that every one of them
// sets the drives up the same way.
//
// It links nothing of the server (only the standard library and GoogleTest): the
// virtual drive's own tests use it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace diduvuvir::testing {

// What a program run to its end left: its exit status (1000 + the signal when a signal
// ended it, -1 when it could not start) and its standard output and error together, in
// the order it wrote them.
struct ToolOutput {
  int code = -1;
  std::string out;
};

// Runs `argv` (argv[0] a path, no shell) with standard input from /dev/null and this
// process's environment, to its end.
ToolOutput runTool(const std::vector<std::string>& argv);

// A fresh drives directory with no drive in it, exported as VDRIVE_DIR, and the pace
// exported as VDRIVE_SPEED, for this process and every child it starts from now on. The
// object restores both variables as they were and removes the directory when it goes.
// REQUIRES: one object at a time in a process (the variables are the process's).
class VirtualDrives {
 public:
  // `speed` as VDRIVE_SPEED takes it: "0" runs without any pause, "1000" a thousand
  // times faster than a real drive, "1" at a real drive's pace.
  explicit VirtualDrives(std::string_view speed = "0");
  ~VirtualDrives();
  VirtualDrives(const VirtualDrives&) = delete;
  VirtualDrives& operator=(const VirtualDrives&) = delete;

  // The directory of the built vdrive and of its links under the tools' names
  // (cdrecord-dummy, growisofs-dummy, ...).
  static std::string binDir();
  // binDir() + "/" + name.
  static std::string program(std::string_view name);

  // The drives directory; no trailing '/'.
  const std::string& dir() const { return dir_; }
  // The directory of drive `n`, and the bytes of its disc.
  std::string driveDir(int n) const;
  std::string discFile(int n) const;
  // Takes every drive away, for the next row of a table: the directory is empty again.
  void removeDrives() const;
  // Exports another VDRIVE_SPEED.
  void setSpeed(std::string_view speed) const;
  // "VDRIVE_DIR=..." and "VDRIVE_SPEED=..." as exported now, for a child given an
  // environment of its own.
  std::vector<std::string> environment() const;

  // Runs the control command "vdrive ARGS...".
  ToolOutput control(const std::vector<std::string>& args) const;
  // The same, failing the test unless it succeeds; returns its output.
  std::string vdrive(const std::vector<std::string>& args) const;
  // Adds a drive with `options` ("--writes", "none", ...); returns its number.
  int addDrive(const std::vector<std::string>& options = {}) const;
  // The output of "vdrive status": one line per drive, "N open|closed TYPE
  // blank|written SECTORS[ faults=...]".
  std::string status() const;
  // Drive n's line of it, without the line feed; "" when there is no drive n.
  std::string statusOf(int n) const;

 private:
  std::string dir_;
  // The variables' values before, and whether they were set.
  std::string oldDir_;
  std::string oldSpeed_;
  bool hadDir_ = false;
  bool hadSpeed_ = false;
};

}  // namespace diduvuvir::testing
