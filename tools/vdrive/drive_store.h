// The virtual drives' state on disk, shared by every personality of the vdrive program.
//
// All state lives under the directory named by VDRIVE_DIR, one subdirectory per drive:
//
//   N/drive      what the drive is: vendor, model, revision, what it reads and writes,
//                its speeds and the medium it loads when the tray closes on nothing
//   N/state      what is in it now: tray, medium, blank or written, sessions, faults
//   N/medium.img the bytes on the disc, sector s at offset s * 2048
//   N/lock       taken (flock) by every read-modify-write of N/state
//   N/trackNN.cdda the samples of audio track NN, 2352 bytes a sector
//   N/discs/     written discs taken out of the drive, kept as 001.iso, 002.iso, ...
//
// Files are small "key value" text lines. Every file is replaced as a whole (written
// beside its final name and renamed over it), so a tool that only reads never sees half
// an update, and readers need no lock. Writers of one drive serialise on N/lock; adding a
// drive serialises on VDRIVE_DIR/lock and publishes the new drive by renaming its whole
// directory into place.
//
// The tool is independent of the server's libraries on purpose (it stands in for
// hardware and outside programs), so it uses the standard library and POSIX only, and
// from the server just the header-only number parser, which needs nothing else.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/number.h"

namespace diduvuvir::vdrive {

constexpr long kSectorSize = 2048;
// Sectors a blank 80-minute CD and a single-layer DVD offer.
constexpr long kCDCapacity = 359846;
constexpr long kDVDCapacity = 2295104;
// A single-layer 25 GB Blu-ray disc (BD-R or BD-RE): 25,025,314,816 bytes of user data
// without a spare area, the standard's figure for the disc. A dual-layer disc holds twice
// as many, a triple-layer BD-R XL 100,103,356,416 bytes; `vdrive insert --capacity`
// makes those.
constexpr long kBDCapacity = 12219392;
constexpr long kBDDualLayerCapacity = 24438784;
constexpr long kBDTripleLayerCapacity = 48878592;
// Lead-out and lead-in a CD session costs before the next one can start: the first
// session's lead-out is longer than later ones.
constexpr long kFirstSessionGap = 11400;
constexpr long kLaterSessionGap = 6900;

// A failure of a virtual drive operation; `what()` is the text shown to the user.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Medium types the drives know. The eight writable ones, in the order the server lists
// them, plus pressed discs (CD-ROM, DVD-ROM) that can only be inserted with an image.
const std::vector<std::string>& writableTypes();
// The canonical spelling of a medium type (letter case ignored), or nullopt.
std::optional<std::string> canonicalMedium(const std::string& text);
bool isDVD(const std::string& type);
// BD-R, BD-RE: written by the DVD tools as a DVD is, in sessions on 16-sector
// boundaries, but a disc of their own to the drive (its own profiles and speeds).
bool isBD(const std::string& type);
// A DVD or a BD: what growisofs, dvd+rw-format and dvd+rw-mediainfo take.
bool isDVDOrBD(const std::string& type);
bool isErasable(const std::string& type);
bool isPressed(const std::string& type);
long capacityOf(const std::string& type);

// What a drive is; fixed when the drive is added.
struct DriveInfo {
  std::string vendor;               // at most 8 characters
  std::string model;                // at most 16 characters
  std::string revision;             // at most 4 characters
  std::vector<std::string> writes;  // writable medium types, in writableTypes() order
  bool readsDVD = false;
  bool readsBD = false;
  std::string autoload = "CD-R";  // medium loaded when the tray closes empty, or "none"
  int readSpeedCD = 48;
  int writeSpeedCD = 0;
  int readSpeedDVD = 0;
  int writeSpeedDVD = 0;
  int writeSpeedBD = 0;

  bool canWrite(const std::string& type) const;
  bool canRead(const std::string& type) const;
  bool isWriter() const { return !writes.empty(); }
};

// One recorded session: `size` sectors from sector `start`.
struct Session {
  long start = 0;
  long size = 0;
};

constexpr long kAudioSectorSize = 2352;

// One track of a disc whose tracks were written one by one (audio discs).
struct Track {
  long start = 0;
  long size = 0;  // sectors
  bool audio = false;
};

// What is in a drive now. A disc is blank while `written` is false; a written disc
// takes further sessions at sector `next` until it is `closed`.
struct DriveState {
  bool trayOpen = false;
  std::string medium = "none";  // medium type, or "none"
  bool erasable = false;
  bool written = false;
  bool closed = false;
  // A DVD+RW or DVD-RW that was formatted (for a DVD-RW: put in restricted overwrite
  // mode), so it is overwritten in place rather than recorded session by session. A
  // written DVD+RW is always formatted, whatever this says.
  bool formatted = false;
  long capacity = 0;  // sectors
  long next = -1;     // next writable sector; -1 when nothing more can be written
  std::vector<Session> sessions;
  // The tracks, when a write laid some down; empty on a disc of one data track per session.
  std::vector<Track> tracks;
  std::map<std::string, std::string> faults;  // fault name -> value ("" when it has none)
  // What the loader does once a tool opened the tray: "fresh" acts as the person at the
  // drive, who takes a disc out and puts in a new blank one of the drive's default type
  // when the tray stands open long enough; "same" always closes on the disc that is
  // there; "off" leaves the tray open for the operator.
  std::string autoload = "fresh";
  // Until this time (milliseconds of the system clock) the drive is still spinning up a
  // disc the loader just closed the tray on.
  long long readyAt = 0;
  // When a tool last opened the tray (milliseconds of the system clock); 0 when the
  // tray was opened by hand. How long the tray has stood open decides whether the
  // loader changed the disc.
  long long openedAt = 0;

  bool hasMedium() const { return medium != "none"; }
  bool hasFault(const std::string& name) const { return faults.count(name) != 0; }
  // Sectors in use: the end of the last session.
  long used() const;
  // Loads a fresh blank disc of `type` (a writable type).
  void loadBlank(const std::string& type);
  // Takes the disc out; tray and faults stay as they are.
  void removeMedium();
  // Loads the disc `other` holds, as it is: its medium, what is written on it and its
  // tracks. Tray, loader mode and faults belong to the drive and stay as they are.
  void loadDisc(const DriveState& other);
};

bool isAutoloadMode(const std::string& mode);
// Milliseconds of the system clock, which every process of the drive shares.
long long nowMillis();

// Fault names `vdrive fault` accepts, and whether each takes a value.
bool isKnownFault(const std::string& name, bool* needsValue, bool* takesValue);

// An exclusive flock on a file, released when the object dies.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// Access to the drives under one state directory.
class DriveStore {
 public:
  // The store named by VDRIVE_DIR. Throws Error when the variable is unset or empty, or
  // does not name a directory.
  static DriveStore fromEnvironment();
  explicit DriveStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  // Number of drives: directories 0, 1, ... up to the first one missing.
  int driveCount() const;
  bool exists(int n) const;
  std::string imagePath(int n) const;
  std::string lockPath(int n) const;
  std::string discsDir(int n) const;
  // Where audio track `track` (from 1) keeps its samples.
  std::string audioPath(int n, int track) const;
  // Removes the samples of the disc's audio tracks from track number `from` + 1 on, once
  // they are gone from the disc.
  void dropAudio(int n, const DriveState& state, size_t from = 0) const;

  // Throw Error when the drive does not exist or its file cannot be read.
  DriveInfo readInfo(int n) const;
  DriveState readState(int n) const;
  // Replaces the drive's state file atomically. REQUIRES: the drive's lock is held.
  void writeState(int n, const DriveState& state) const;
  // Moves the written disc's bytes to the drive's next free NNN.iso under N/discs (its
  // audio tracks beside it as NNN-TT.cdda) and returns the image's path; "" when the disc holds
  // nothing written. REQUIRES: the lock is held.
  std::string keepDisc(int n, const DriveState& state) const;
  // The tray of drive n closing, as `state.autoload` says: false when the drive leaves it
  // open. With `changeDisc` (the person at the drive had the time to change it) a loader
  // set to "fresh" takes the disc out, keeping it when written; otherwise the tray closes
  // on the disc it holds. An empty tray gets the drive's default blank disc. Closing
  // leaves the drive becoming ready for `settleMillis`. REQUIRES: the lock is held; the
  // caller writes the state.
  bool autoClose(int n, const DriveInfo& info, DriveState* state, long long settleMillis,
                 bool changeDisc) const;
  // Moves the files of the disc in drive `from` (its image and its audio tracks) to drive
  // `to`, dropping those of the disc `to` held before. `fromState` is the disc that moves,
  // `toState` the one dropped. REQUIRES: both drives' locks are held; the caller writes
  // both states.
  void moveDiscFiles(int from, const DriveState& fromState, int to,
                     const DriveState& toState) const;
  // Adds the next drive with the given description and first state; returns its number.
  int addDrive(const DriveInfo& info, const DriveState& state) const;

 private:
  std::string driveDir(int n) const;
  std::string dir_;
};

// Writes `data` to `path` through a temporary file in the same directory and a rename.
void writeFileAtomically(const std::string& path, const std::string& data);
// Copies the file `from` to `to` atomically (temporary file beside `to`, then rename),
// padding it with zero bytes to a whole number of `padTo` bytes when `padTo` is above 0.
// Returns the number of bytes copied (before padding).
long long copyFileAtomically(const std::string& from, const std::string& to, long padTo);
// The whole content of a file; throws Error naming `path` when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace diduvuvir::vdrive
