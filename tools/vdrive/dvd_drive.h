// What the DVD tools of the virtual drive share: growisofs-dummy, dvd+rw-format-dummy
// and the dvd+rw-mediainfo stand-in all open a drive by its device file, wait for its
// disc like the real tools do, name the disc by its MMC profile, keep the drive's pace
// and replace the disc's bytes in one step.
//
// The real dvd+rw-tools open the device file itself (/dev/srN, /dev/scdN); the bus
// addresses the CD tool takes are accepted too, as every virtual drive tool does.
#pragma once

#include <string>

#include "drive_store.h"

namespace diduvuvir::vdrive::dvd {

// Bytes a DVD drive writes per second at speed 1.
constexpr double kBytesPerSecondAt1x = 1385.0 * 1024;
// KB a second of BD speed 1 as the tools count it: growisofs 4390 (its "Current Write
// Speed" and builtin_dd lines; 1352 for a DVD), dvd+rw-mediainfo 4495 (1385 for a DVD),
// both constants of the installed programs.
constexpr int kGrowisofsBDUnit = 4390;
constexpr int kMediainfoBDUnit = 4495;
// Exit codes of the real tools: errno, and for a failure before anything was written
// errno with this bit added.
constexpr int kFatalStart = 0x80;

// How much faster than real time the virtual drive runs: VDRIVE_SPEED, 0 without any
// pause, 1 (the real pace) when unset or not a number.
double paceFactor();
// Waits `seconds` of virtual drive time.
void pause(double seconds);

// The drive `device` names in `store`; -1 with errno ENOENT when there is none. A drive
// that never gets ready keeps its device busy, so it cannot be opened either (errno
// EBUSY). Prints nothing: each tool says it in its own words.
int openDrive(const DriveStore& store, const std::string& device);

// The name the tool was started under, as given (argv[0]): the real tools name
// themselves so in their usage and refusals.
std::string programName();

// Makes the drive ready for a tool: the loader finishes a change it had started, an open
// tray is closed (as the tools do before they look at a disc), and a disc that is still
// spinning up is waited for. Returns the state then.
DriveState readyDrive(const DriveStore& store, int drive);

// Hangs as the drive's hang fault says: until killed, or for its seconds; returns at
// once without the fault.
void hangIfFaulted(const DriveState& state);

// The MMC profile of the disc in the drive as the tools print it ("1Ah, DVD+RW",
// "14h, DVD-RW Sequential", "9h, CD-R", "41h, BD-R SRM", "43h, BD-RE", ...).
std::string profileText(const DriveState& state);
// Whether the disc is overwritten in place (a DVD+RW, a BD-RE, a formatted DVD-RW)
// rather than recorded session by session.
bool overwritable(const DriveState& state);
// DVD sessions start on 16-sector (32 KB) boundaries.
long alignSession(long sector);

// The disc's new bytes: the first `keep` sectors of the current image, then what is
// written. The image is replaced only by commit, so a write that fails leaves the disc as
// it was.
class MediumWriter {
 public:
  // Throws Error when the new image cannot be made.
  MediumWriter(const std::string& path, long keep);
  ~MediumWriter();
  MediumWriter(const MediumWriter&) = delete;
  MediumWriter& operator=(const MediumWriter&) = delete;

  // Appends bytes; throws Error when they cannot be written.
  void write(const char* data, size_t size);
  // Bytes appended so far.
  long long written() const { return written_; }
  // Copies the volume descriptors (from sector `from` + 16 up to and including the
  // set's terminator) to sector 16, so that a disc grown in place shows its newest file
  // tree from its start. Throws Error on a failed read or write.
  void copyDescriptors(long from);
  // Pads the new bytes to a whole sector and puts the image in place of the old one.
  void commit();

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  long long written_ = 0;
};

}  // namespace diduvuvir::vdrive::dvd
