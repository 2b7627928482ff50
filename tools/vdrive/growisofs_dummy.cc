// growisofs-dummy: the DVD writing tool on the virtual drives.
//
//   growisofs-dummy -Z /dev/srN [options] <mkisofs options>    a first session
//   growisofs-dummy -M /dev/srN [options] <mkisofs options>    a further session
//   growisofs-dummy -Z /dev/srN=IMAGE                          an image as it is
//   growisofs-dummy -Z /dev/srN=/dev/zero                      zeros up to the end
//
// As the real tool (Debian's), it runs the image maker named by the variable GENISOIMAGE
// (else "genisoimage" on PATH; MKISOFS means nothing to it) with every option it does not know
// itself, in its own working directory, and writes the image's bytes to the disc at the drive's
// pace; the image maker's messages (its percentages, "extents written") go to our standard error as
// they come. A further session is made the way the real tool makes it: the image maker gets
// "-C last,next" and reads the disc's previous session from "-M /dev/fd/3". On a disc
// overwritten in place (DVD+RW, a formatted DVD-RW) the new session goes after the old
// data and its volume descriptors are copied to the disc's start, so the disc shows one
// file tree that grew; on DVD+R, DVD-R and a sequential DVD-RW sessions follow one
// another, each appendable unless -dvd-compat (implied by -dvd-video) closes the disc.
// A BD-RE is overwritten in place as a DVD+RW, formatted by its first write (the
// "pre-formatting blank BD-RE" line); a BD-R takes sessions as a DVD+R, with no format
// before them. A BD's speeds are counted in BD units (4390 KB a second at 1x).
//
// Options of our own: -dry-run (the whole run, but the disc keeps what it had),
// -overburn (no refusal of an image larger than the free space; the disc still ends
// where it ends), -speed=N, -dvd-compat, -dvd-video (also handed to the image maker),
// -use-the-force-luke[=notray,tty,...] ("notray": the tray is not reloaded at the end;
// "tty" or the plain form: no five seconds to think it over before a used disc is
// overwritten).
//
// Every message is one the real tool prints, on the stream it prints it on (see
// tests/transcripts/growisofs): on standard output the "Executing" line, the byte
// counters ("%11lld/%lld (%4.1f%%) @%.1fx, remaining ...") and the "builtin_dd:" total;
// on standard error the write speed, the closing lines ("flushing cache", "writing
// lead-out", "closing track", "closing session" or "closing disc", "reloading tray") and
// the failures (":-( ..." before the write, ":-[ WRITE@LBA=...h failed with SK=...]: ..."
// during it). Exit codes as the real tool's: 0; errno for a failure during the write,
// with 128 added for one before it; 1 when the image maker failed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "dvd_drive.h"
#include "personalities.h"

extern char** environ;

namespace diduvuvir::vdrive {

namespace {

using dvd::kFatalStart;

// The image maker failed, or the drive's state could not be read or written.
constexpr int kFailed = 1;
constexpr long long kMB = 1024 * 1024;
constexpr size_t kChunk = 1 << 20;

// The image maker's options that take the next word as their value: a value such as a
// volume ID "-dry-run" must reach it as a value, not become an option of ours.
const std::set<std::string>& mkisofsValueOptions() {
  static const std::set<std::string> options = {"-A",
                                                "-abstract",
                                                "-appid",
                                                "-b",
                                                "-biblio",
                                                "-B",
                                                "-c",
                                                "-copyright",
                                                "-eltorito-boot",
                                                "-eltorito-catalog",
                                                "-G",
                                                "-generic-boot",
                                                "-hide",
                                                "-hide-joliet",
                                                "-hide-list",
                                                "-hide-joliet-list",
                                                "-hidden",
                                                "-hidden-list",
                                                "-input-charset",
                                                "-output-charset",
                                                "-jcharset",
                                                "-m",
                                                "-exclude",
                                                "-exclude-list",
                                                "-x",
                                                "-p",
                                                "-preparer",
                                                "-P",
                                                "-publisher",
                                                "-path-list",
                                                "-sort",
                                                "-sysid",
                                                "-V",
                                                "-volid",
                                                "-volset",
                                                "-volset-size",
                                                "-volset-seqno",
                                                "-log-file",
                                                "-root",
                                                "-old-root",
                                                "-boot-load-seg",
                                                "-boot-load-size",
                                                "-hfs-volid",
                                                "-map",
                                                "-magic",
                                                "-hfs-creator",
                                                "-hfs-type",
                                                "-hide-hfs",
                                                "-hide-hfs-list",
                                                "-dir-mode",
                                                "-file-mode",
                                                "-new-dir-mode",
                                                "-gid",
                                                "-uid",
                                                "-iso-level",
                                                "-md5-list"};
  return options;
}

struct Options {
  char mode = 0;       // 'Z' or 'M'
  std::string device;  // the drive
  // After "=": an image to write as it is, or /dev/zero; empty: the image maker's output.
  std::string source;
  bool hasSource = false;
  bool dryRun = false;
  bool overburn = false;
  bool dvdCompat = false;
  bool version = false;
  bool help = false;
  int speed = 0;
  bool force = false;  // some form of -use-the-force-luke
  std::set<std::string> forceWords;
  std::vector<std::string> mkisofs;  // handed to the image maker
  std::string bad;                   // the refusal of the first option we refuse
};

void refuse(Options& options, const std::string& why) {
  if (options.bad.empty()) options.bad = why;
}

void setTarget(Options& options, char mode, const std::string& value) {
  // A later -Z or -M takes the place of an earlier one.
  options.mode = mode;
  const size_t equals = value.find('=');
  options.device = value.substr(0, equals);
  if (equals != std::string::npos) {
    options.hasSource = true;
    options.source = value.substr(equals + 1);
  }
}

Options parseOptions(const Args& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-Z" || arg == "-M") {
      if (i + 1 >= args.size()) {
        refuse(options, arg + " needs a device");
        break;
      }
      setTarget(options, arg[1], args[++i]);
    } else if ((arg.rfind("-Z", 0) == 0 || arg.rfind("-M", 0) == 0) && arg.size() > 2 &&
               arg[2] == '/') {
      setTarget(options, arg[1], arg.substr(2));
    } else if (arg == "-version" || arg == "--version") {
      options.version = true;
    } else if (arg == "-dry-run") {
      options.dryRun = true;
    } else if (arg == "-overburn") {
      options.overburn = true;
    } else if (arg == "-dvd-compat") {
      options.dvdCompat = true;
    } else if (arg == "-dvd-video") {
      // The image maker lays the disc out for players, and players want a closed disc.
      options.dvdCompat = true;
      options.mkisofs.push_back(arg);
    } else if (arg.rfind("-speed=", 0) == 0) {
      const double factor = std::strtod(arg.c_str() + 7, nullptr);
      if (!(factor >= 1) || factor > 1000) {
        char why[64];
        std::snprintf(why, sizeof why, "-speed=%.1f: insane speed factor.", factor);
        refuse(options, why);
      } else {
        options.speed = static_cast<int>(factor);
      }
    } else if (arg == "-use-the-force-luke" || arg.rfind("-use-the-force-luke=", 0) == 0) {
      options.force = true;
      const std::string list = arg.size() > 19 ? arg.substr(20) : "";
      for (size_t begin = 0; begin < list.size();) {
        const size_t comma = std::min(list.find(',', begin), list.size());
        options.forceWords.insert(list.substr(begin, comma - begin));
        begin = comma + 1;
      }
    } else if (arg == "-help") {
      options.help = true;
    } else if (arg == "-o" || arg == "-output") {
      refuse(options, dvd::programName() + ": -o[utput] option is not permitted.");
    } else if (mkisofsValueOptions().count(arg) != 0 && i + 1 < args.size()) {
      options.mkisofs.push_back(arg);
      options.mkisofs.push_back(args[++i]);
    } else {
      options.mkisofs.push_back(arg);
    }
  }
  return options;
}

std::string mkisofsProgram() {
  const char* named = std::getenv("GENISOIMAGE");
  return named != nullptr && *named != '\0' ? named : "genisoimage";
}

std::string join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The image maker's output as a stream, or an image file, or endless zeros.
class Source {
 public:
  // Starts the image maker with `args` (program first); fd 3 reads `previous` when it
  // is not empty. Returns false after the message when it cannot be started.
  bool startMkisofs(const std::vector<std::string>& args, const std::string& previous) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    if (!previous.empty())
      posix_spawn_file_actions_addopen(&actions, 3, previous.c_str(), O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
      ::close(pipeFds[0]);
      std::fprintf(stderr, ":-( unable to execute %s: %s\n", args[0].c_str(), std::strerror(rc));
      errno = rc;
      return false;
    }
    fd_ = pipeFds[0];
    return true;
  }
  // Opens an image file; false after the message when it cannot be read.
  bool openImage(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) {
      const int error = errno;
      std::fprintf(stderr, ":-( unable to open64(\"%s\",O_RDONLY): %s\n", path.c_str(),
                   std::strerror(error));
      errno = error;
      return false;
    }
    size_ = static_cast<long long>(info.st_size);
    return true;
  }
  void zeros() { zeros_ = true; }

  ~Source() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool endless() const { return zeros_; }
  // Bytes an image holds; -1 for a stream.
  long long size() const { return size_; }

  // Up to `size` bytes; 0 at the end, -1 on a read error.
  ssize_t read(char* data, size_t size) {
    if (zeros_) {
      std::memset(data, 0, size);
      return static_cast<ssize_t>(size);
    }
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  // The image maker's exit status once its output has ended: 0, its code, or 128 + the
  // signal that ended it. 0 for a source that is no image maker.
  int finish() {
    if (pid_ <= 0) return 0;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  long long size_ = -1;
  bool zeros_ = false;
};

// One run on one drive.
class Recording {
 public:
  Recording(DriveStore store, const Options& options, int drive)
      : store_(std::move(store)), options_(options), drive_(drive), info_(store_.readInfo(drive)) {}

  int run();

 private:
  const char* dev() const { return options_.device.c_str(); }
  // Checks the disc for the write and settles where it starts; the exit code of a
  // refusal (after its message), or 0.
  int plan();
  int writeSpeed() const;
  // A BD counts its speeds in units of its own: KB a second at 1x as printed, and the
  // bytes a second the drive's pace and the counters' rate go by.
  bool bd() const { return isBD(state_.medium); }
  int speedUnit() const { return bd() ? dvd::kGrowisofsBDUnit : 1352; }
  double bytesAt1x() const {
    return bd() ? dvd::kGrowisofsBDUnit * 1024.0 : dvd::kBytesPerSecondAt1x;
  }
  // The bytes of the session from `source` to `sink` (null: nothing is kept) at the
  // drive's pace; the exit code of a failure after its message, or 0.
  int transfer(Source& source, dvd::MediumWriter* sink, long long* bytes);
  // One progress line of a write whose size is known.
  void byteCounter(long long done, long long total) const;
  // Puts the written session on the disc.
  void commit(dvd::MediumWriter* sink, long long bytes);

  DriveStore store_;
  const Options& options_;
  const int drive_;
  const DriveInfo info_;
  DriveState state_;
  bool inPlace_ = false;  // overwritten in place rather than recorded session by session
  long start_ = 0;        // sector where the session starts
  long last_ = 0;         // start of the disc's last session, for "-C"
  std::chrono::steady_clock::time_point began_;  // when the first byte went to the drive
};

int Recording::writeSpeed() const {
  const int top = bd() ? info_.writeSpeedBD : info_.writeSpeedDVD;
  int highest = top > 0 ? top : 1;
  if (options_.speed > 0 && options_.speed < highest) return options_.speed;
  return highest;
}

int Recording::plan() {
  // Without a disc the drive's current profile is 0.
  const bool noMedium = !state_.hasMedium() || state_.hasFault("no-medium");
  if (noMedium || !isDVDOrBD(state_.medium) || isPressed(state_.medium) ||
      !info_.canWrite(state_.medium)) {
    std::string profile = noMedium ? "0" : dvd::profileText(state_);
    std::fprintf(stderr, ":-( %s: media is not recognized as recordable DVD: %s\n", dev(),
                 profile.substr(0, profile.find('h')).c_str());
    return kFatalStart | EMEDIUMTYPE;
  }
  inPlace_ = dvd::overwritable(state_);
  const bool hasFiles = state_.written && !state_.sessions.empty();
  if (options_.mode == 'Z') {
    if (hasFiles && !state_.erasable) {
      std::fprintf(stderr, ":-( media is not appendable\n");
      return kFatalStart | EMEDIUMTYPE;
    }
    start_ = 0;
    return 0;
  }
  if (!hasFiles) {
    // The real tool reads the previous session's volume descriptor, and a blank disc has
    // none to read.
    std::fprintf(stderr,
                 ":-( unable to pread64(2) primary volume descriptor: %s\n"
                 "    you most likely want to use -Z option.\n",
                 std::strerror(EIO));
    return kFatalStart | EINVAL;
  }
  if (inPlace_) {
    // The file tree grows in place: the previous one is what the disc's start shows.
    last_ = 16;
    start_ = dvd::alignSession(state_.used());
  } else {
    if (state_.closed || state_.next < 0) {
      std::fprintf(stderr, ":-( media is not appendable\n");
      return kFatalStart | EMEDIUMTYPE;
    }
    last_ = state_.sessions.back().start;
    start_ = state_.next;
  }
  if (state_.hasFault("full") || start_ >= state_.capacity) {
    std::fprintf(stderr, ":-( media is not appendable\n");
    return kFatalStart | EMEDIUMTYPE;
  }
  return 0;
}

void Recording::byteCounter(long long done, long long total) const {
  const double percent = total > 0 ? 100.0 * static_cast<double>(done) / total : 0;
  // The drive's own clock: virtual time, which without any pause (VDRIVE_SPEED 0) runs
  // at the nominal speed.
  const double factor = dvd::paceFactor();
  const double seconds =
      factor == 0
          ? static_cast<double>(done) / (writeSpeed() * bytesAt1x())
          : std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count() *
                factor;
  const double rate = seconds > 0 ? done / seconds / bytesAt1x() : 0;
  if (done == 0 || rate <= 0) {
    std::printf("%11lld/%lld (%4.1f%%) @0x, remaining ??:?? RBU %5.1f%% UBU %5.1f%%\n", done, total,
                percent, 100.0, 0.0);
    return;
  }
  const long left = static_cast<long>(static_cast<double>(total - done) / (rate * bytesAt1x()));
  std::printf("%11lld/%lld (%4.1f%%) @%.1fx, remaining %d:%02d RBU %5.1f%% UBU %5.1f%%\n", done,
              total, percent, rate, static_cast<int>(left / 60), static_cast<int>(left % 60), 100.0,
              99.8);
}

int Recording::transfer(Source& source, dvd::MediumWriter* sink, long long* bytes) {
  const long long room = (state_.hasFault("full") ? 0 : state_.capacity - start_) * kSectorSize;
  // An image's size is known before it is written; a stream's from the size its volume
  // descriptor announces, once it has come by.
  long long total = source.endless() ? room : source.size();
  long long failAt = -1;
  const auto fault = state_.faults.find("media-error");
  const long long failPercent =
      fault == state_.faults.end() ? -1 : parseNumber<long long>(fault->second).value_or(0);
  auto setFailPoint = [&](long long size) {
    if (failPercent >= 0 && size >= 0) failAt = size * failPercent / 100;
  };
  setFailPoint(total);

  const double factor = dvd::paceFactor();
  const double bytesPerSecond = writeSpeed() * bytesAt1x();
  began_ = std::chrono::steady_clock::now();
  const bool counters = total >= 0;
  const long long step = std::max<long long>(kMB, total / 50);
  long long nextCounter = 0;
  std::vector<char> chunk(kChunk);
  long long done = 0;
  bool first = true;
  for (;;) {
    size_t want = kChunk;
    if (source.endless()) want = static_cast<size_t>(std::min<long long>(kChunk, room - done + 1));
    const ssize_t n = want == 0 ? 0 : source.read(chunk.data(), want);
    if (n < 0) {
      std::fprintf(stderr, ":-( read failed: %s\n", std::strerror(errno));
      return EIO;
    }
    if (n == 0) break;
    if (total < 0 && done == 0 && n >= 17 * kSectorSize) {
      // The volume's size in sectors, both byte orders; the little-endian copy at 80.
      const unsigned char* pvd =
          reinterpret_cast<const unsigned char*>(chunk.data()) + 16 * kSectorSize;
      if (pvd[0] == 1 && std::memcmp(pvd + 1, "CD001", 5) == 0) {
        long long end =
            pvd[80] | pvd[81] << 8 | pvd[82] << 16 | static_cast<long long>(pvd[83]) << 24;
        // After "-C" the volume's extents count from the disc's start.
        setFailPoint((end > start_ ? end - start_ : end) * kSectorSize);
      }
    }
    if (failAt >= 0 && done + n > failAt) {
      std::fprintf(stderr, ":-[ WRITE@LBA=%llxh failed with SK=3h/ASC=0Ch/ACQ=00h]: %s\n",
                   static_cast<unsigned long long>(start_ + failAt / kSectorSize),
                   std::strerror(EIO));
      return EIO;
    }
    if (done + n > room) {
      // The drive takes no sector past the end of the disc, overburn or not.
      if (counters) byteCounter(room, total);
      std::fprintf(stderr, ":-[ WRITE@LBA=%llxh failed with SK=5h/ASC=21h/ACQ=00h]: %s\n",
                   static_cast<unsigned long long>(start_ + room / kSectorSize),
                   std::strerror(ENOSPC));
      *bytes = room;
      return ENOSPC;
    }
    if (sink != nullptr && !source.endless()) sink->write(chunk.data(), static_cast<size_t>(n));
    done += n;
    if (factor > 0) {
      const std::chrono::duration<double> due(static_cast<double>(done) /
                                              (bytesPerSecond * factor));
      std::this_thread::sleep_until(
          began_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due));
    }
    if (counters && (done >= nextCounter || done == total)) {
      byteCounter(done, total);
      nextCounter = done + step;
    }
    if (first) {
      first = false;
      dvd::hangIfFaulted(state_);
    }
  }
  *bytes = done;
  return 0;
}

void Recording::commit(dvd::MediumWriter* sink, long long bytes) {
  const long sectors = static_cast<long>((bytes + kSectorSize - 1) / kSectorSize);
  if (inPlace_) {
    if (options_.mode == 'M') sink->copyDescriptors(start_);
    state_.sessions = {Session{0, start_ + sectors}};
    state_.formatted = true;
    state_.closed = false;
    state_.next = dvd::alignSession(start_ + sectors);
  } else {
    if (options_.mode == 'Z') state_.sessions.clear();
    state_.sessions.push_back(Session{start_, sectors});
    state_.closed = options_.dvdCompat;
    state_.next = state_.closed ? -1 : dvd::alignSession(start_ + sectors);
  }
  if (state_.next >= state_.capacity) state_.next = -1;
  state_.written = true;
  state_.tracks.clear();
  sink->commit();
}

int Recording::run() {
  // An image is opened before the drive is looked at, as the real tool does.
  Source source;
  std::string command;
  if (options_.hasSource && options_.source == "/dev/zero") {
    source.zeros();
    command = "builtin_dd if=/dev/zero of=" + options_.device;
  } else if (options_.hasSource) {
    if (!source.openImage(options_.source)) return kFatalStart | errno;
    command = "builtin_dd if=" + options_.source + " of=" + options_.device;
  }
  state_ = dvd::readyDrive(store_, drive_);
  if (int refused = plan(); refused != 0) return refused;

  if (!options_.hasSource) {
    std::vector<std::string> args = {mkisofsProgram()};
    if (options_.mode == 'M') {
      args.insert(args.end(),
                  {"-C", std::to_string(last_) + "," + std::to_string(start_), "-M", "/dev/fd/3"});
    }
    args.insert(args.end(), options_.mkisofs.begin(), options_.mkisofs.end());
    command = join(args) + " | builtin_dd of=" + options_.device;
    command += " obs=32k seek=" + std::to_string(start_ / 16);
    if (options_.mode == 'Z' && state_.written && !options_.forceWords.count("tty") &&
        !(options_.force && options_.forceWords.empty())) {
      // A used disc is about to be overwritten: a user at a terminal gets a moment to stop
      // it; without one nobody could, and the real tool refuses.
      if (::isatty(0) == 0) {
        std::fprintf(stderr, "FATAL: %s already carries isofs!\n", dev());
        return kFatalStart | EBUSY;
      }
      std::fprintf(stderr, "WARNING: %s already carries isofs!\n", dev());
      std::printf("About to execute '%s'\n", command.c_str());
      std::fflush(stdout);
      dvd::pause(5);
    } else {
      std::printf("Executing '%s'\n", command.c_str());
    }
    std::fprintf(stderr, "%s: \"Current Write Speed\" is %.1fx%dKBps.\n", dev(),
                 static_cast<double>(writeSpeed()), speedUnit());
    if (!source.startMkisofs(args, options_.mode == 'M' ? store_.imagePath(drive_) : "")) {
      return kFatalStart | errno;
    }
  }
  if (options_.hasSource) {
    command += " obs=32k seek=" + std::to_string(start_ / 16);
    const long long free = (state_.hasFault("full") ? 0 : state_.capacity - start_);
    const long long wanted = (source.size() + kSectorSize - 1) / kSectorSize;
    if (!source.endless() && wanted > free) {
      std::fprintf(stderr, ":-( %s: %lld blocks are free, %lld to be written!\n", dev(), free,
                   wanted);
      if (!options_.overburn) return kFatalStart | ENOSPC;
      std::fprintf(stderr, ":-! ignoring...\n");
    }
    std::printf("Executing '%s'\n", command.c_str());
    std::fprintf(stderr, "%s: \"Current Write Speed\" is %.1fx%dKBps.\n", dev(),
                 static_cast<double>(writeSpeed()), speedUnit());
  }
  const bool preformat = state_.medium == "DVD+RW" && !state_.formatted && !state_.written;
  if (preformat) std::fprintf(stderr, "%s: pre-formatting blank DVD+RW...\n", dev());
  // A blank BD-RE is formatted before its first write; a BD-R is recorded as it comes.
  if (state_.medium == "BD-RE" && !state_.formatted && !state_.written) {
    std::fprintf(stderr, "%s: pre-formatting blank BD-RE for %.1fGB...\n", dev(),
                 static_cast<double>(state_.capacity) * kSectorSize / 1e9);
  }

  std::optional<dvd::MediumWriter> sink;
  if (!options_.dryRun && !source.endless()) sink.emplace(store_.imagePath(drive_), start_);
  long long bytes = 0;
  const int failure = transfer(source, sink ? &*sink : nullptr, &bytes);
  const bool zerosToTheEnd = source.endless() && failure == ENOSPC;
  // The image maker, blocked on output nobody reads any more, is ended with the source.
  if (failure != 0 && !zerosToTheEnd) return failure;
  if (const int mkisofs = source.finish(); mkisofs != 0) {
    std::fprintf(stderr, ":-( %s has failed: %d\n", mkisofsProgram().c_str(), mkisofs);
    return kFailed;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count() *
      dvd::paceFactor();
  const double average = seconds > 0 ? bytes / seconds / bytesAt1x() : 0;
  std::printf("builtin_dd: %lld*2KB out @ average %.1fx%dKBps\n",
              (bytes + kSectorSize - 1) / kSectorSize,
              average > 0 ? average : static_cast<double>(writeSpeed()), speedUnit());
  if (zerosToTheEnd) {
    // Zeros up to the end: what a blank disc reads as. A rewritable disc is as good as
    // new; a write-once one is full.
    if (!options_.dryRun) {
      FileLock lock(store_.lockPath(drive_));
      DriveState now = store_.readState(drive_);
      if (now.erasable) {
        // A formatted disc stays formatted: only its bytes are gone.
        const bool formatted = dvd::overwritable(now) && (now.formatted || now.written);
        now.loadBlank(now.medium);
        now.formatted = formatted;
        ::unlink(store_.imagePath(drive_).c_str());
      } else {
        now.written = true;
        now.closed = true;
        now.next = -1;
        now.sessions = {Session{0, now.capacity}};
        if (::truncate(store_.imagePath(drive_).c_str(),
                       static_cast<off_t>(now.capacity) * kSectorSize) != 0) {
          dvd::MediumWriter empty(store_.imagePath(drive_), now.capacity);
          empty.commit();
        }
      }
      store_.writeState(drive_, now);
    }
    return failure;
  }

  std::fprintf(stderr, "%s: flushing cache\n", dev());
  const double closing = state_.sessions.empty() || options_.mode == 'Z' ? 20 : 10;
  if (inPlace_) {
    if (preformat) std::fprintf(stderr, "%s: stopping de-icing\n", dev());
    std::fprintf(stderr, "%s: writing lead-out\n", dev());
  } else {
    std::fprintf(stderr, "%s: closing track\n", dev());
    std::fprintf(stderr, "%s: %s\n", dev(),
                 options_.dvdCompat ? "closing disc" : "closing session");
  }
  dvd::pause(closing);

  if (!options_.dryRun) {
    FileLock lock(store_.lockPath(drive_));
    const DriveState checked = state_;
    state_ = store_.readState(drive_);
    if (state_.medium != checked.medium || state_.trayOpen || state_.written != checked.written ||
        state_.next != checked.next) {
      // Another run changed the disc meanwhile; this session has no place on it.
      std::fprintf(stderr,
                   ":-[ SYNCHRONOUS FLUSH CACHE failed with SK=6h/NOT READY TO READY CHANGE, "
                   "MEDIUM MAY HAVE CHANGED]: %s\n",
                   std::strerror(EIO));
      return EIO;
    }
    commit(&*sink, bytes);
    store_.writeState(drive_, state_);
  }
  if (!options_.forceWords.count("notray")) {
    // The drive reads the new table of contents after the tray was out and in again.
    std::fprintf(stderr, "%s: reloading tray\n", dev());
    FileLock lock(store_.lockPath(drive_));
    DriveState now = store_.readState(drive_);
    const double factor = dvd::paceFactor();
    now.readyAt = nowMillis() + (factor == 0 ? 0 : static_cast<long long>(2500 / factor));
    store_.writeState(drive_, now);
  }
  return 0;
}

}  // namespace

int growisofsMain(const Args& args) {
  const Options options = parseOptions(args);
  if (options.version) {
    // Two lines as the real tool prints them: its own version, then the image maker it
    // drives.
    std::printf("* growisofs by <vdrive@localhost>, version 7.1,\n");
    std::printf("  front-ending to %s: growisofs-dummy virtual drive\n", mkisofsProgram().c_str());
    return 0;
  }
  const std::string program = dvd::programName();
  if (options.help) {
    std::printf("* growisofs by <vdrive@localhost>, version 7.1,\n");
    std::printf(
        "- usage: %s [-dvd-compat] [-overburn] [-speed=1] \\\n"
        "         -[ZM] /dev/dvd <genisoimage options>\n"
        "  for <genisoimage options> see 'genisoimage -help'\n",
        program.c_str());
    return kFatalStart | EINVAL;
  }
  if (!options.bad.empty()) {
    std::fprintf(stderr, "%s\n", options.bad.c_str());
    return kFatalStart | EINVAL;
  }
  if (options.mode == 0 || options.device.empty()) {
    std::fprintf(stderr,
                 "%s: previous \"session\" device is not specified, do use -M or -Z option\n",
                 program.c_str());
    return kFatalStart | EINVAL;
  }
  if (options.hasSource && !options.mkisofs.empty()) {
    std::fprintf(stderr, "%s: no genisoimage options are permitted with =, aborting...\n",
                 program.c_str());
    return kFatalStart | EINVAL;
  }
  if (!options.hasSource && options.mkisofs.empty()) {
    std::fprintf(stderr, "%s: no genisoimage options specified, aborting...\n", program.c_str());
    return kFatalStart | EINVAL;
  }
  try {
    DriveStore store = DriveStore::fromEnvironment();
    const int drive = dvd::openDrive(store, options.device);
    if (drive < 0) {
      const int error = errno;
      if (options.hasSource) {
        // The real tool stats "device=image" as one name first, and says so.
        std::fprintf(stderr, ":-( \"%s=%s\": unexpected errno:%s\n", options.device.c_str(),
                     options.source.c_str(), std::strerror(error));
      } else {
        std::fprintf(stderr, ":-( unable to open64(\"%s\",O_RDONLY): %s\n", options.device.c_str(),
                     std::strerror(error));
      }
      return kFatalStart | error;
    }
    return Recording(std::move(store), options, drive).run();
  } catch (const Error& e) {
    std::fprintf(stderr, ":-( %s\n", e.what());
    return kFailed;
  }
}

}  // namespace diduvuvir::vdrive
