// cdrdao-dummy: the disc copier's "copy" on the virtual drives.
//
// The disc in the source drive (--source-device) is copied to the blank disc in the
// recorder (--device), both named as the other tools name them (0,N,0, ATAPI:0,N,0,
// /dev/scdN, /dev/srN). The copy is one session (--session, the first by default) written
// disc-at-once from sector 0: data tracks land in the recorder's N/medium.img at their
// sector addresses, audio tracks in its trackNN.cdda files, and the recorder's state gets
// the session and, for more than one track or any audio, the track list. The disc is
// closed unless --multi is given; --simulate goes through every step and records nothing.
//
// What the caller parses is laid out as the real tool lays it out: the device lines, the
// source's track table (" 1      DATA    4      00:00:00(     0) ..." and a Leadout
// line), and the progress "Wrote N of M MB (Buffers F% D%)." updated in place with
// carriage returns, as the installed 1.2.4 prints it with drives that report their own
// buffer (D). The copier's buffer figure F comes from a model of the copier's FIFO between the
// reading and the writing drive, each at its speed; the writing is paced by VDRIVE_SPEED as
// cdrecord-dummy's is. Everything goes to standard error, as with the real tool; failures
// are "ERROR: " lines and exit code 1, success exit code 0.
//
// Faults of the drives apply: a source that is not ready or holds no disc, an unreadable
// TOC, a full recorder disc, a media error at a given percent of the copy, and a hang
// after the first progress line.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_address.h"
#include "drive_store.h"
#include "drive_time.h"
#include "personalities.h"

namespace diduvuvir::vdrive {

namespace {

constexpr int kFail = 1;
constexpr const char* kBanner = "Cdrdao-dummy version 1.2.4 - virtual drive";
// Sectors a CD drive reads or writes per second at speed 1.
constexpr double kSectorsPerSecondAt1x = 75;
// The FIFO is counted in buffers of one second of audio each.
constexpr int kDefaultBuffers = 32;
constexpr int kMinBuffers = 10;
// Sectors moved from the source to the recorder at a time.
constexpr long kChunkSectors = 32;
// How long an unready drive is tried again before the copy gives up, virtual seconds.
constexpr int kReadyTries = 10;
constexpr long long kMB = 1024 * 1024;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// The commands of the real tool; only "copy" works on the virtual drives.
const std::set<std::string>& commands() {
  static const std::set<std::string> names = {
      "show-toc",  "toc-info",  "toc-size",  "read-toc", "read-cd", "read-cddb",
      "show-data", "read-test", "disk-info", "discid",   "msinfo",  "drive-info",
      "unlock",    "blank",     "scanbus",   "simulate", "write",   "copy"};
  return names;
}

struct Options {
  std::string command;
  std::string device;
  std::string sourceDevice;
  std::string driver = "generic-mmc";
  std::string sourceDriver = "generic-mmc";
  bool simulate = false;
  bool multi = false;
  bool overburn = false;
  bool eject = false;
  bool onTheFly = false;
  bool noPause = false;
  bool burnProof = true;
  int speed = -1;   // -1: the recorder's highest
  int rspeed = -1;  // -1: the reader's highest
  int buffers = kDefaultBuffers;
  int session = 1;
  std::string badOption;  // an option the tool does not know
  std::string badValue;   // "option: value" of a number that does not parse
  std::string noValue;    // an option given last without its value
};

// Options whose value does not change a virtual copy.
const std::set<std::string>& harmlessValues() {
  static const std::set<std::string> names = {
      "--datafile",          "--capacity",       "--read-subchan",
      "--tao-source-adjust", "--paranoia-mode",  "--cddb-servers",
      "--cddb-timeout",      "--cddb-directory", "--write-speed-control"};
  return names;
}

const std::set<std::string>& harmlessFlags() {
  static const std::set<std::string> names = {"--full-burn", "--swap",       "--fast-toc",
                                              "--keepimage", "--tao-source", "--reload",
                                              "--force",     "--with-cddb"};
  return names;
}

Options parseOptions(const Args& args) {
  Options options;
  if (!args.empty()) options.command = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) {
        if (options.noValue.empty()) options.noValue = arg;
        return std::nullopt;
      }
      return args[++i];
    };
    auto number = [&](int* field, int lowest) {
      std::optional<std::string> text = value();
      if (!text) return;
      std::optional<int> n = parseNumber<int>(*text);
      if (!n || *n < lowest) {
        if (options.badValue.empty()) options.badValue = arg + ": " + *text;
        return;
      }
      *field = *n;
    };
    if (arg == "--device") {
      if (auto v = value()) options.device = *v;
    } else if (arg == "--source-device") {
      if (auto v = value()) options.sourceDevice = *v;
    } else if (arg == "--driver") {
      if (auto v = value()) options.driver = *v;
    } else if (arg == "--source-driver") {
      if (auto v = value()) options.sourceDriver = *v;
    } else if (arg == "--speed") {
      number(&options.speed, 1);
    } else if (arg == "--rspeed") {
      number(&options.rspeed, 1);
    } else if (arg == "--buffers") {
      number(&options.buffers, 1);
    } else if (arg == "--session") {
      number(&options.session, 1);
    } else if (arg == "-v") {
      int verbose = 0;
      number(&verbose, 0);
    } else if (arg == "--buffer-under-run-protection") {
      int on = 1;
      number(&on, 0);
      options.burnProof = on != 0;
    } else if (arg == "--simulate") {
      options.simulate = true;
    } else if (arg == "--multi") {
      options.multi = true;
    } else if (arg == "--overburn") {
      options.overburn = true;
    } else if (arg == "--eject") {
      options.eject = true;
    } else if (arg == "--on-the-fly") {
      options.onTheFly = true;
    } else if (arg == "-n") {
      options.noPause = true;
    } else if (harmlessValues().count(arg) != 0) {
      value();
    } else if (harmlessFlags().count(arg) != 0) {
      // accepted and ignored
    } else if (options.badOption.empty()) {
      options.badOption = arg;
    }
  }
  return options;
}

void usage() {
  say("\nUsage: cdrdao copy [options]\n");
  say("options:\n");
  say("  --device [proto:]{<x,y,z>|device} - sets SCSI device of CD-writer\n");
  say("  --source-device {<x,y,z>|device} - sets SCSI device of CD-ROM reader\n");
  say("  --driver <id>           - force usage of specified driver\n");
  say("  --source-driver <id>    - force usage of specified driver for source device\n");
  say("  --simulate              - just perform a copy simulation\n");
  say("  --speed <writing-speed> - selects writing speed\n");
  say("  --rspeed <read-speed>   - selects reading speed\n");
  say("  --multi                 - session will not be closed\n");
  say("  --overburn              - allow one to overburn a medium\n");
  say("  --eject                 - ejects cd after writing or simulation\n");
  say("  --on-the-fly            - perform on-the-fly copy, no image file is created\n");
  say("  --buffers #             - sets fifo buffer size (min. 10)\n");
  say("  --session #             - select session\n");
  say("  -v #                    - sets verbose level\n");
  say("  -n                      - no pause before writing\n");
}

// Minutes, seconds and frames of a sector count, as the track table shows them.
std::string msf(long sectors) {
  char text[32];
  std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", sectors / (60 * 75), sectors / 75 % 60,
                sectors % 75);
  return text;
}

// The text of a driver ID in the device lines, or null for an ID the tool does not have.
const char* driverName(const std::string& id) {
  if (id == "generic-mmc") return "Generic SCSI-3/MMC";
  if (id == "generic-mmc-raw") return "Generic SCSI-3/MMC (raw writing)";
  return nullptr;
}

// One track of the copy: where it lies on the source disc and its number there.
struct CopyTrack {
  int number = 1;
  Track source;
};

// A file that replaces `path` only when committed; dropped otherwise.
class NewFile {
 public:
  explicit NewFile(std::string path)
      : path_(std::move(path)), temp_(path_ + ".new." + std::to_string(::getpid())) {
    fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw Error("Cannot create " + temp_ + ": " + std::strerror(errno));
  }
  ~NewFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(temp_.c_str());
    }
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  void writeAt(long long offset, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error("Cannot write " + temp_ + ": " + std::strerror(errno));
      }
      data += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
  // The file ends at `size` bytes (zeros after the last write).
  void setSize(long long size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      throw Error("Cannot write " + temp_ + ": " + std::strerror(errno));
    }
  }
  void commit() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 || ::rename(temp_.c_str(), path_.c_str()) != 0) {
      std::string text = std::strerror(errno);
      ::unlink(temp_.c_str());
      throw Error("Cannot replace " + path_ + ": " + text);
    }
  }

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
};

// Reads `size` bytes at `offset` of `fd` (-1: none), zeros where the file has none.
void readAt(int fd, long long offset, char* data, size_t size) {
  size_t done = 0;
  while (fd >= 0 && done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::memset(data + done, 0, size - done);
}

// The copier's FIFO between the two drives, counted in sectors of drive time: the reader
// runs ahead at its speed until the FIFO is full, the recorder takes from it at its own.
// A reader slower than the recorder keeps it short, and the recorder then waits for it
// (BURN-Proof). The figures depend on the speeds only, not on how fast the host is.
class CopyFifo {
 public:
  CopyFifo(long total, int buffers, int readSpeed, int writeSpeed)
      : total_(total),
        size_(buffers * kSectorsPerSecondAt1x),
        readRate_(readSpeed * kSectorsPerSecondAt1x),
        writeRate_(writeSpeed * kSectorsPerSecondAt1x) {
    // The recorder starts on a full FIFO.
    read_ = std::min(size_, static_cast<double>(total_));
    clock_ = read_ / readRate_;
  }

  // The recorder takes the next `n` sectors; returns the fill after that in percent,
  // where full means holding all the FIFO can hold (at the end, everything that is left).
  int take(long n) {
    if (read_ < written_ + n) {
      clock_ += (written_ + n - read_) / readRate_;
      read_ = static_cast<double>(written_ + n);
    }
    clock_ += n / writeRate_;
    written_ += n;
    read_ = std::min(
        {static_cast<double>(total_), read_ + n / writeRate_ * readRate_, written_ + size_});
    const double room = std::min(size_, static_cast<double>(total_ - written_));
    const int fill = room <= 0 ? 100 : static_cast<int>((read_ - written_) * 100 / room);
    minFill_ = std::min(minFill_, fill);
    maxFill_ = std::max(maxFill_, fill);
    return fill;
  }

  // Seconds of drive time since the copy began.
  double clock() const { return clock_; }
  long written() const { return written_; }
  int minFill() const { return minFill_; }
  int maxFill() const { return maxFill_; }

 private:
  const long total_;
  const double size_;
  const double readRate_;
  const double writeRate_;
  double read_ = 0;
  double clock_ = 0;
  long written_ = 0;
  int minFill_ = 100;
  int maxFill_ = 0;
};

class Copy {
 public:
  Copy(DriveStore store, const Options& options) : store_(std::move(store)), options_(options) {}

  int run();

 private:
  // Opens the drive `dev` names with driver `driverId` and prints its lines; -1 after the
  // error lines when it cannot be.
  int openDevice(const std::string& dev, const std::string& driverId);
  // Waits for the drive to hold a disc that is ready, as the real tool retries a unit that
  // is not ready; false after the error line when it never is.
  bool waitReady(int drive, DriveState* state);
  bool readSource();
  bool checkRecorder();
  int write();
  // The recorder's state once the copy is on its disc. REQUIRES: its lock is held.
  void recordDisc(NewFile& image, std::vector<std::unique_ptr<NewFile>>& samples);

  DriveStore store_;
  const Options& options_;
  int reader_ = -1;
  int writer_ = -1;
  DriveInfo readerInfo_;
  DriveInfo writerInfo_;
  DriveState source_;
  DriveState target_;
  std::vector<CopyTrack> tracks_;
  long first_ = 0;  // the session's first sector on the source disc
  long total_ = 0;  // sectors of the copy
};

int Copy::openDevice(const std::string& dev, const std::string& driverId) {
  std::optional<Target> target = parseDevice(dev);
  if (!target || !store_.exists(target->drive)) {
    say("ERROR: Unable to open SCSI device %s: No such file or directory.\n", dev.c_str());
    say("ERROR: Please use option '--device {[proto:]bus,id,lun}|device', e.g. --device 0,6,0, "
        "--device ATA:0,0,0 or --device /dev/cdrom\n");
    say("ERROR: Cannot setup device %s.\n", dev.c_str());
    return -1;
  }
  DriveInfo info = store_.readInfo(target->drive);
  say("%s: %s %s\tRev: %s\n", dev.c_str(), info.vendor.c_str(), info.model.c_str(),
      info.revision.c_str());
  const char* name = driverName(driverId);
  if (name == nullptr) {
    say("ERROR: %s: Illegal driver ID, available drivers:\n", driverId.c_str());
    say("generic-mmc\ngeneric-mmc-raw\n");
    say("ERROR: Cannot setup device %s.\n", dev.c_str());
    return -1;
  }
  say("Using driver: %s - Version 2.0 (options 0x0000)\n\n", name);
  return target->drive;
}

bool Copy::waitReady(int drive, DriveState* state) {
  for (int attempt = 0;; ++attempt) {
    // The loader closes a tray a tool opened (the server opens the reader's for the master).
    stepLoader(store_, drive);
    *state = store_.readState(drive);
    long long wait = state->readyAt - nowMillis();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    bool ready = !state->trayOpen && state->hasMedium() && !state->hasFault("no-medium") &&
                 !state->hasFault("never-ready") && !state->hasFault("not-ready");
    if (ready) return true;
    if (attempt == kReadyTries) break;
    if (attempt == 0) say("WARNING: Unit not ready, still trying...\n");
    pause(1);
  }
  say("ERROR: Unit not ready, giving up.\n");
  return false;
}

bool Copy::readSource() {
  if (!waitReady(reader_, &source_)) return false;
  if (!source_.written || source_.sessions.empty()) {
    say("ERROR: Medium in source device is empty.\n");
    return false;
  }
  say("Reading toc data...\n\n");
  if (source_.hasFault("bad-toc") || isDVD(source_.medium)) {
    say("ERROR: Cannot read disk toc.\n");
    say("ERROR: Creation of source CD toc failed.\n");
    return false;
  }
  if (static_cast<size_t>(options_.session) > source_.sessions.size()) {
    say("ERROR: Session %d is not on the source disc (it has %zu).\n", options_.session,
        source_.sessions.size());
    say("ERROR: Creation of source CD toc failed.\n");
    return false;
  }
  const Session& session = source_.sessions[static_cast<size_t>(options_.session - 1)];
  first_ = session.start;
  if (source_.tracks.empty()) {
    // One data track a session.
    tracks_.push_back(CopyTrack{options_.session, Track{session.start, session.size, false}});
  } else {
    for (size_t i = 0; i < source_.tracks.size(); ++i) {
      const Track& track = source_.tracks[i];
      if (track.start >= session.start && track.start < session.start + session.size) {
        tracks_.push_back(CopyTrack{static_cast<int>(i + 1), track});
      }
    }
  }
  if (tracks_.empty()) {
    say("ERROR: No tracks on disk.\n");
    return false;
  }
  total_ = tracks_.back().source.start + tracks_.back().source.size - first_;

  say("Track   Mode    Flags  Start                Length\n");
  say("------------------------------------------------------------\n");
  for (const CopyTrack& track : tracks_) {
    long start = track.source.start - first_;
    say("%2d      %s   %x      %s(%6ld) %s(%6ld)\n", track.number,
        track.source.audio ? "AUDIO" : "DATA ", track.source.audio ? 0 : 4, msf(start).c_str(),
        start, msf(track.source.size).c_str(), track.source.size);
  }
  bool lastAudio = tracks_.back().source.audio;
  say("Leadout %s   %x      %s(%6ld)\n\n", lastAudio ? "AUDIO" : "DATA ", lastAudio ? 0 : 4,
      msf(total_).c_str(), total_);
  return true;
}

bool Copy::checkRecorder() {
  if (!waitReady(writer_, &target_)) return false;
  if (!writerInfo_.canWrite(target_.medium) || isDVD(target_.medium)) {
    say("ERROR: This drive cannot write %s media.\n", target_.medium.c_str());
    return false;
  }
  if (target_.written) {
    say(target_.closed || target_.next < 0
            ? "ERROR: Medium in recorder device is not empty and not appendable.\n"
            : "ERROR: Medium in recorder device is not empty; appending a copy is not "
              "available on this virtual drive.\n");
    return false;
  }
  long capacity = target_.hasFault("full") ? 0 : target_.capacity;
  if (total_ > capacity) {
    say("%s: Length of toc (%s, %ld blocks) exceeds capacity of CD-R (%s, %ld blocks).\n",
        options_.overburn ? "WARNING" : "ERROR", msf(total_).c_str(), total_, msf(capacity).c_str(),
        capacity);
    if (!options_.overburn) {
      say("ERROR: Please use option '--overburn' to start recording anyway.\n");
      return false;
    }
    say("WARNING: Ignored because of option '--overburn'.\n");
    say("WARNING: Some drives may fail to record this toc.\n");
  }
  return true;
}

int Copy::run() {
  say("%s\n", kBanner);
  if (options_.device.empty()) {
    say("ERROR: Please use option '--device {[proto:]bus,id,lun}|device', e.g. --device 0,6,0, "
        "--device ATA:0,0,0 or --device /dev/cdrom\n");
    return kFail;
  }
  writer_ = openDevice(options_.device, options_.driver);
  if (writer_ < 0) return kFail;
  std::optional<Target> source = parseDevice(options_.sourceDevice);
  if (options_.sourceDevice.empty() || (source && source->drive == writer_)) {
    if (options_.onTheFly)
      say("ERROR: Two different device are required for on-the-fly copying.\n");
    else
      say("ERROR: Copying a disc in one drive is not available on this virtual drive.\n");
    say("ERROR: Please use option '--source-device x,y,z'.\n");
    return kFail;
  }
  reader_ = openDevice(options_.sourceDevice, options_.sourceDriver);
  if (reader_ < 0) return kFail;
  writerInfo_ = store_.readInfo(writer_);
  readerInfo_ = store_.readInfo(reader_);
  if (!readSource() || !checkRecorder()) return kFail;
  return write();
}

int Copy::write() {
  int highest = std::max(1, writerInfo_.writeSpeedCD);
  int speed = options_.speed < 0 ? highest : options_.speed;
  if (speed > highest) {
    // The copy goes on at the recorder's highest speed.
    say("WARNING: Writing speed %d not supported by device.\n", speed);
    speed = highest;
  }
  int readSpeed = std::max(1, readerInfo_.readSpeedCD);
  if (options_.rspeed > 0) readSpeed = std::min(readSpeed, options_.rspeed);
  int buffers = options_.buffers;
  if (buffers < kMinBuffers) {
    say("WARNING: Adjusted number of FIFO buffers to %d.\n", kMinBuffers);
    buffers = kMinBuffers;
  }

  say("Starting %sCD copy %sat speed %d...\n", options_.onTheFly ? "on-the-fly " : "",
      options_.simulate ? "simulation " : "", speed);
  if (!options_.noPause) {
    say("Pausing 10 seconds - hit CTRL-C to abort.\n");
    pause(10);
  }
  say("Process can be aborted with QUIT signal (usually CTRL-\\).\n");
  say("Turning BURN-Proof %s\n", options_.burnProof ? "on" : "off");
  if (!options_.simulate) say("Executing power calibration...\n");

  // From here the recorder's disc is ours until the session is written.
  FileLock lock(store_.lockPath(writer_));
  DriveState checked = target_;
  target_ = store_.readState(writer_);
  if (target_.medium != checked.medium || target_.trayOpen || target_.written) {
    // Another run changed the disc since it was checked.
    say("ERROR: Medium in recorder device changed while the copy started.\n");
    return kFail;
  }

  // A disc of audio tracks only has an empty image, as every written disc has one.
  std::unique_ptr<NewFile> image;
  std::vector<std::unique_ptr<NewFile>> samples(tracks_.size());
  if (!options_.simulate) image = std::make_unique<NewFile>(store_.imagePath(writer_));
  int sourceImage = ::open(store_.imagePath(reader_).c_str(), O_RDONLY | O_CLOEXEC);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closeImage{sourceImage};

  // The megabytes of the copy, counted as the tracks hold them.
  long long totalBytes = 0;
  for (const CopyTrack& track : tracks_)
    totalBytes += track.source.size * (track.source.audio ? kAudioSectorSize : kSectorSize);
  const long long totalMB = totalBytes / kMB;

  // A media error strikes when that percent of the copy is written.
  long failAt = -1;
  if (auto it = target_.faults.find("media-error"); it != target_.faults.end()) {
    failAt = static_cast<long>(total_ * parseNumber<long>(it->second).value_or(0) / 100);
  }
  // An overburn runs off the disc at its end.
  const long capacity = target_.hasFault("full") ? 0 : target_.capacity;

  CopyFifo fifo(total_, buffers, readSpeed, speed);
  const double factor = paceFactor();
  const auto began = std::chrono::steady_clock::now();
  long long bytes = 0;
  long long shownMB = -1;
  bool hangChecked = false;
  std::vector<char> chunk(static_cast<size_t>(kChunkSectors * kAudioSectorSize));

  auto failWrite = [&]() {
    say("\n");
    say("ERROR: Write data failed.\n");
    say("ERROR: Writing failed.\n");
    say("ERROR: %sCD copying failed.\n", options_.onTheFly ? "On-the-fly " : "");
    return kFail;
  };

  for (size_t t = 0; t < tracks_.size(); ++t) {
    const Track& track = tracks_[t].source;
    const long long sectorBytes = track.audio ? kAudioSectorSize : kSectorSize;
    say("Writing track %02zu (mode %s/%s )...\n", t + 1, track.audio ? "AUDIO" : "MODE1",
        track.audio ? "AUDIO" : "MODE1");
    int samplesIn = -1;
    if (track.audio) {
      samplesIn =
          ::open(store_.audioPath(reader_, tracks_[t].number).c_str(), O_RDONLY | O_CLOEXEC);
      if (!options_.simulate) {
        samples[t] = std::make_unique<NewFile>(store_.audioPath(writer_, static_cast<int>(t + 1)));
        samples[t]->setSize(track.size * kAudioSectorSize);
      }
    }
    Closer closeSamples{samplesIn};
    for (long done = 0; done < track.size;) {
      long n = std::min(kChunkSectors, track.size - done);
      long at = track.start - first_ + done;  // on the recorder's disc
      if ((failAt >= 0 && fifo.written() + n > failAt) || at + n > capacity) return failWrite();
      size_t size = static_cast<size_t>(n * sectorBytes);
      if (track.audio) {
        readAt(samplesIn, done * kAudioSectorSize, chunk.data(), size);
        if (samples[t]) samples[t]->writeAt(done * kAudioSectorSize, chunk.data(), size);
      } else {
        readAt(sourceImage, (track.start + done) * kSectorSize, chunk.data(), size);
        if (image) image->writeAt(static_cast<long long>(at) * kSectorSize, chunk.data(), size);
      }
      const int fill = fifo.take(n);
      done += n;
      bytes += static_cast<long long>(size);
      if (factor > 0) {
        std::this_thread::sleep_until(
            began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(fifo.clock() / factor)));
      }
      long long mb = bytes / kMB;
      if (mb != shownMB) {
        shownMB = mb;
        // The first figure is the copier's own buffer, the second the recorder's, which
        // stays full as long as the copier has data for it.
        say("Wrote %lld of %lld MB (Buffers %3d%% %3d%%).\r", mb, totalMB, fill,
            fill > 0 ? 100 : 0);
        if (!hangChecked) {
          hangChecked = true;
          hangIfFaulted(target_);
        }
      }
    }
  }
  say("\n");
  say("Wrote %ld blocks. Buffer fill min %d%%/max %d%%.\n", fifo.written(), fifo.minFill(),
      fifo.maxFill());
  say("Flushing cache...\n");
  // The lead-out and the TOC of a closed disc.
  pause(10);

  if (!options_.simulate) recordDisc(*image, samples);
  if (options_.eject) {
    target_.trayOpen = true;
    target_.openedAt = nowMillis();
  }
  if (!options_.simulate || options_.eject) store_.writeState(writer_, target_);
  say("%sCD copying finished successfully.\n", options_.onTheFly ? "On-the-fly " : "");
  return 0;
}

void Copy::recordDisc(NewFile& image, std::vector<std::unique_ptr<NewFile>>& samples) {
  // The image ends with the last data sector the disc holds.
  long end = 0;
  for (const CopyTrack& track : tracks_) {
    if (!track.source.audio) end = track.source.start - first_ + track.source.size;
  }
  image.setSize(static_cast<long long>(end) * kSectorSize);
  image.commit();
  for (auto& file : samples) {
    if (file) file->commit();
  }
  // A disc of one data track lists no tracks, as the recorder's own writes leave it.
  bool listed = tracks_.size() > 1;
  for (const CopyTrack& track : tracks_) listed = listed || track.source.audio;
  target_.tracks.clear();
  if (listed) {
    for (const CopyTrack& track : tracks_) {
      target_.tracks.push_back(
          Track{track.source.start - first_, track.source.size, track.source.audio});
    }
  }
  target_.sessions = {Session{0, total_}};
  target_.written = true;
  target_.closed = !options_.multi;
  long next = total_ + kFirstSessionGap;
  target_.next = options_.multi && next < target_.capacity ? next : -1;
}

}  // namespace

int cdrdaoMain(const Args& args) {
  Options options = parseOptions(args);
  try {
    if (options.command.empty()) {
      say("%s\n", kBanner);
      usage();
      return kFail;
    }
    if (commands().count(options.command) == 0) {
      say("ERROR: Illegal command: %s\n", options.command.c_str());
      say("%s\n", kBanner);
      usage();
      return kFail;
    }
    if (!options.badOption.empty()) {
      say("ERROR: Illegal option: %s\n", options.badOption.c_str());
      say("%s\n", kBanner);
      usage();
      return kFail;
    }
    if (!options.noValue.empty()) {
      say("ERROR: Missing argument after: %s\n", options.noValue.c_str());
      return kFail;
    }
    if (!options.badValue.empty()) {
      say("ERROR: Illegal value for option %s\n", options.badValue.c_str());
      return kFail;
    }
    if (options.command != "copy") {
      say("%s\n", kBanner);
      say("ERROR: %s is not available on this virtual drive yet.\n", options.command.c_str());
      return kFail;
    }
    return Copy(DriveStore::fromEnvironment(), options).run();
  } catch (const Error& e) {
    say("ERROR: %s\n", e.what());
    return kFail;
  }
}

}  // namespace diduvuvir::vdrive
