// mkisofs-dummy: the image maker as the server runs it on a simulated setup.
//
// Images are made by the real genisoimage, also in simulation; only a next session needs
// help, because the real tool reads the previous session from the device named after -M,
// and a virtual drive has no device. So the argument after -M (or its other spellings)
// that names a virtual drive (0,N,0, ATAPI:0,N,0, /dev/scdN, /dev/srN) becomes the path of
// the disc in drive N, $VDRIVE_DIR/N/medium.img, and the real tool is then executed with
// every other argument as it was: its output, its errors and its exit status are the
// caller's to see, "-version" included.
//
// The real tool is $VDRIVE_MKISOFS when set, else /usr/bin/genisoimage, else the first
// genisoimage on PATH. A set-user-id copy, as an installation may keep it, trusts neither
// variable and runs /usr/bin/genisoimage only.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device_address.h"
#include "drive_store.h"

namespace diduvuvir::vdrive {

namespace {

constexpr const char* kSystemTool = "/usr/bin/genisoimage";
constexpr int kFail = 1;
constexpr int kCannotRun = 127;

// The options whose value is the previous session to read.
bool namesPreviousSession(const std::string& option) {
  std::string name = option.rfind("--", 0) == 0 ? option.substr(1) : option;
  return name == "-M" || name == "-prev-session" || name == "-dev";
}

bool isExecutable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool privileged() { return ::getuid() != ::geteuid() || ::getgid() != ::getegid(); }

std::string realTool() {
  std::string tool;
  if (const char* named = std::getenv("VDRIVE_MKISOFS"); named != nullptr && *named != '\0') {
    if (!privileged()) tool = named;
  }
  if (tool.empty() && isExecutable(kSystemTool)) tool = kSystemTool;
  if (tool.empty() && !privileged()) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (size_t begin = 0; tool.empty() && begin <= dirs.size();) {
      size_t colon = std::min(dirs.find(':', begin), dirs.size());
      std::string dir = dirs.substr(begin, colon - begin);
      if (!dir.empty() && isExecutable(dir + "/genisoimage")) tool = dir + "/genisoimage";
      begin = colon + 1;
    }
  }
  if (tool.empty()) throw Error("cannot find genisoimage (set VDRIVE_MKISOFS to its path)");
  // Named after ourselves by mistake, we would run ourselves for ever.
  char self[PATH_MAX];
  char target[PATH_MAX];
  if (::realpath("/proc/self/exe", self) != nullptr &&
      ::realpath(tool.c_str(), target) != nullptr && std::strcmp(self, target) == 0) {
    throw Error(tool + " is this wrapper, not the image maker");
  }
  return tool;
}

// The disc image that stands for the previous session on the drive `dev` names.
std::string previousSession(const DriveStore& store, const std::string& dev, int drive) {
  if (!store.exists(drive)) throw Error("no virtual drive " + dev);
  std::string image = store.imagePath(drive);
  struct stat info {};
  if (::stat(image.c_str(), &info) != 0) throw Error("the disc in " + dev + " holds no session");
  return image;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (!namesPreviousSession(args[i])) continue;
    ++i;
    // Anything else after -M is a file the real tool reads itself.
    if (std::optional<Target> target = parseDevice(args[i])) {
      args[i] = previousSession(DriveStore::fromEnvironment(), args[i], target->drive);
    }
  }
  std::string tool;
  try {
    tool = realTool();
  } catch (const Error& e) {
    std::fprintf(stderr, "mkisofs-dummy: %s\n", e.what());
    return kCannotRun;
  }
  std::vector<char*> execArgs;
  for (std::string& arg : args) execArgs.push_back(arg.data());
  execArgs.push_back(nullptr);
  ::execv(tool.c_str(), execArgs.data());
  std::fprintf(stderr, "mkisofs-dummy: cannot execute %s: %s\n", tool.c_str(),
               std::strerror(errno));
  return kCannotRun;
}

}  // namespace

}  // namespace diduvuvir::vdrive

int main(int argc, char** argv) {
  try {
    return diduvuvir::vdrive::run(argc, argv);
  } catch (const diduvuvir::vdrive::Error& e) {
    std::fprintf(stderr, "mkisofs-dummy: %s\n", e.what());
    return diduvuvir::vdrive::kFail;
  }
}
