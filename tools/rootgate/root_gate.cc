// ZLVrootGate: the privileged companion that lists the IDE drives and hands a
// CD/DVD drive's device file to the user the server runs as.
//
//   ZLVrootGate -listIDEDevices
//   ZLVrootGate -prepareDevice dev=PATH uid=N
//
// It is installed set-user-id root, so any local user may start it with root's
// rights. It therefore checks its arguments and its caller before it acts and
// changes nothing it was not asked for:
//
// * -listIDEDevices gives up root at once; /proc/ide is readable by everyone.
// * -prepareDevice accepts only uid N equal to the caller's real user id (any N
//   when the caller is root), and only a block device node of a CD or DVD
//   drive: major 11 (SCSI CD-ROM, /dev/srN and /dev/scdN), or the whole-drive
//   node of an IDE unit (majors 3, 22, 33, 34, 56, 57, 88-91, minor a multiple
//   of 64) whose /proc/ide/hdX/media says "cdrom". Everything else, including
//   IDE disks, partitions, character devices and regular files, is refused.
//   The path is opened with the caller's own rights (so the gate cannot be
//   used to look into directories the caller cannot search) and without
//   following a final symbolic link; a symbolic link owned by root (as the
//   device manager makes /dev/scd0 -> sr0) is followed one hop at a time, a
//   link owned by anybody else is refused. All checks and changes are made on
//   the open descriptor, so the file cannot be swapped between check and
//   change. The change itself: owner := N, mode := mode | u+rw.
//
// Exit codes: 0 done, 1 refused or failed (message on stderr), 2 bad usage.
//
// For tests only, the environment variable ROOTGATE_PROC_IDE names another
// directory in place of /proc/ide. It is honoured only when the gate runs with
// the caller's own identity (real and effective ids equal, no secure-execution
// mode), so a set-user-id gate always reads the kernel's /proc/ide.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/number.h"
#include "base/unique_handle.h"

namespace diduvuvir {
namespace {

constexpr const char* kProgram = "ZLVrootGate";
constexpr int kRefused = 1;
constexpr int kUsage = 2;
// Root-owned links followed before a path is given up on.
constexpr int kMaxLinkHops = 8;

// A request the gate will not carry out; `what` is the text for stderr.
struct Refusal {
  std::string what;
};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// True when the gate runs with exactly its caller's identity, that is without
// the set-user-id or set-group-id bit taking effect.
bool runsAsCaller() { return ::getuid() == ::geteuid() && ::getgid() == ::getegid(); }

// The directory holding hda, hdb, ... (see the file comment for the override).
std::string ideDirectory() {
  if (runsAsCaller()) {
    // secure_getenv also answers null in every other secure-execution case
    // (file capabilities, for one).
    const char* dir = ::secure_getenv("ROOTGATE_PROC_IDE");
    if (dir != nullptr && *dir != '\0') return dir;
  }
  return "/proc/ide";
}

// The first blank-separated word of a small text file, empty when the file
// holds none; nothing when it cannot be read.
std::optional<std::string> firstWord(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  std::string_view text(buffer, static_cast<size_t>(n));
  const char* blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return std::string();
  size_t end = text.find_first_of(blanks, begin);
  return std::string(text.substr(begin, end == std::string_view::npos ? end : end - begin));
}

// Strict decimal number: the whole text is digits and the value at most `max`.
std::optional<unsigned long long> parseDecimal(std::string_view text, unsigned long long max) {
  const std::optional<unsigned long long> value = parseNumber<unsigned long long>(text);
  return value && *value <= max ? value : std::nullopt;
}

// Gives up set-user-id and set-group-id rights for good.
void dropPrivileges() {
  if (::setgid(::getgid()) != 0 || ::setuid(::getuid()) != 0)
    throw Refusal{errnoText("cannot give up privileges")};
}

int listIDEDevices() {
  dropPrivileges();
  std::string dir = ideDirectory();
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::string unit = std::string("hd") + letter;
    std::optional<std::string> media = firstWord(dir + "/" + unit + "/media");
    if (!media) continue;  // no such unit (or no /proc/ide at all)
    std::optional<std::string> driver = firstWord(dir + "/" + unit + "/driver");
    // The reader splits every line into exactly three words.
    if (media->empty()) media = "unknown";
    if (!driver || driver->empty()) driver = "unknown";
    std::printf("/dev/%s %s %s\n", unit.c_str(), media->c_str(), driver->c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : kRefused;
}

// The IDE unit name (hda ... hdt) of a whole-drive device number, if it is one.
std::optional<std::string> ideUnitOf(dev_t device) {
  // Each IDE major serves two units of 64 minors; minor 0 of a unit is the
  // drive itself, the rest are its partitions.
  static constexpr unsigned kIdeMajors[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};
  unsigned minorNumber = ::minor(device);
  if (minorNumber >= 128 || minorNumber % 64 != 0) return std::nullopt;
  for (size_t i = 0; i < std::size(kIdeMajors); ++i) {
    if (::major(device) == kIdeMajors[i]) {
      char letter = static_cast<char>('a' + 2 * i + minorNumber / 64);
      return std::string("hd") + letter;
    }
  }
  return std::nullopt;
}

// Refuses unless `device` is the number of a CD or DVD drive.
void checkCdDevice(const std::string& path, dev_t device) {
  constexpr unsigned kScsiCdMajor = 11;
  if (::major(device) == kScsiCdMajor) return;
  if (std::optional<std::string> unit = ideUnitOf(device)) {
    std::optional<std::string> media = firstWord(ideDirectory() + "/" + *unit + "/media");
    if (media && *media == "cdrom") return;
  }
  throw Refusal{path + " is not a CD or DVD drive (device " + std::to_string(::major(device)) +
                "," + std::to_string(::minor(device)) + ")"};
}

// Switches the effective ids to the caller's for as long as it lives, so that
// paths are looked up with the caller's rights rather than root's.
class ActAsCaller {
 public:
  ActAsCaller() : uid_(::geteuid()), gid_(::getegid()) {
    if (::setegid(::getgid()) != 0 || ::seteuid(::getuid()) != 0)
      throw Refusal{errnoText("cannot take the caller's identity")};
  }
  ActAsCaller(const ActAsCaller&) = delete;
  ActAsCaller& operator=(const ActAsCaller&) = delete;
  ~ActAsCaller() {
    // Back to the saved ids; without them the change below fails on its own.
    if (::seteuid(uid_) != 0 || ::setegid(gid_) != 0) {
      std::fprintf(stderr, "%s: cannot restore privileges\n", kProgram);
    }
  }

 private:
  uid_t uid_;
  gid_t gid_;
};

// Opens `path` as a handle that names the final file itself (never the file a
// link at the end points to) and reports its status. Root-owned links are
// followed by reading them through their own handle.
UniqueFd openNode(std::string path, struct stat& status) {
  ActAsCaller caller;
  for (int hop = 0;; ++hop) {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw Refusal{errnoText("cannot open " + path)};
    if (::fstat(fd.get(), &status) != 0) throw Refusal{errnoText("cannot stat " + path)};
    if (!S_ISLNK(status.st_mode)) return fd;
    if (status.st_uid != 0) throw Refusal{path + " is a symbolic link not owned by root"};
    if (hop == kMaxLinkHops) throw Refusal{path + ": too many symbolic links"};
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(fd.get(), "", target, sizeof target - 1);
    if (n <= 0) throw Refusal{errnoText("cannot read the link " + path)};
    std::string next(target, static_cast<size_t>(n));
    if (next[0] != '/')
      path = path.substr(0, path.rfind('/') + 1) + next;
    else
      path = next;
  }
}

struct PrepareRequest {
  std::string path;
  uid_t uid = 0;
};

PrepareRequest parsePrepareArguments(int argc, char** argv) {
  std::optional<std::string> path;
  std::optional<uid_t> uid;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 4) == "dev=" && !path) {
      path = std::string(arg.substr(4));
    } else if (arg.substr(0, 4) == "uid=" && !uid) {
      // (uid_t)-1 means "leave unchanged" to chown; it is no user.
      auto number = parseDecimal(arg.substr(4), static_cast<uid_t>(-1) - 1ULL);
      if (!number) throw Refusal{"not a user id: " + std::string(arg.substr(4))};
      uid = static_cast<uid_t>(*number);
    } else {
      throw Refusal{"unexpected argument " + std::string(arg)};
    }
  }
  if (!path || !uid) throw Refusal{"-prepareDevice needs dev=PATH and uid=N"};
  if (path->empty() || (*path)[0] != '/') throw Refusal{"not an absolute path: " + *path};
  return PrepareRequest{*path, *uid};
}

int prepareDevice(int argc, char** argv) {
  PrepareRequest request = parsePrepareArguments(argc, argv);
  uid_t caller = ::getuid();
  if (caller != 0 && caller != request.uid)
    throw Refusal{"uid=" + std::to_string(request.uid) + " is not the caller's user id " +
                  std::to_string(caller)};

  struct stat status;
  UniqueFd fd = openNode(request.path, status);
  if (!S_ISBLK(status.st_mode)) throw Refusal{request.path + " is not a block device"};
  checkCdDevice(request.path, status.st_rdev);

  // A path handle allows neither fchmod nor fchown; its /proc/self/fd entry
  // and AT_EMPTY_PATH reach the very same inode. The mode goes first: it only
  // widens the current owner's rights, so a failure of the owner change
  // afterwards grants nobody anything.
  mode_t mode = (status.st_mode & 07777) | S_IRUSR | S_IWUSR;
  std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (mode != (status.st_mode & 07777) && ::chmod(self.c_str(), mode) != 0)
    throw Refusal{errnoText("cannot change the mode of " + request.path)};
  if (::fchownat(fd.get(), "", request.uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0)
    throw Refusal{errnoText("cannot change the owner of " + request.path)};
  return 0;
}

// A set-user-id program started with a standard descriptor closed would write
// its messages into whatever file it opens next; fill the gaps first.
void secureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null = ::open("/dev/null", O_RDWR);
      if (null != fd) std::_Exit(kRefused);
    }
  }
}

void usage() {
  std::fprintf(stderr,
               "usage: %s -listIDEDevices\n"
               "       %s -prepareDevice dev=PATH uid=N\n",
               kProgram, kProgram);
}

}  // namespace
}  // namespace diduvuvir

int main(int argc, char** argv) {
  using namespace diduvuvir;
  secureStandardDescriptors();
  if (argc < 2) {
    usage();
    return kUsage;
  }
  std::string_view command = argv[1];
  try {
    if (command == "-listIDEDevices" && argc == 2) return listIDEDevices();
    if (command == "-prepareDevice") return prepareDevice(argc, argv);
  } catch (const Refusal& refusal) {
    std::fprintf(stderr, "%s: %s\n", kProgram, refusal.what.c_str());
    return kRefused;
  }
  usage();
  return kUsage;
}
