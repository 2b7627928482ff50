/*
 * Takes a tool from a device name to a rewritten disc image. openDrive resolves the name,
 * readyDrive closes the tray and waits out the spin-up, and MediumWriter builds the new image in a
 * temporary file. A writer is constructed, filled with write, optionally passed through
 * copyDescriptors, and finished with commit; destroyed before commit, it removes its temporary
 * file. The drive's lock is held only inside readyDrive, so the state returned is a snapshot that
 * other processes may outdate.
 */
#include "dvd_drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "device_address.h"
#include "drive_time.h"

namespace diduvuvir::vdrive::dvd {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw Error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

double paceFactor() {
  const char* text = std::getenv("VDRIVE_SPEED");
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  if (end == text || *end != '\0' || factor < 0) return 1;
  return factor;
}

void pause(double seconds) {
  const double factor = paceFactor();
  // Zero is tested before the division below; at speed 20, 10 seconds of drive time become half a
  // second of sleep.
  if (factor == 0 || seconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / factor));
}

std::string programName() { return program_invocation_name; }

int openDrive(const DriveStore& store, const std::string& device) {
  const std::optional<Target> target = parseDevice(device);
  int error = 0;
  if (!target || !store.exists(target->drive)) {
    error = ENOENT;
  } else {
    const DriveState state = store.readState(target->drive);
    if (state.hasFault("never-ready") || state.hasFault("not-ready")) error = EBUSY;
  }
  // errno is set last, since the store calls above may overwrite it.
  if (error != 0) {
    errno = error;
    return -1;
  }
  return target->drive;
}

DriveState readyDrive(const DriveStore& store, int drive) {
  DriveState state;
  {
    FileLock lock(store.lockPath(drive));
    state = store.readState(drive);
    // The tools close an open tray before they look at the disc; the loader decides what
    // it closes on (a fresh disc, the same one), or leaves the tray to the operator.
    if (state.trayOpen && vdrive::closeTray(store, drive, store.readInfo(drive), &state)) {
      store.writeState(drive, state);
    }
  }
  // The lock is released by now, so other processes can reach the drive during the wait. A readyAt
  // already past gives a negative wait and no sleep.
  const long long wait = state.readyAt - nowMillis();
  if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  return state;
}

void hangIfFaulted(const DriveState& state) {
  auto it = state.faults.find("hang");
  if (it == state.faults.end()) return;
  const std::optional<long> seconds = parseNumber<long>(it->second);
  if (!seconds || *seconds <= 0) {
    for (;;) ::pause();
  }
  ::sleep(static_cast<unsigned>(*seconds));
}

std::string profileText(const DriveState& state) {
  const std::string& type = state.medium;
  if (type == "DVD+RW") return "1Ah, DVD+RW";
  if (type == "DVD+R") return "1Bh, DVD+R";
  if (type == "DVD-R") return "11h, DVD-R Sequential";
  if (type == "DVD-RW") {
    return overwritable(state) ? "13h, DVD-RW Restricted Overwrite" : "14h, DVD-RW Sequential";
  }
  if (type == "DVD-ROM") return "10h, DVD-ROM";
  // A BD-R is recorded sequentially (SRM), without pseudo-overwrite.
  if (type == "BD-R") return "41h, BD-R SRM";
  if (type == "BD-RE") return "43h, BD-RE";
  if (type == "CD-R") return "9h, CD-R";
  if (type == "CD-RW") return "Ah, CD-RW";
  // Every other medium value ends up here, "none" included, so callers must check for a disc
  // first.
  return "8h, CD-ROM";
}

bool overwritable(const DriveState& state) {
  if (state.medium == "DVD+RW" || state.medium == "BD-RE") return true;
  return state.medium == "DVD-RW" && state.formatted;
}

// Rounds up to the next multiple of 16: sector 17 gives 32 / 16 * 16 = 32, while 16 gives 31 / 16
// * 16 = 16 and stays.
long alignSession(long sector) { return (sector + 15) / 16 * 16; }

MediumWriter::MediumWriter(const std::string& path, long keep)
    : path_(path), temp_(path + ".new." + std::to_string(::getpid())) {
  // The temporary name shares the image's directory, so commit can rename it within one file
  // system, and the process id keeps two tools from sharing a file.
  fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) fail("Cannot create", temp_);
  const long long keepBytes = static_cast<long long>(keep) * kSectorSize;
  if (keep > 0) {
    const int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (old >= 0) {
      std::vector<char> buffer(1 << 20);
      long long left = keepBytes;
      while (left > 0) {
        const ssize_t n =
            ::read(old, buffer.data(), static_cast<size_t>(std::min<long long>(left, 1 << 20)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        write(buffer.data(), static_cast<size_t>(n));
        left -= n;
      }
      ::close(old);
    }
  }
  // An old image shorter than what is kept (or none) reads as zeros up to there.
  if (::ftruncate(fd_, static_cast<off_t>(keepBytes)) != 0 ||
      ::lseek(fd_, static_cast<off_t>(keepBytes), SEEK_SET) < 0) {
    fail("Cannot write", temp_);
  }
  // The copy above went through write, which counted the kept sectors; from here on only new bytes
  // count.
  written_ = 0;
}

MediumWriter::~MediumWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
  }
}

void MediumWriter::write(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    // A short write is no error: the loop goes on with the bytes that are left.
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write", temp_);
    }
    data += n;
    size -= static_cast<size_t>(n);
    written_ += n;
  }
}

// Both ends lie in the temporary file, so the session at `from` must be written before this is
// called. With `from` 1600, sector 1616 goes to 16, 1617 to 17 and so on, for at most 64 sectors.
// pread and pwrite leave the file position alone, so a later write still appends at the end.
void MediumWriter::copyDescriptors(long from) {
  char sector[kSectorSize];
  for (long i = 16; i < 16 + 64; ++i) {
    const off_t source = static_cast<off_t>(from + i) * kSectorSize;
    if (::pread(fd_, sector, sizeof sector, source) != static_cast<ssize_t>(sizeof sector)) {
      fail("Cannot read", temp_);
    }
    if (std::memcmp(sector + 1, "CD001", 5) != 0) return;  // no descriptor set there
    if (::pwrite(fd_, sector, sizeof sector, static_cast<off_t>(i) * kSectorSize) !=
        static_cast<ssize_t>(sizeof sector)) {
      fail("Cannot write", temp_);
    }
    if (static_cast<unsigned char>(sector[0]) == 255) return;  // the set's terminator
  }
}

void MediumWriter::commit() {
  // Kept data is whole sectors, so the new bytes alone decide the padding: 5000 bytes leave 904
  // over and take 1144 zeros.
  const long long partial = written_ % kSectorSize;
  if (partial != 0) {
    const std::string zeros(static_cast<size_t>(kSectorSize - partial), '\0');
    write(zeros.data(), zeros.size());
  }
  const int fd = fd_;
  // Cleared first, so that the destructor neither closes the descriptor again nor unlinks the
  // temporary name.
  fd_ = -1;
  if (::close(fd) != 0 || ::rename(temp_.c_str(), path_.c_str()) != 0) {
    // Taken before unlink, which may change errno.
    const std::string text = std::strerror(errno);
    ::unlink(temp_.c_str());
    throw Error("Cannot replace " + path_ + ": " + text);
  }
}

}  // namespace diduvuvir::vdrive::dvd
