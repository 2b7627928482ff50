#include "disc.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "privilege.h"
#include "session_chain.h"
#include "vdrive/device_address.h"
#include "vdrive/drive_store.h"
#include "verify_error.h"

namespace diduvuvir::verify {

namespace {

// A drive still spinning up a disc is waited for as a real drive would make a reader
// wait, but not for ever.
constexpr long long kMaxSpinUpMillis = 60 * 1000;

std::string errorText(int error) { return std::strerror(error); }

// The virtual drive `name` names, when there is one.
std::optional<int> virtualDrive(const std::string& name) {
  if (privileged()) return std::nullopt;
  const char* dir = std::getenv("VDRIVE_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  std::optional<vdrive::Target> target = vdrive::parseDevice(name);
  if (!target || !vdrive::DriveStore(dir).exists(target->drive)) return std::nullopt;
  return target->drive;
}

int openForReading(const std::string& name, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw VerifyError("cannot open " + name + ": " + errorText(errno));
  return fd;
}

// With root's rights: the drive `name` names, opened for reading, after the checks of
// privilege.h. Returns the descriptor.
int openDrive(const std::string& name) {
  // Found with the caller's rights, so that no path the caller cannot follow is looked
  // into; opened through the descriptor, so that the file checked is the file read.
  int found = -1;
  asCaller([&] { found = ::open(name.c_str(), O_PATH | O_CLOEXEC); });
  if (found < 0) throw VerifyError("cannot open " + name + ": " + errorText(errno));
  struct stat info {};
  bool block = ::fstat(found, &info) == 0 && S_ISBLK(info.st_mode);
  int fd = -1;
  if (block) {
    std::string self = "/proc/self/fd/" + std::to_string(found);
    // Without waiting for a disc: the question is what the device is.
    fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  int error = errno;
  ::close(found);
  if (!block) throw VerifyError(name + " is not a CD or DVD drive");
  if (fd < 0) throw VerifyError("cannot open " + name + ": " + errorText(error));
  if (::ioctl(fd, CDROM_GET_CAPABILITY, 0) < 0) {
    ::close(fd);
    throw VerifyError(name + " is not a CD or DVD drive");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool Disc::namesDrive(const std::string& name) {
  if (virtualDrive(name)) return true;
  bool drive = false;
  asCaller([&] {
    struct stat info {};
    drive = ::stat(name.c_str(), &info) == 0 && (S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode));
  });
  return drive;
}

Disc Disc::open(const std::string& name) {
  if (privileged()) {
    int fd = openDrive(name);
    unsigned long long bytes = 0;
    long long size = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? static_cast<long long>(bytes) : 0;
    return Disc(name, name, fd, size, true);
  }
  if (std::optional<int> drive = virtualDrive(name)) {
    vdrive::DriveStore store(std::getenv("VDRIVE_DIR"));
    vdrive::DriveState state;
    try {
      state = store.readState(*drive);
    } catch (const vdrive::Error& e) {
      throw VerifyError(name + ": " + e.what());
    }
    if (state.trayOpen || !state.hasMedium() || state.hasFault("no-medium")) {
      throw VerifyError("no disc in " + name);
    }
    if (state.hasFault("never-ready")) throw VerifyError(name + ": the drive does not get ready");
    if (!state.written || state.sessions.empty()) {
      throw VerifyError("the disc in " + name + " is blank");
    }
    long long wait = std::min(state.readyAt - vdrive::nowMillis(), kMaxSpinUpMillis);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    std::string path = store.imagePath(*drive);
    int fd = openForReading(name, path);
    struct stat info {};
    ::fstat(fd, &info);
    Disc disc(name, path, fd, info.st_size, false);
    for (const vdrive::Session& session : state.sessions) {
      disc.sessionStarts_.push_back(session.start);
    }
    disc.dataEnd_ = static_cast<long long>(state.used()) * kSectorSize;
    return disc;
  }

  int fd = openForReading(name, name);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    throw VerifyError(name + " is no disc and no disc image");
  }
  long long size = info.st_size;
  bool device = S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode);
  if (S_ISBLK(info.st_mode)) {
    unsigned long long bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) size = static_cast<long long>(bytes);
  } else if (device) {
    off_t end = ::lseek(fd, 0, SEEK_END);
    size = end > 0 ? end : 0;
  }
  return Disc(name, name, fd, size, device);
}

Disc::Disc(std::string name, std::string path, int fd, long long size, bool device)
    : name_(std::move(name)), path_(std::move(path)), fd_(fd), size_(size), device_(device) {
  // Both sides of a comparison are read front to back.
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

Disc::Disc(Disc&& other) noexcept
    : name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      size_(other.size_),
      device_(other.device_),
      sessionStarts_(std::move(other.sessionStarts_)),
      dataEnd_(other.dataEnd_) {
  other.fd_ = -1;
}

Disc::~Disc() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Disc::readAt(void* buffer, std::size_t length, long long offset) const {
  std::size_t done = 0;
  while (done < length) {
    ssize_t got = ::pread(fd_, static_cast<char*>(buffer) + done, length - done,
                          static_cast<off_t>(offset + static_cast<long long>(done)));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      long long sector = (offset + static_cast<long long>(done)) / kSectorSize;
      throw VerifyError("cannot read " + name_ + " at sector " + std::to_string(sector) + ": " +
                        errorText(error));
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

long Disc::lastSessionStart() const {
  std::optional<long> start = findLastSessionStart();
  if (!start) throw VerifyError("no ISO 9660 volume on " + name_);
  return *start;
}

std::optional<long> Disc::findLastSessionStart() const {
  if (!sessionStarts_.empty()) return sessionStarts_.back();
  if (device_) {
    // The drive knows from its table of contents; the chain is for drives that cannot
    // tell.
    cdrom_multisession session{};
    session.addr_format = CDROM_LBA;
    if (::ioctl(fd_, CDROMMULTISESSION, &session) == 0) {
      return session.xa_flag ? session.addr.lba : 0;
    }
  }
  std::vector<long> starts = findSessions(*this);
  if (starts.empty()) return std::nullopt;
  return starts.back();
}

long long Disc::dataEnd() const {
  if (dataEnd_ && *dataEnd_ > 0) return std::min(*dataEnd_, size_);
  return size_;
}

void Disc::limitSpeed(int speed) const {
  // Best effort: a drive that cannot be slowed down is read at its own pace.
  if (device_) ::ioctl(fd_, CDROM_SELECT_SPEED, speed);
}

}  // namespace diduvuvir::verify
