// The dvd+rw-mediainfo of the virtual drives: the real tool asks a device the drive's
// questions (GET CONFIGURATION, READ DISC INFORMATION, ...), which a virtual drive has
// none of, so this one answers from the drive's state, laid out line by line as the real
// tool prints its answers: the mounted medium's profile, the disc's status, its sessions
// and tracks with their start addresses and free blocks, and the capacity.
//
// Exit codes as the real tool's: 0, or 1 when the device cannot be opened or holds no
// disc.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dvd_drive.h"
#include "personalities.h"

namespace diduvuvir::vdrive {

namespace {

constexpr int kFail = 1;

// The answers line up after the labels, which are indented under their question.
void blocks(const char* label, long sectors) { std::printf(" %-23s%ld*2KB\n", label, sectors); }

void bytes(const char* label, long sectors) {
  std::printf(" %-23s%ld*2048=%lld\n", label, sectors,
              static_cast<long long>(sectors) * kSectorSize);
}

void capacity(long sectors) {
  std::printf("%-24s%ld*2048=%lld\n", "READ CAPACITY:", sectors,
              static_cast<long long>(sectors) * kSectorSize);
}

const char* bookType(const std::string& type) {
  if (type == "DVD+RW") return "92h, DVD+RW book [revision 2]";
  if (type == "DVD+R") return "A1h, DVD+R book [revision 1]";
  if (type == "DVD-R") return "25h, DVD-R book [revision 5]";
  if (type == "DVD-RW") return "32h, DVD-RW book [revision 2]";
  return "00h, DVD-ROM book [revision 0]";
}

void speeds(const DriveInfo& info, const DriveState& state) {
  const bool dvd = isDVD(state.medium);
  const bool bd = isBD(state.medium);
  const int speed = bd ? info.writeSpeedBD : dvd ? info.writeSpeedDVD : info.writeSpeedCD;
  const int unit = bd ? dvd::kMediainfoBDUnit : dvd ? 1385 : 176;
  if (speed <= 0) return;
  std::printf(" Current Write Speed:   %.1fx%d=%dKB/s\n", static_cast<double>(speed), unit,
              speed * unit);
  std::printf(" Write Speed #0:        %.1fx%d=%dKB/s\n", static_cast<double>(speed), unit,
              speed * unit);
  // A BD drive reads its discs as fast as it writes them.
  const int read = bd ? info.writeSpeedBD : dvd ? info.readSpeedDVD : info.readSpeedCD;
  std::printf(" Speed Descriptor#0:    00/%ld R@%.1fx%d=%dKB/s W@%.1fx%d=%dKB/s\n",
              state.capacity - 1, static_cast<double>(read), unit, read * unit,
              static_cast<double>(speed), unit, speed * unit);
}

// The disc as READ DISC INFORMATION and READ TRACK INFORMATION describe it.
void discAndTracks(const DriveState& state) {
  const bool inPlace = dvd::overwritable(state);
  const bool full = state.hasFault("full");
  std::printf("READ DISC INFORMATION:\n");
  if (inPlace && (state.formatted || state.written)) {
    // A formatted disc is one complete session of one track as large as the disc; what
    // is written is overwritten in place.
    std::printf(" Disc status:           complete\n");
    std::printf(" Number of Sessions:    1\n");
    std::printf(" State of Last Session: complete\n");
    std::printf(" \"Next\" Track:          1\n");
    std::printf(" Number of Tracks:      1\n");
    std::printf("READ FORMAT CAPACITIES:\n");
    bytes("formatted:", state.capacity);
    bytes("00h(0):", state.capacity);
    std::printf("READ TRACK INFORMATION[#1]:\n");
    std::printf(" Track State:           complete\n");
    blocks("Track Start Address:", 0);
    blocks("Free Blocks:", 0);
    blocks("Track Size:", state.capacity);
    capacity(state.capacity);
    return;
  }
  const bool appendable = state.written && !state.closed && state.next >= 0 && !full;
  const size_t done = state.written ? state.sessions.size() : 0;
  const size_t sessions = done + (appendable || !state.written ? 1 : 0);
  std::printf(" Disc status:           %s\n", !state.written ? "blank"
                                              : appendable   ? "appendable"
                                                             : "complete");
  std::printf(" Number of Sessions:    %zu\n", sessions);
  std::printf(" State of Last Session: %s\n", appendable || !state.written ? "empty" : "complete");
  std::printf(" \"Next\" Track:          %zu\n", appendable || !state.written ? done + 1 : done);
  std::printf(" Number of Tracks:      %zu\n", sessions);
  if (state.erasable) {
    std::printf("READ FORMAT CAPACITIES:\n");
    bytes("unformatted:", state.capacity);
    bytes("00h(0):", state.capacity);
  }
  for (size_t i = 0; i < done; ++i) {
    std::printf("READ TRACK INFORMATION[#%zu]:\n", i + 1);
    std::printf(" Track State:           complete\n");
    blocks("Track Start Address:", state.sessions[i].start);
    blocks("Free Blocks:", 0);
    blocks("Track Size:", state.sessions[i].size);
  }
  if (appendable || !state.written) {
    const long start = state.written ? state.next : 0;
    std::printf("READ TRACK INFORMATION[#%zu]:\n", done + 1);
    std::printf(" Track State:           %s\n", state.written ? "invisible incremental" : "blank");
    blocks("Track Start Address:", start);
    blocks("Next Writable Address:", start);
    blocks("Free Blocks:", state.capacity - start);
    blocks("Track Size:", state.capacity - start);
  }
  capacity(state.written ? state.used() : 0);
}

}  // namespace

int mediainfoMain(const Args& args) {
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
    std::fprintf(stderr, "usage: %s /dev/dvd\n", dvd::programName().c_str());
    return dvd::kFatalStart | EINVAL;
  }
  const std::string& device = args[0];
  try {
    DriveStore store = DriveStore::fromEnvironment();
    const int drive = dvd::openDrive(store, device);
    if (drive < 0) {
      const int error = errno;
      std::fprintf(stderr, "%s: unable to open: %s\n", device.c_str(), std::strerror(error));
      return dvd::kFatalStart | error;
    }
    const DriveInfo info = store.readInfo(drive);
    const DriveState state = dvd::readyDrive(store, drive);
    std::printf("INQUIRY:                [%-8.8s][%-16.16s][%-4.4s]\n", info.vendor.c_str(),
                info.model.c_str(), info.revision.c_str());
    std::printf("GET [CURRENT] CONFIGURATION:\n");
    dvd::hangIfFaulted(state);
    if (!state.hasMedium() || state.hasFault("no-medium")) {
      std::fflush(stdout);
      std::fprintf(stderr, ":-( no media mounted, exiting...\n");
      return dvd::kFatalStart | ENOMEDIUM;
    }
    std::printf(" Mounted Media:         %s\n", dvd::profileText(state).c_str());
    if (!isDVDOrBD(state.medium)) {
      std::fflush(stdout);
      std::fprintf(stderr, ":-( non-DVD media mounted, exiting...\n");
      return dvd::kFatalStart | EMEDIUMTYPE;
    }
    if (isDVD(state.medium)) std::printf(" Media ID:              VDRIVE/%03d\n", drive + 1);
    speeds(info, state);
    if (isDVD(state.medium)) {
      std::printf("READ DVD STRUCTURE[#0h]:\n");
      std::printf(" Media Book Type:       %s\n", bookType(state.medium));
      std::printf(" Legacy lead-out at:    %ld*2KB=%lld\n", state.capacity,
                  static_cast<long long>(state.capacity) * kSectorSize);
    }
    discAndTracks(state);
    return 0;
  } catch (const Error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, ":-( %s\n", e.what());
    return kFail;
  }
}

}  // namespace diduvuvir::vdrive
