// cdrecord-dummy: the CD writing tool's command line on the virtual drives.
//
// Every line a caller may parse is laid out as the real tool prints it: the bus scan, the
// inquiry and capability lines, the SCSI trace that "-V" adds (the sense data of TEST
// UNIT READY tells a ready drive from an empty one, an open tray and a drive becoming
// ready), the TOC, the multisession numbers and the ATIP, and for a write or a blanking run
// the size and capacity lines, the start line, the grace time, the per-track progress
// (updated in place with carriage returns) and the fixation lines. Written data passes a
// 4 MiB FIFO, filled from the input by a reader thread and drained by the drive at its
// speed times VDRIVE_SPEED, and lands in N/medium.img at its sector address; an input too
// slow for the drive underruns it as it would a real one. Status and error lines go to
// standard error and the rest to standard output, as with the real tool; callers that merge
// the two see them in order because both are line buffered.
//
// A disc is copied as the real tool copies it, with "-isosize" before a reader's raw device
// (/dev/scdN or /dev/srN names virtual drive N): the track is as long as the ISO 9660
// volume on the reader's disc says.
//
// Exit codes follow the real tool: 0 on success, 255 when the device cannot be opened,
// holds no usable disc or a command fails, and for a bad option.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "device_address.h"
#include "drive_store.h"
#include "drive_time.h"
#include "fifo.h"
#include "personalities.h"

namespace diduvuvir::vdrive {

namespace {

constexpr int kFail = 255;
constexpr const char* kBanner = "Cdrecord-dummy 2.01 (x86_64-pc-linux-gnu) virtual CD/DVD drive";

void out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

void err(const char* format, ...) __attribute__((format(printf, 1, 2)));
void err(const char* format, ...) {
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// The command line, as far as this tool understands it.
struct Options {
  std::string dev;
  int verbose = 0;      // -v: more progress text
  int scsiVerbose = 0;  // -V: trace every SCSI command
  bool scanbus = false;
  bool prcap = false;
  bool inq = false;
  bool version = false;
  bool help = false;
  bool toc = false;
  bool msinfo = false;
  bool atip = false;
  bool eject = false;
  bool load = false;
  bool checkdrive = false;
  std::string unsupported;  // the first recording request, which this tool cannot do yet
  std::string badOption;
  std::string badValue;  // a size or number option whose value does not parse

  // Writing: the tracks in command line order, each with the options given before it.
  struct Track {
    std::string file;        // "-" for standard input
    long long size = -1;     // bytes announced with tsize=, -1 when not given
    long long padBytes = 0;  // zero bytes added after the data
    bool audio = false;
    // -isosize: the size is the ISO 9660 volume's in the file (or the disc a reader's
    // device names), so a disc can be copied from a reader without knowing its size.
    bool isosize = false;
  };
  std::vector<Track> tracks;
  std::string blank;  // blanking type, empty when not blanking
  bool dummy = false;
  bool multi = false;
  bool waiti = false;
  bool overburn = false;
  bool sao = false;
  bool burnfree = false;
  int speed = -1;     // -1: the drive's highest
  int gracetime = 9;  // seconds
};

// Options of the real tool that change nothing on a virtual query.
const std::set<std::string>& harmlessFlags() {
  static const std::set<std::string> flags = {
      "-s",     "-silent",  "-d",      "-dummy",    "-multi",   "-data",       "-pad",
      "-nopad", "-waiti",   "-immed",  "-force",    "-tao",     "-dao",        "-sao",
      "-raw",   "-raw96r",  "-raw96p", "-raw16",    "-clone",   "-audio",      "-mode2",
      "-xa",    "-xa1",     "-xa2",    "-xamix",    "-cdi",     "-preemp",     "-nopreemp",
      "-copy",  "-nocopy",  "-scms",   "-overburn", "-ignsize", "-shorttrack", "-noshorttrack",
      "-swab",  "-useinfo", "-text",   "-nofix",    "-reset",   "-abort"};
  return flags;
}

// "name=value" options of the real tool whose value does not matter here.
const std::set<std::string>& harmlessValues() {
  static const std::set<std::string> names = {
      "gracetime", "speed",      "timeout", "debug", "kdebug", "kd",
      "driver",    "driveropts", "fs",      "ts",    "tsize",  "padsize",
      "pregap",    "defpregap",  "mcn",     "isrc",  "index",  "textfile",
      "cuefile",   "formattype", "msifile", "minbuf"};
  return names;
}

bool allOf(const std::string& text, size_t from, char c) {
  if (text.size() <= from) return false;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] != c) return false;
  }
  return true;
}

// A size as the real tool takes it: bytes, or with a suffix s (sectors), k or m.
std::optional<long long> parseSize(std::string text) {
  long long unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
      case 'S':
        unit = kSectorSize;
        break;
      case 'k':
      case 'K':
        unit = 1024;
        break;
      case 'm':
      case 'M':
        unit = 1024 * 1024;
        break;
      default:
        break;
    }
    if (unit != 1) text.pop_back();
  }
  std::optional<long long> number = parseNumber<long long>(text);
  if (!number || *number < 0) return std::nullopt;
  return *number * unit;
}

// Whether the comma list of driver options turns buffer-underrun protection on, starting
// from `current`; the last word about it counts.
bool burnFreeOption(const std::string& list, bool current) {
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t comma = std::min(list.find(',', begin), list.size());
    std::string word = list.substr(begin, comma - begin);
    if (word == "burnfree" || word == "burnproof") current = true;
    if (word == "noburnfree" || word == "noburnproof") current = false;
    begin = comma + 1;
  }
  return current;
}

Options parseOptions(const Args& args) {
  Options options;
  // Options that apply to the next track only.
  Options::Track next;
  bool audio = false;
  auto badValue = [&options](const std::string& arg) {
    if (options.badValue.empty()) options.badValue = arg;
  };
  for (const std::string& arg : args) {
    std::string word = arg.rfind("--", 0) == 0 ? arg.substr(1) : arg;
    size_t equals = word.find('=');
    if (equals != std::string::npos) {
      std::string name = word.substr(word[0] == '-' ? 1 : 0, equals - (word[0] == '-' ? 1 : 0));
      std::string value = word.substr(equals + 1);
      if (name == "dev") {
        options.dev = value;
      } else if (name == "blank") {
        options.blank = value;
      } else if (name == "tsize" || name == "padsize") {
        std::optional<long long> size = parseSize(value);
        if (!size) {
          badValue(arg);
        } else if (name == "tsize") {
          next.size = *size;
        } else {
          next.padBytes = *size;
        }
      } else if (name == "speed" || name == "gracetime") {
        std::optional<int> number = parseNumber<int>(value);
        if (!number || *number < 0) {
          badValue(arg);
        } else {
          (name == "speed" ? options.speed : options.gracetime) = *number;
        }
      } else if (name == "driveropts") {
        options.burnfree = burnFreeOption(value, options.burnfree);
      } else if (harmlessValues().count(name) == 0 && options.unsupported.empty()) {
        // The real tool takes any other word as the name of a track to write.
        options.unsupported = "writing";
      }
      continue;
    }
    if (word == "-version") {
      options.version = true;
    } else if (word == "-help" || word == "-h") {
      options.help = true;
    } else if (word == "-scanbus") {
      options.scanbus = true;
    } else if (word == "-prcap") {
      options.prcap = true;
    } else if (word == "-inq") {
      options.inq = true;
    } else if (word == "-toc") {
      options.toc = true;
    } else if (word == "-msinfo") {
      options.msinfo = true;
    } else if (word == "-atip") {
      options.atip = true;
    } else if (word == "-eject") {
      options.eject = true;
    } else if (word == "-load" || word == "-lock") {
      options.load = true;
    } else if (word == "-checkdrive") {
      options.checkdrive = true;
    } else if (word == "-verbose" || (word[0] == '-' && allOf(word, 1, 'v'))) {
      options.verbose += word == "-verbose" ? 1 : static_cast<int>(word.size() - 1);
    } else if (word == "-Verbose" || (word[0] == '-' && allOf(word, 1, 'V'))) {
      options.scsiVerbose += word == "-Verbose" ? 1 : static_cast<int>(word.size() - 1);
    } else if (word == "-isosize") {
      next.isosize = true;
    } else if (word == "-fix" || word == "-format" || word == "-setdropts") {
      if (options.unsupported.empty()) options.unsupported = word.substr(1);
    } else if (word == "-dummy") {
      options.dummy = true;
    } else if (word == "-multi") {
      options.multi = true;
    } else if (word == "-waiti") {
      options.waiti = true;
    } else if (word == "-overburn") {
      options.overburn = true;
    } else if (word == "-dao" || word == "-sao") {
      options.sao = true;
    } else if (word == "-data" || word == "-audio") {
      audio = word == "-audio";
    } else if (word == "-pad") {
      // Fifteen zero sectors after the data, which itself is padded to whole sectors.
      next.padBytes = 15 * kSectorSize;
    } else if (harmlessFlags().count(word) != 0) {
      // accepted and ignored
    } else if (word != "-" && word[0] == '-') {
      if (options.badOption.empty()) options.badOption = arg;
    } else {
      // A track file, or "-" for standard input; a .wav file is audio whatever came before.
      next.file = arg;
      next.audio = audio || (arg.size() > 4 && arg.compare(arg.size() - 4, 4, ".wav") == 0);
      options.tracks.push_back(next);
      next = Options::Track();
    }
  }
  return options;
}

// What the tool prints when there is no such device (the blank before the line end is
// its own).
void cannotOpen() {
  err("wodim: No such file or directory. \n");
  err("Cannot open SCSI driver!\n");
  err("For possible targets try 'wodim --devices' or 'wodim -scanbus'.\n");
  err("For possible transport specifiers try 'wodim dev=help'.\n");
  err("For IDE/ATAPI devices configuration, see the file README.ATAPI.setup from\n");
  err("the wodim documentation.\n");
}

void printHelp() {
  err("Usage: wodim [options] track1...trackn\n");
  err("Options:\n");
  err("\t-version\tprint version information and exit\n");
  err("\tdev=target\tSCSI target to use as CD/DVD-Recorder\n");
  err("\tgracetime=#\tset the grace time before starting to write to #.\n");
  err("\ttimeout=#\tset the default SCSI command timeout to #.\n");
  err("\t-verbose,-v\tincrement general verbose level by one\n");
  err("\t-Verbose,-V\tincrement SCSI command transport verbose level by one\n");
  err("\t-silent,-s\tdo not print status of failed SCSI commands\n");
  err("\tdriveropts=opt\ta comma separated list of driver specific options\n");
  err("\t-checkdrive\tcheck if a driver for the drive is present\n");
  err("\t-prcap\t\tprint drive capabilities for MMC compliant drives\n");
  err("\t-inq\t\tdo an inquiry for the drive and exit\n");
  err("\t-scanbus\tscan the SCSI and IDE buses and exit\n");
  err("\t-overburn\tallow to write more than the official size of a medium\n");
  err("\tspeed=#\t\tset speed of drive\n");
  err("\tblank=type\tblank a CD-RW disc (see blank=help)\n");
  err("\t-load\t\tload the disk and exit (works only with tray loader)\n");
  err("\t-eject\t\teject the disk after doing the work\n");
  err("\t-dummy\t\tdo everything with laser turned off\n");
  err("\t-msinfo\t\tretrieve multi-session info for mkisofs >= 1.10\n");
  err("\t-toc\t\tretrieve and print TOC/PMA data\n");
  err("\t-atip\t\tretrieve and print ATIP data\n");
  err("\t-multi\t\tgenerate a TOC that allows multi session\n");
  err("\t-waiti\t\twait until input is available before opening SCSI\n");
  err("\t-tao\t\tWrite disk in TAO mode.\n");
  err("\t-dao\t\tWrite disk in SAO mode.\n");
  err("\ttsize=#\t\tLength of valid data in next track\n");
  err("\tpadsize=#\tAmount of padding for next track\n");
  err("\t-text\t\tWrite CD-Text from information from *.inf or *.cue files\n");
  err("\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n");
  err("\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)\n");
  err("\t-isosize\tUse iso9660 file system size for next data track\n");
  err("\t-pad\t\tPad data tracks with 15 zeroed sectors\n");
  err("\t-useinfo\tuse *.inf files to overwrite audio options.\n");
}

// Field texts padded to the inquiry widths.
std::string padded(const std::string& text, size_t width) {
  std::string field = text.substr(0, width);
  field.resize(width, ' ');
  return field;
}

int scanbus(const Options& options) {
  DriveStore store = DriveStore::fromEnvironment();
  int count = store.driveCount();
  if (count == 0) {
    // A host without drives has no SCSI host adapter to open.
    cannotOpen();
    return kFail;
  }
  bool atapi = options.dev == "ATAPI" || options.dev.rfind("ATAPI:", 0) == 0;
  if (atapi) {
    out("scsidev: '%s'\n", options.dev.c_str());
    out("devname: 'ATAPI'\n");
    out("scsibus: -1 target: -1 lun: -1\n");
    err("Warning: Using ATA Packet interface.\n");
    err("Warning: The related Linux kernel interface code seems to be unmaintained.\n");
    err("Warning: There is absolutely NO DMA, operations thus are slow.\n");
  } else {
    out("Linux sg driver version: 3.5.34\n");
  }
  out("Using libusal version 'vdrive-1.0'.\n");
  out("scsibus0:\n");
  int slots = count <= 8 ? 8 : count <= 16 ? 16 : count;
  for (int n = 0; n < slots; ++n) {
    if (n >= count) {
      out("\t0,%d,0\t%3d) *\n", n, n);
      continue;
    }
    DriveInfo info = store.readInfo(n);
    out("\t0,%d,0\t%3d) '%s' '%s' '%s' Removable CD-ROM\n", n, n, padded(info.vendor, 8).c_str(),
        padded(info.model, 16).c_str(), padded(info.revision, 4).c_str());
  }
  return 0;
}

// Sense data a failing SCSI command reports.
struct Sense {
  int key;
  const char* keyText;
  int code;
  int qualifier;
  const char* codeText;
};

constexpr Sense kTrayClosedNoMedium = {0x2, "Not Ready", 0x3A, 0x01,
                                       "medium not present - tray closed"};
constexpr Sense kTrayOpen = {0x2, "Not Ready", 0x3A, 0x02, "medium not present - tray open"};
constexpr Sense kBecomingReady = {0x2, "Not Ready", 0x04, 0x01,
                                  "logical unit is in process of becoming ready"};
constexpr Sense kInvalidField = {0x5, "Illegal Request", 0x24, 0x00, "invalid field in cdb"};
constexpr Sense kUnrecoveredRead = {0x3, "Medium Error", 0x11, 0x00, "unrecovered read error"};

class ImageWriter;

// One write's figures over all its tracks, as the closing lines report them.
struct BurnRun {
  int speed = 1;
  double bytesPerSecond = 0;  // of virtual drive time
  long long failAt = -1;      // bytes into the write at which a media error strikes; -1: none
  long long burned = 0;       // bytes of all tracks so far
  // The lowest fills seen while more input was still to come, in percent.
  int minDriveFill = 100;
  int minFifoFill = 100;
  int burnFreeUses = 0;
  long long puts = 0;
  long long gets = 0;
  long long timesEmpty = 0;
  long long timesFull = 0;
};

// One track on its way from the FIFO to the disc.
struct TrackBurn {
  size_t number = 1;
  long long announced = -1;  // bytes the track has, -1: as many as the input gives
  long long totalMB = -1;    // for the progress lines, -1: unknown
  bool canStarve = true;     // whether a late input underruns the drive
  long long bytes = 0;       // out: data bytes written, zeros up to `announced` included
};

// One drive queried by one run.
class Query {
 public:
  Query(DriveStore store, const Options& options, Target target)
      : store_(std::move(store)),
        options_(options),
        target_(target),
        info_(store_.readInfo(target.drive)),
        state_(store_.readState(target.drive)) {}

  int run();

 private:
  void greet();
  void inquiry();
  void capabilities();
  void driverLines();
  // Closes the tray like the real tool does before it reads a disc; false (after the
  // message) when no usable disc is in the drive.
  bool loadMedium();
  int printTOC();
  int printATIP();
  int printMsinfo();
  void setTray(bool open);
  // Lets the loader close a tray a tool opened once its moment has passed.
  void loaderStep();
  int record();
  // Opens the track `file` of an -isosize track, a file or a virtual reader's device,
  // and sets `bytes` to the size of its ISO 9660 volume; -1 (after the message) when it
  // cannot be opened or holds no such volume.
  int openIsoSource(const std::string& file, long long* bytes);
  // The drive's side of one track: see its definition.
  bool burnTrack(TrackBurn& track, Fifo& fifo, ImageWriter* sink, BurnRun* run);
  // Hangs as the drive's hang fault says: until killed, or for its seconds; returns at
  // once on a drive without it. Queries hang before they say anything, writes after
  // their first progress line.
  void hangIfFaulted() const;
  int blankDisc();
  // The lines the real tool prints between its last question and the first written
  // byte: speed, the mode and the grace time the user has to stop it.
  void startLines(const char* mode);
  int writeSpeed() const;

  void traceHead(const char* name, const char* cdb, int timeout);
  void traceError(const char* name, const char* cdb, const Sense& sense, int timeout);
  void traceFinished(int timeout);
  // What TEST UNIT READY answers now; null for a ready drive.
  const Sense* unitSense() const;
  bool mediumVisible() const { return state_.hasMedium() && !state_.hasFault("no-medium"); }

  DriveStore store_;
  const Options& options_;
  Target target_;
  DriveInfo info_;
  DriveState state_;
};

const Sense* Query::unitSense() const {
  if (state_.trayOpen) return &kTrayOpen;
  if (!mediumVisible()) return &kTrayClosedNoMedium;
  if (state_.hasFault("never-ready") || state_.hasFault("not-ready") ||
      nowMillis() < state_.readyAt) {
    return &kBecomingReady;
  }
  return nullptr;
}

void Query::traceHead(const char* name, const char* cdb, int timeout) {
  err("\nExecuting '%s' command on Bus 0 Target %d, Lun 0 timeout %ds\n", name, target_.drive,
      timeout);
  err("CDB:  %s\n", cdb);
}

void Query::traceFinished(int timeout) { err("cmd finished after 0.001s timeout %ds\n", timeout); }

void Query::traceError(const char* name, const char* cdb, const Sense& sense, int timeout) {
  err("Errno: 5 (Input/output error), %s scsi sendcmd: no error\n", name);
  err("CDB:  %s\n", cdb);
  err("status: 0x2 (CHECK CONDITION)\n");
  err("Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n", sense.key, sense.code,
      sense.qualifier);
  err("Sense Key: 0x%X %s, Segment 0\n", sense.key, sense.keyText);
  err("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", sense.code, sense.qualifier, sense.codeText);
  err("Sense flags: Blk 0 (not valid) \n");
  traceFinished(timeout);
}

void Query::greet() {
  out("%s\n", kBanner);
  out("scsidev: '%s'\n", options_.dev.c_str());
  switch (target_.addressing) {
    case Addressing::kBus:
      out("scsibus: 0 target: %d lun: 0\n", target_.drive);
      out("Linux sg driver version: 3.5.34\n");
      break;
    case Addressing::kATAPI:
      out("devname: 'ATAPI'\n");
      out("scsibus: 0 target: %d lun: 0\n", target_.drive);
      err("Warning: Using ATA Packet interface.\n");
      err("Warning: The related Linux kernel interface code seems to be unmaintained.\n");
      err("Warning: There is absolutely NO DMA, operations thus are slow.\n");
      break;
    case Addressing::kDeviceFile:
      out("devname: '%s'\n", options_.dev.c_str());
      out("scsibus: -1 target: -1 lun: -1\n");
      out("Linux sg driver version: 3.5.34\n");
      break;
  }
  out("Using libusal version 'vdrive-1.0'.\n");
}

void Query::inquiry() {
  bool trace = options_.scsiVerbose > 0;
  // The first TEST UNIT READY only clears a pending unit attention; its failure is not
  // reported, except in the trace.
  if (trace) {
    const char* cdb = "00 00 00 00 00 00";
    traceHead("test unit ready", cdb, 40);
    if (const Sense* sense = unitSense()) {
      traceError("test unit ready", cdb, *sense, 40);
    } else {
      traceFinished(40);
    }
    traceHead("inquiry", "12 00 00 00 24 00", 40);
    traceFinished(40);
    // The 36 bytes of the answer: the header, then vendor, model and revision.
    std::string data = "Inquiry Data   :";
    const std::string text =
        padded(info_.vendor, 8) + padded(info_.model, 16) + padded(info_.revision, 4);
    char hex[4];
    for (unsigned char c : std::string("\x05\x80\x02\x32\x1F\x00\x00\x10", 8) + text) {
      std::snprintf(hex, sizeof hex, " %02X", c);
      data += hex;
    }
    err("%s\n", data.c_str());
  }
  out("Device type    : Removable CD-ROM\n");
  out("Version        : 0\n");
  out("Response Format: 2\n");
  out("Capabilities   : \n");
  out("Vendor_info    : '%s'\n", padded(info_.vendor, 8).c_str());
  out("Identification : '%s'\n", padded(info_.model, 16).c_str());
  out("Revision       : '%s'\n", padded(info_.revision, 4).c_str());
  if (trace) {
    // The mode page header's medium type byte: 0x70 closed and empty, 0x71 tray open.
    int mediumType = state_.trayOpen ? 0x71 : mediumVisible() ? 0x00 : 0x70;
    traceHead("mode sense g1", "5A 00 2A 00 00 00 00 00 FC 00", 40);
    traceFinished(40);
    err("Mode Sense Data 00 22 %02X 00 00 00 00 00 2A 1A 3F 37 F1 77 29 23 1B 90 01 00 02 00 "
        "1B 90 00 00 1B 90 00 00 00 00 00 00\n",
        mediumType);
  }
  const char* kind = "Generic mmc2 DVD-ROM";
  if (info_.isWriter()) {
    bool dvd = false;
    for (const std::string& type : info_.writes) dvd = dvd || isDVD(type);
    kind = dvd                       ? "Generic mmc2 DVD-R/DVD-RW"
           : info_.canWrite("CD-RW") ? "Generic mmc CD-RW"
                                     : "Generic mmc CD-R";
  }
  out("Device seems to be: %s.\n", kind);
}

void Query::capabilities() {
  auto does = [](bool yes) { return yes ? "Does" : "Does not"; };
  bool dvdMinus = info_.canWrite("DVD-R") || info_.canWrite("DVD-RW");
  out("\nDrive capabilities, per MMC-3 page 2A:\n\n");
  out("  Does read CD-R media\n");
  out("  %s write CD-R media\n", does(info_.canWrite("CD-R")));
  out("  Does read CD-RW media\n");
  out("  %s write CD-RW media\n", does(info_.canWrite("CD-RW")));
  out("  %s read DVD-ROM media\n", does(info_.readsDVD));
  out("  %s read DVD-R media\n", does(info_.readsDVD));
  out("  %s write DVD-R media\n", does(dvdMinus));
  // Page 2A knows no DVD+ media; drives that write them say so in lines of their own,
  // and a drive that does not never mentions them.
  if (info_.canWrite("DVD+R")) out("  Does write DVD+R media\n");
  if (info_.canWrite("DVD+RW")) out("  Does write DVD+RW media\n");
  out("  Does not read DVD-RAM media\n");
  out("  Does not write DVD-RAM media\n");
  out("  %s support test writing\n\n", does(info_.isWriter()));
  out("  Does read Mode 2 Form 1 blocks\n");
  out("  Does read Mode 2 Form 2 blocks\n");
  out("  Does read digital audio blocks\n");
  out("  Does restart non-streamed digital audio reads accurately\n");
  out("  %s support Buffer-Underrun-Free recording\n", does(info_.isWriter()));
  out("  Does read multi-session CDs\n");
  out("  Does read fixed-packet CD media using Method 2\n");
  out("  Does not read CD bar code\n");
  out("  Does not read R-W subcode information\n");
  out("  Does return CD media catalog number\n");
  out("  Does return CD ISRC information\n");
  out("  Does support C2 error pointers\n");
  out("  Does not deliver composite A/V data\n\n");
  out("  Does play audio CDs\n");
  out("  Number of volume control levels: 256\n\n");
  out("  Loading mechanism type: tray\n");
  out("  Does support ejection of CD via START/STOP command\n");
  out("  Does not lock media on power up via prevent jumper\n");
  out("  Does allow media to be locked in the drive via PREVENT/ALLOW command\n");
  out("  Is not currently in a media-locked state\n\n");
  int readKB = info_.readSpeedCD * 176;
  int writeKB = info_.writeSpeedCD > 0 ? info_.writeSpeedCD * 176 : info_.writeSpeedDVD * 1385;
  out("  Maximum read  speed: %5d kB/s (CD %3dx, DVD %2dx)\n", readKB, readKB / 176, readKB / 1385);
  out("  Current read  speed: %5d kB/s (CD %3dx, DVD %2dx)\n", readKB, readKB / 176, readKB / 1385);
  out("  Maximum write speed: %5d kB/s (CD %3dx, DVD %2dx)\n", writeKB, writeKB / 176,
      writeKB / 1385);
  out("  Current write speed: %5d kB/s (CD %3dx, DVD %2dx)\n", writeKB, writeKB / 176,
      writeKB / 1385);
  out("  Buffer size in KB: 2048\n");
}

void Query::driverLines() {
  if (!info_.isWriter()) {
    out("Using generic SCSI-3/mmc CD-ROM driver (mmc_cd).\n");
    out("Driver flags   : MMC-3 SWABAUDIO \n");
    return;
  }
  if (isDVD(state_.medium) && mediumVisible()) {
    out("Using generic SCSI-3/mmc-2 DVD-R/DVD-RW driver (mmc_dvd).\n");
    out("Driver flags   : NO-CD DVD MMC-3 SWABAUDIO BURNFREE \n");
    out("Supported modes: PACKET SAO\n");
  } else {
    out("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n");
    out("Driver flags   : MMC-3 SWABAUDIO BURNFREE \n");
    out("Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
  }
  out("Drive buf size : 2097152 = 2048 KB\n");
  out("FIFO size      : 4194304 = 4096 KB\n");
}

void Query::loaderStep() {
  stepLoader(store_, target_.drive);
  FileLock lock(store_.lockPath(target_.drive));
  state_ = store_.readState(target_.drive);
}

void Query::setTray(bool open) {
  FileLock lock(store_.lockPath(target_.drive));
  state_ = store_.readState(target_.drive);
  if (state_.trayOpen == open) return;
  if (open) {
    state_.trayOpen = true;
    state_.openedAt = nowMillis();
  } else {
    // A loader set to leave the tray to the operator does not close it.
    if (!closeTray(store_, target_.drive, info_, &state_)) return;
  }
  store_.writeState(target_.drive, state_);
}

bool Query::loadMedium() {
  if (state_.trayOpen) setTray(false);
  // Like the real tool, wait for a drive that is spinning up the disc it just loaded;
  // only a drive that never gets ready is an error.
  long long wait = state_.readyAt - nowMillis();
  if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  if (unitSense() != nullptr) {
    err("wodim: No disk / Wrong disk!\n");
    return false;
  }
  return true;
}

// Minutes, seconds and frames of a sector address, as the TOC shows them.
std::string msf(long lba, char separator) {
  long frames = lba + 150;
  if (frames < 0) frames += 100 * 60 * 75;
  char text[32];
  std::snprintf(text, sizeof text, "%02ld:%02ld%c%02ld", frames / (60 * 75), frames / 75 % 60,
                separator, frames % 75);
  return text;
}

int Query::printTOC() {
  const char* cdb = "43 00 00 00 00 00 00 00 04 00";
  if (state_.hasFault("bad-toc")) {
    traceError("read toc", cdb, kUnrecoveredRead, 240);
    err("wodim: Cannot read TOC header\n");
    return kFail;
  }
  if (!state_.written || state_.sessions.empty()) {
    traceError("read toc", cdb, kInvalidField, 240);
    err("wodim: Cannot read TOC header\n");
    err("wodim: No disk / Wrong disk!\n");
    return kFail;
  }
  if (!state_.tracks.empty()) {
    // Audio tracks have control 0 and no data mode; data tracks control 4, mode 1.
    out("first: 1 last %zu\n", state_.tracks.size());
    int track = 1;
    for (const Track& t : state_.tracks) {
      out("track:%4d lba: %9ld (%9ld) %s adr: 1 control: %d mode: %d\n", track++, t.start,
          t.start * 4, msf(t.start, ':').c_str(), t.audio ? 0 : 4, t.audio ? 0 : 1);
    }
    long end = state_.used();
    out("track:lout lba: %9ld (%9ld) %s adr: 1 control: %d mode: -1\n", end, end * 4,
        msf(end, ':').c_str(), state_.tracks.back().audio ? 0 : 4);
    return 0;
  }
  out("first: 1 last %zu\n", state_.sessions.size());
  int track = 1;
  for (const Session& session : state_.sessions) {
    out("track:%4d lba: %9ld (%9ld) %s adr: 1 control: 4 mode: 1\n", track++, session.start,
        session.start * 4, msf(session.start, ':').c_str());
  }
  long leadOut = state_.used();
  out("track:lout lba: %9ld (%9ld) %s adr: 1 control: 4 mode: -1\n", leadOut, leadOut * 4,
      msf(leadOut, ':').c_str());
  return 0;
}

int Query::printATIP() {
  const std::string& type = state_.medium;
  if (isDVD(type)) {
    out("Mounted media class:      DVD\n");
    out("Mounted media type:       %s\n", type.c_str());
    out("  Is %serasable\n", state_.erasable ? "" : "not ");
    out("Manufacturer:             Virtual Media Works\n");
    return 0;
  }
  if (isPressed(type)) return 0;  // a pressed disc has no ATIP
  out("ATIP info from disk:\n");
  out("  Indicated writing power: %d\n", state_.erasable ? 5 : 4);
  out("  Is not unrestricted\n");
  out("  Is %serasable\n", state_.erasable ? "" : "not ");
  out("  Disk sub type: %s\n", state_.erasable ? "High speed Rewritable (CAV) media (1)"
                                               : "Medium Type A, low Beta category (A-) (2)");
  out("  ATIP start of lead in:  -11634 (%s)\n", msf(-11634, '/').c_str());
  out("  ATIP start of lead out: %ld (%s)\n", state_.capacity, msf(state_.capacity, '/').c_str());
  out("Disk type:    %s\n",
      state_.erasable ? "Phase change" : "Short strategy type (Phthalocyanine or similar)");
  out("Manuf. index: %d\n", state_.erasable ? 9 : 3);
  out("Manufacturer: Virtual Media Works\n");
  return 0;
}

int Query::printMsinfo() {
  if (state_.hasFault("bad-toc") || !state_.written || state_.sessions.empty()) {
    err("wodim: Cannot read session offset\n");
    return kFail;
  }
  if (state_.closed || state_.next < 0 || state_.hasFault("full")) {
    err("wodim: Cannot read first writable address\n");
    return kFail;
  }
  out("%ld,%ld\n", state_.sessions.back().start, state_.next);
  return 0;
}

// Bytes a CD drive writes per second at speed 1.
constexpr double kBytesPerSecondAt1x = 75.0 * kSectorSize;

// Writes all of `size` bytes; false on an error (errno set).
bool writeFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes, fewer only at the end of the input; -1 on an error.
ssize_t readFully(int fd, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The new medium image: the bytes before `start` sectors taken from the current one, the
// new session after them. It replaces the current image only when complete, so a write
// that fails leaves the disc as it was.
class ImageWriter {
 public:
  ImageWriter(const std::string& path, long start)
      : path_(path), temp_(path + ".new." + std::to_string(::getpid())) {
    fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw Error("Cannot create " + temp_ + ": " + std::strerror(errno));
    int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (old >= 0) {
      std::vector<char> buffer(1 << 20);
      long long left = static_cast<long long>(start) * kSectorSize;
      while (left > 0) {
        ssize_t n =
            readFully(old, buffer.data(), static_cast<size_t>(std::min<long long>(left, 1 << 20)));
        if (n <= 0) break;
        write(buffer.data(), static_cast<size_t>(n));
        left -= n;
      }
      ::close(old);
    }
    // A shorter old image (or none) reads as zeros up to the session start.
    if (::ftruncate(fd_, static_cast<off_t>(start) * kSectorSize) != 0 ||
        ::lseek(fd_, 0, SEEK_END) < 0) {
      fail();
    }
  }
  ~ImageWriter() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(temp_.c_str());
    }
  }
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  void write(const char* data, size_t size) {
    if (!writeFully(fd_, data, size)) fail();
  }
  // Goes on writing at `sector`; sectors skipped (those of audio tracks, which keep their
  // samples in files of their own) read as zeros.
  void moveTo(long long sector) {
    const off_t at = static_cast<off_t>(sector * kSectorSize);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || (st.st_size < at && ::ftruncate(fd_, at) != 0) ||
        ::lseek(fd_, at, SEEK_SET) < 0) {
      fail();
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
  [[noreturn]] void fail() { throw Error("Cannot write " + temp_ + ": " + std::strerror(errno)); }
  std::string path_;
  std::string temp_;
  int fd_ = -1;
};

// Minutes, seconds and hundredths of a sector count, as the size lines show them.
std::string duration(long sectors) {
  long hundredths = sectors * 100 / 75;
  char text[32];
  std::snprintf(text, sizeof text, "%02ld:%02ld.%02ld", hundredths / 6000, hundredths / 100 % 60,
                hundredths % 100);
  return text;
}

long long sectorsOf(long long bytes) { return (bytes + kSectorSize - 1) / kSectorSize; }

constexpr long long kMB = 1024 * 1024;

int Query::writeSpeed() const {
  int highest = isDVD(state_.medium) ? info_.writeSpeedDVD : info_.writeSpeedCD;
  if (highest <= 0) highest = 1;
  if (options_.speed <= 0 || options_.speed > highest) return highest;
  return options_.speed;
}

// The real milliseconds one second of a grace time of `seconds` takes. The grace time is
// the user's, not the drive's: it is shortened with the drive's pace, but the whole of it
// never to less than kMinGraceMillis of real time. A program that stops the tool at its
// last chance to quit (the server does, when a further session would leave no room to
// close the disc) must always get there before a byte is written, as it does with the
// real tool; at the pace of VDRIVE_SPEED 0 the write would otherwise be over before the
// stop could arrive. The floor bounds the whole wait rather than each second, so that a
// long grace time on a fast drive does not cost seconds of real time per write.
constexpr double kMinGraceMillis = 1000;

double graceSecondMillis(int seconds) {
  const double factor = paceFactor();
  const double millis = factor == 0 ? 0 : 1000 / factor;
  return std::max(millis, kMinGraceMillis / seconds);
}

void Query::startLines(const char* mode) {
  int speed = writeSpeed();
  out("Speed set to %d KB/s\n", speed * (isDVD(state_.medium) ? 1385 : 176));
  out("Starting to write CD/DVD at speed %5.1f in %s %s mode for %s session.\n",
      static_cast<double>(speed), options_.dummy ? "dummy" : "real", mode,
      options_.multi ? "multi" : "single");
  const char* kind = options_.dummy ? "dummy" : "real";
  int grace = options_.gracetime;
  out("Last chance to quit, starting %s write in %4d seconds.", kind, grace);
  std::fflush(stdout);
  for (int left = grace - 1; left >= 0; --left) {
    std::this_thread::sleep_for(
        std::chrono::duration<double, std::milli>(graceSecondMillis(grace)));
    out("\rLast chance to quit, starting %s write in %4d seconds.", kind, left);
    std::fflush(stdout);
  }
  out(" Operation starts.\n");
}

// Finds the samples of a WAV file: leaves `fd` at the start of its data chunk and returns
// the chunk's size, or -1 when the file is no WAV file.
long long wavData(int fd) {
  char head[12];
  if (readFully(fd, head, 12) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    return -1;
  }
  for (;;) {
    unsigned char chunk[8];
    if (readFully(fd, reinterpret_cast<char*>(chunk), 8) != 8) return -1;
    long long size =
        chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<long long>(chunk[7]) << 24;
    if (std::memcmp(chunk, "data", 4) == 0) return size;
    // Chunks are padded to an even size.
    if (::lseek(fd, static_cast<off_t>(size + (size & 1)), SEEK_CUR) < 0) return -1;
  }
}

int Query::openIsoSource(const std::string& file, long long* bytes) {
  std::string path = file;
  std::optional<Target> reader;
  if (file.rfind("/dev/scd", 0) == 0 || file.rfind("/dev/sr", 0) == 0) reader = parseDevice(file);
  if (reader) {
    // A reader's raw device reads the disc in that virtual drive.
    if (!store_.exists(reader->drive)) {
      err("wodim: No such file or directory. Cannot open '%s'.\n", file.c_str());
      return -1;
    }
    // The reader's loader works as the writer's does: a tray opened for the master disc
    // closes on it a moment later.
    stepLoader(store_, reader->drive);
    DriveState disc = store_.readState(reader->drive);
    if (disc.trayOpen || !disc.hasMedium() || !disc.written || disc.hasFault("no-medium")) {
      err("wodim: No medium found. Cannot open '%s'.\n", file.c_str());
      return -1;
    }
    path = store_.imagePath(reader->drive);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err("wodim: %s. Cannot open '%s'.\n", std::strerror(errno), file.c_str());
    return -1;
  }
  // The primary volume descriptor at sector 16 holds the volume's size in sectors, both
  // byte orders; the little-endian copy is at bytes 80 to 83.
  unsigned char pvd[kSectorSize];
  ssize_t got = ::pread(fd, pvd, sizeof pvd, 16 * kSectorSize);
  if (got != static_cast<ssize_t>(sizeof pvd) || pvd[0] != 1 ||
      std::memcmp(pvd + 1, "CD001", 5) != 0) {
    err("wodim: Cannot get ISO-9660 size of '%s'.\n", file.c_str());
    ::close(fd);
    return -1;
  }
  long long sectors =
      pvd[80] | pvd[81] << 8 | pvd[82] << 16 | static_cast<long long>(pvd[83]) << 24;
  *bytes = sectors * kSectorSize;
  return fd;
}

int Query::record() {
  // Every track's source is opened before the disc is touched, as the real tool does.
  struct Source {
    int fd = -1;
    long long bytes = -1;  // -1: read to the end of the input
    long long pad = 0;
    bool audio = false;
    long long sectorSize = kSectorSize;
    long long sectorsFor(long long n) const { return (n + sectorSize - 1) / sectorSize; }
  };
  std::vector<Source> sources;
  struct Closer {
    std::vector<Source>& sources;
    ~Closer() {
      for (Source& source : sources) {
        if (source.fd > 0) ::close(source.fd);
      }
    }
  } closer{sources};
  for (const Options::Track& track : options_.tracks) {
    Source source;
    source.audio = track.audio;
    // Audio sectors hold 2352 bytes of samples; padding an audio track only fills its last
    // sector, which happens anyway.
    source.sectorSize = track.audio ? kAudioSectorSize : kSectorSize;
    source.pad = track.audio ? 0 : track.padBytes;
    if (track.isosize) {
      source.fd = openIsoSource(track.file, &source.bytes);
      if (source.fd < 0) return kFail;
      sources.push_back(source);
      continue;
    }
    if (track.file == "-") {
      source.fd = 0;
      source.bytes = track.size;
    } else {
      source.fd = ::open(track.file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat info {};
      if (source.fd < 0 || ::fstat(source.fd, &info) != 0) {
        err("wodim: %s. Cannot open '%s'.\n", std::strerror(errno), track.file.c_str());
        return kFail;
      }
      source.bytes = track.size >= 0 ? track.size : static_cast<long long>(info.st_size);
      if (track.audio && track.file.size() > 4 &&
          track.file.compare(track.file.size() - 4, 4, ".wav") == 0) {
        long long samples = wavData(source.fd);
        if (samples < 0) {
          err("wodim: Inappropriate audio coding in '%s'.\n", track.file.c_str());
          return kFail;
        }
        if (track.size < 0) source.bytes = samples;
      }
    }
    sources.push_back(source);
  }
  if (options_.waiti) {
    // The caller starts us before its image maker has produced anything; the drive is
    // opened only when the first bytes are there.
    pollfd input{0, POLLIN, 0};
    while (::poll(&input, 1, -1) < 0 && errno == EINTR) {
    }
  }
  if (!loadMedium()) return kFail;
  if (!info_.canWrite(state_.medium)) {
    err("wodim: Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this "
        "target.\n");
    return kFail;
  }
  if (state_.written && (state_.closed || state_.next < 0)) {
    err("wodim: Cannot read first writable address\n");
    return kFail;
  }
  long start = state_.written ? state_.next : 0;

  bool known = true;
  long long totalSectors = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& source = sources[i];
    if (source.bytes < 0) {
      known = false;
      out("Track %02zu: %s unknown length", i + 1, source.audio ? "audio" : "data ");
      out("\n");
      continue;
    }
    long long sectors = source.sectorsFor(source.bytes) + sectorsOf(source.pad);
    totalSectors += sectors;
    if (source.audio) {
      out("Track %02zu: audio %4lld MB (%s) no preemp pad\n", i + 1,
          sectors * kAudioSectorSize / kMB, duration(static_cast<long>(sectors)).c_str());
    } else {
      out("Track %02zu: data  %4lld MB        \n", i + 1, sectors * kSectorSize / kMB);
    }
  }
  if (known) {
    out("Total size:     %4lld MB (%s) = %lld sectors\n", totalSectors * kSectorSize / kMB,
        duration(static_cast<long>(totalSectors)).c_str(), totalSectors);
    out("Lout start:     %4lld MB (%s) = %lld sectors\n", (totalSectors + 150) * kSectorSize / kMB,
        msf(static_cast<long>(totalSectors), '/').c_str(), totalSectors);
  }
  out("Current Secsize: 2048\n");
  if (options_.verbose > 0) printATIP();
  // A disc with the full fault has no room left whatever its sessions say.
  long current = state_.hasFault("full") ? 0 : state_.capacity - start;
  long long remaining = current - (known ? totalSectors : 0);
  if (options_.verbose > 0) {
    out("Blocks total: %ld Blocks current: %ld Blocks remaining: %lld\n", state_.capacity, current,
        remaining);
  }
  bool fits = !known || remaining >= 0 || options_.overburn;
  if (!fits) {
    err("wodim: WARNING: Data may not fit on current disk.\n");
    err("wodim: Notice: Use -overburn option to write more than the official disk capacity.\n");
  }
  // The reader starts on the first track while the user still has time to stop us, as
  // the real tool's FIFO process does.
  std::unique_ptr<Fifo> fifo = std::make_unique<Fifo>(sources[0].fd, sources[0].bytes);
  // The warning leaves the user the grace time to stop; after it the write is refused.
  startLines(options_.sao ? "SAO" : "TAO");
  if (!fits) {
    err("wodim: Data does not fit on current disk.\n");
    return kFail;
  }
  out("Waiting for reader process to fill input buffer ... ");
  std::fflush(stdout);
  fifo->waitFilled();
  out("input buffer ready.\n");
  out("BURN-Free is %s.\n", options_.burnfree ? "ON" : "OFF");
  if (!options_.dummy) out("Performing OPC...\n");

  // From here the disc is ours until the session is fixated.
  FileLock lock(store_.lockPath(target_.drive));
  DriveState checked = state_;
  state_ = store_.readState(target_.drive);
  if (state_.medium != checked.medium || state_.trayOpen || state_.written != checked.written ||
      state_.next != checked.next) {
    // Another run changed the disc since it was checked; writing now could overwrite it.
    err("wodim: No disk / Wrong disk!\n");
    return kFail;
  }
  std::optional<ImageWriter> image;
  if (!options_.dummy) image.emplace(store_.imagePath(target_.drive), start);

  int speed = writeSpeed();
  BurnRun burn;
  burn.speed = speed;
  burn.bytesPerSecond = speed * (isDVD(state_.medium) ? 1385.0 * 1024 : kBytesPerSecondAt1x);
  auto began = std::chrono::steady_clock::now();
  long long sector = start;
  // A media-error fault strikes when that percent of the announced data is written; the
  // disc keeps what it had, as a failed session is of no use to anyone.
  if (auto it = state_.faults.find("media-error"); it != state_.faults.end() && known) {
    burn.failAt = totalSectors * kSectorSize * parseNumber<long long>(it->second).value_or(0) / 100;
  }
  std::vector<Track> written;
  // Audio samples are kept beside the image, one file a track, each replacing the old
  // file only once the whole write went well.
  std::vector<std::unique_ptr<ImageWriter>> audioFiles;
  size_t firstTrack = state_.tracks.empty() ? state_.sessions.size() : state_.tracks.size();
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& source = sources[i];
    out("Starting new track at sector: %lld\n", sector);
    ImageWriter* sink = image ? &*image : nullptr;
    // A data track lies in the image at its sector address, also after audio tracks.
    if (!source.audio && image) image->moveTo(sector);
    if (source.audio && image) {
      audioFiles.push_back(std::make_unique<ImageWriter>(
          store_.audioPath(target_.drive, static_cast<int>(firstTrack + i + 1)), 0));
      sink = audioFiles.back().get();
    }
    if (i > 0) {
      // Each later track gets the FIFO filled anew before its first sector is written.
      fifo.reset();
      fifo = std::make_unique<Fifo>(source.fd, source.bytes);
      fifo->waitFilled();
    }
    TrackBurn track;
    track.number = i + 1;
    track.announced = source.bytes;
    track.totalMB =
        source.bytes >= 0 ? (source.sectorsFor(source.bytes) * source.sectorSize) / kMB : -1;
    // Only a producer can fall behind: a file is read faster than any drive writes, and a
    // pause in reading it is the host's scheduling, not a slow image maker.
    struct stat input {};
    track.canStarve =
        ::fstat(source.fd, &input) != 0 || !(S_ISREG(input.st_mode) || S_ISBLK(input.st_mode));
    if (!burnTrack(track, *fifo, sink, &burn)) return kFail;
    long long done = track.bytes;
    // The data padded to whole sectors, then the requested padding.
    long long zeros =
        source.sectorsFor(done) * source.sectorSize - done + sectorsOf(source.pad) * kSectorSize;
    std::vector<char> empty(static_cast<size_t>(std::min<long long>(zeros, 1 << 20)), '\0');
    for (long long left = zeros; left > 0;) {
      size_t n =
          static_cast<size_t>(std::min<long long>(left, static_cast<long long>(empty.size())));
      if (sink) sink->write(empty.data(), n);
      left -= static_cast<long long>(n);
    }
    long long sectors = source.sectorsFor(done) + sectorsOf(source.pad);
    out("\n");
    out("Track %02zu: Total bytes read/written: %lld/%lld (%lld sectors).\n", i + 1, done,
        sectors * source.sectorSize, sectors);
    written.push_back(Track{static_cast<long>(sector), static_cast<long>(sectors), source.audio});
    sector += sectors;
  }
  if (sector - start > current && !options_.dummy) {
    // Input of unknown length (or an overburn) ran past the end of the disc.
    constexpr Sense kEndOfMedium = {0x5, "Illegal Request", 0x21, 0x00, "lba out of range"};
    traceError("write_g1", "2A 00 00 00 00 00 00 00 1F 00", kEndOfMedium, 200);
    err("wodim: A write error occured.\n");
    return kFail;
  }
  out("Writing  time: %8.3fs\n",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  out("Average write speed %5.1fx.\n", static_cast<double>(speed));
  out("Min drive buffer fill was %d%%\n", burn.minDriveFill);
  if (burn.burnFreeUses > 0) out("BURN-Free was %d times used.\n", burn.burnFreeUses);
  out("Fixating...\n");
  auto fixStart = std::chrono::steady_clock::now();
  pause(state_.sessions.empty() ? 20 : 10);
  long sectors = static_cast<long>(sector - start);
  if (!options_.dummy) {
    image->commit();
    for (auto& file : audioFiles) file->commit();
    bool anyAudio = false;
    for (const Track& track : written) anyAudio = anyAudio || track.audio;
    if (anyAudio || !state_.tracks.empty()) {
      // The disc now lists its tracks one by one; earlier data sessions become tracks.
      if (state_.tracks.empty()) {
        for (const Session& old : state_.sessions)
          state_.tracks.push_back(Track{old.start, old.size, false});
      }
      state_.tracks.insert(state_.tracks.end(), written.begin(), written.end());
    }
    state_.sessions.push_back(Session{start, sectors});
    state_.written = true;
    if (options_.multi) {
      state_.closed = false;
      long gap = state_.sessions.size() == 1 ? kFirstSessionGap : kLaterSessionGap;
      if (isDVD(state_.medium)) gap = 0;
      long next = isDVD(state_.medium) ? (state_.used() + 15) / 16 * 16 : state_.used() + gap;
      state_.next = next < state_.capacity ? next : -1;
    } else {
      state_.closed = true;
      state_.next = -1;
    }
    store_.writeState(target_.drive, state_);
  }
  out("Fixating time: %8.3fs\n",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - fixStart).count());
  if (options_.verbose > 0) {
    err("wodim: fifo had %lld puts and %lld gets.\n", burn.puts, burn.gets);
    err("wodim: fifo was %lld times empty and %lld times full, min fill was %d%%.\n",
        burn.timesEmpty, burn.timesFull, burn.minFifoFill);
  }
  return 0;
}

// The buffer of the drive itself, between the tool's FIFO and the laser, and the most the
// drive burns before the tool feeds it again.
constexpr long long kDriveBufferSize = 2 << 20;
constexpr long long kBurnChunk = 64 << 10;

// Moves the track's bytes from `fifo` into the drive's buffer and burns them from there
// onto `sink` (null for a dummy write) at `run->bytesPerSecond` of virtual drive time,
// printing a progress line at every megabyte with the fills of both buffers at that
// moment. An input that ends before `track.announced` bytes is made up with zeros. When
// the drive's buffer runs dry while the input is still coming, a drive with BURN-Free on
// waits for the input and goes on; any other drive fails as a buffer underrun does. With
// VDRIVE_SPEED 0 no virtual time passes, so the drive simply waits. Returns false after
// the error lines when the write failed; `track.bytes` tells how much was burned.
bool Query::burnTrack(TrackBurn& track, Fifo& fifo, ImageWriter* sink, BurnRun* run) {
  const double factor = paceFactor();
  std::vector<char> chunk(static_cast<size_t>(kBurnChunk));
  long long inDrive = 0;  // bytes taken from the FIFO, not yet burned
  long long moved = 0;    // bytes taken from the FIFO or made up, so far
  long long burned = 0;
  bool inputDone = false;
  int readError = 0;

  // The drive keeps its own time: `clockBytes` burned at `clockStart`, then one byte every
  // 1 / (bytesPerSecond * factor) seconds. Waiting for input starts the clock anew.
  auto clockStart = std::chrono::steady_clock::now();
  long long clockBytes = 0;
  auto keepPace = [&] {
    if (factor == 0) return;
    std::chrono::duration<double> due(static_cast<double>(burned - clockBytes) /
                                      (run->bytesPerSecond * factor));
    std::this_thread::sleep_until(
        clockStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due));
  };
  auto feedDrive = [&] {
    while (!inputDone && inDrive < kDriveBufferSize) {
      size_t want =
          static_cast<size_t>(std::min<long long>(kBurnChunk, kDriveBufferSize - inDrive));
      // Asked before taking: once the reader has ended, every byte it read is in the FIFO.
      bool ended = fifo.ended();
      size_t n = fifo.take(chunk.data(), want);
      if (n > 0) {
        ++run->gets;
      } else if (!ended) {
        ++run->timesEmpty;
        return;
      } else if (fifo.error() != 0) {
        readError = fifo.error();
        return;
      } else if (track.announced >= 0 && moved < track.announced) {
        // Input shorter than announced: the track keeps its announced size, as zeros.
        n = static_cast<size_t>(
            std::min<long long>(static_cast<long long>(want), track.announced - moved));
        std::memset(chunk.data(), 0, n);
      } else {
        inputDone = true;
        return;
      }
      if (sink) sink->write(chunk.data(), n);
      moved += static_cast<long long>(n);
      inDrive += static_cast<long long>(n);
    }
  };

  long long shownMB = -1;
  auto progress = [&] {
    long long mb = burned / kMB;
    int fifoFill = fifo.percent();
    int driveFill = static_cast<int>(inDrive * 100 / kDriveBufferSize);
    // The tool's own figures count up to the end of the input, after which both buffers
    // run empty as they must.
    if (!fifo.ended()) {
      run->minFifoFill = std::min(run->minFifoFill, fifoFill);
      run->minDriveFill = std::min(run->minDriveFill, driveFill);
    }
    if (mb == shownMB) return;
    shownMB = mb;
    if (track.totalMB >= 0) {
      out("\rTrack %02zu: %4lld of %4lld MB written (fifo %3d%%) [buf %3d%%] %5.1fx.", track.number,
          mb, track.totalMB, fifoFill, driveFill, static_cast<double>(run->speed));
    } else {
      out("\rTrack %02zu: %4lld MB written (fifo %3d%%) [buf %3d%%] %5.1fx.", track.number, mb,
          fifoFill, driveFill, static_cast<double>(run->speed));
    }
    std::fflush(stdout);
  };

  // The laser starts on a full drive buffer and a FIFO filled again behind it.
  feedDrive();
  fifo.waitFilled();
  progress();
  if (track.number == 1) hangIfFaulted();
  for (;;) {
    if (readError != 0) {
      out("\n");
      err("wodim: %s. read error on input file\n", std::strerror(readError));
      track.bytes = burned;
      return false;
    }
    if (inDrive == 0) {
      if (inputDone) break;
      if (factor != 0 && track.canStarve) {
        if (!options_.burnfree) {
          // The laser ran out of data in the middle of the track: the disc is spoilt.
          out("\n");
          constexpr Sense kLossOfStreaming = {0x3, "Medium Error", 0x0C, 0x09,
                                              "write error - loss of streaming"};
          traceError("write_g1", "2A 00 00 00 00 00 00 00 1F 00", kLossOfStreaming, 200);
          err("write track data: error after %lld bytes\n", run->burned);
          err("wodim: A write error occured.\n");
          err("wodim: Please properly read the error message above.\n");
          track.bytes = burned;
          return false;
        }
        ++run->burnFreeUses;
      }
      // BURN-Free: the drive stops the laser, waits for data and goes on where it was.
      fifo.waitData();
      clockStart = std::chrono::steady_clock::now();
      clockBytes = burned;
      feedDrive();
      continue;
    }
    long long n = std::min(kBurnChunk, inDrive);
    if (run->failAt >= 0 && run->burned + n >= run->failAt) {
      out("\n");
      constexpr Sense kWriteError = {0x3, "Medium Error", 0x0C, 0x00, "write error"};
      traceError("write_g1", "2A 00 00 00 00 00 00 00 1F 00", kWriteError, 200);
      err("wodim: A write error occured.\n");
      err("wodim: Please properly read the error message above.\n");
      track.bytes = burned;
      return false;
    }
    burned += n;
    run->burned += n;
    inDrive -= n;
    // The tool hands the drive the next piece while the laser burns this one.
    feedDrive();
    keepPace();
    progress();
  }
  run->puts += fifo.puts();
  run->timesFull += fifo.timesFull();
  track.bytes = burned;
  return true;
}

void Query::hangIfFaulted() const { ::diduvuvir::vdrive::hangIfFaulted(state_); }

void printBlankHelp() {
  err("Blanking options:\n");
  err("\tall\t\tblank the entire disk\n");
  err("\tdisc\t\tblank the entire disk\n");
  err("\tdisk\t\tblank the entire disk\n");
  err("\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n");
  err("\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n");
  err("\ttrack\t\tblank a track\n");
  err("\tunreserve\tunreserve a track\n");
  err("\ttrtail\t\tblank a track tail\n");
  err("\tunclose\t\tunclose last session\n");
  err("\tsession\t\tblank last session\n");
}

int Query::blankDisc() {
  const std::string& type = options_.blank;
  bool all = type == "all" || type == "disc" || type == "disk";
  bool fast = type == "fast" || type == "minimal";
  bool session = type == "session";
  if (!all && !fast && !session) {
    err("wodim: Blanking type '%s' is not available on this virtual drive yet.\n", type.c_str());
    return kFail;
  }
  if (!loadMedium()) return kFail;
  if (options_.verbose > 0) printATIP();
  if (!state_.erasable || !info_.canWrite(state_.medium)) {
    // The drive refuses BLANK on a write-once disc; the tool reports the sense and gives up.
    constexpr Sense kIncompatible = {0x5, "Illegal Request", 0x30, 0x05,
                                     "cannot write medium - incompatible format"};
    traceError("blank unit", "A1 00 00 00 00 00 00 00 00 00 00 00", kIncompatible, 9600);
    err("wodim: Cannot blank disk, aborting.\n");
    return kFail;
  }
  startLines("BLANK");
  out("%s\n", all    ? "Blanking entire disk"
              : fast ? "Blanking PMA, TOC, pregap"
                     : "Blanking last session");
  auto began = std::chrono::steady_clock::now();
  int speed = writeSpeed();
  // Blanking a whole disc takes as long as writing one; the fast way half a minute at 4x,
  // less on faster drives.
  pause(all ? static_cast<double>(state_.capacity) * kSectorSize / (speed * kBytesPerSecondAt1x)
            : 30.0 * 4 / speed);
  if (!options_.dummy) {
    FileLock lock(store_.lockPath(target_.drive));
    state_ = store_.readState(target_.drive);
    std::string image = store_.imagePath(target_.drive);
    DriveState before = state_;
    if (session && state_.sessions.size() > 1) {
      long gone = state_.sessions.back().start;
      state_.sessions.pop_back();
      while (!state_.tracks.empty() && state_.tracks.back().start >= gone) state_.tracks.pop_back();
      state_.closed = false;
      state_.next =
          state_.used() + (state_.sessions.size() == 1 ? kFirstSessionGap : kLaterSessionGap);
      if (::truncate(image.c_str(), static_cast<off_t>(state_.used()) * kSectorSize) != 0) {
        err("wodim: Cannot truncate %s: %s\n", image.c_str(), std::strerror(errno));
        return kFail;
      }
    } else {
      state_.loadBlank(state_.medium);
      ::unlink(image.c_str());
    }
    store_.writeState(target_.drive, state_);
    store_.dropAudio(target_.drive, before, state_.tracks.size());
  }
  out("Blanking time: %8.3fs\n",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  return 0;
}

int Query::run() {
  // The loader changes the disc after a tool opened the tray, so jobs run unattended.
  if (!options_.eject && !options_.load) loaderStep();
  // A hung query says nothing at all; a write hangs after its first progress line.
  if (options_.tracks.empty()) hangIfFaulted();
  // Like the real tool, -msinfo keeps quiet so its one line can be used as it is.
  bool quiet = options_.msinfo && options_.verbose == 0;
  if (!quiet) greet();
  if (options_.inq) {
    inquiry();
    return 0;
  }
  if (!quiet) inquiry();
  if (options_.prcap) {
    capabilities();
    return 0;
  }
  if (!options_.unsupported.empty()) {
    err("wodim: %s is not available on this virtual drive yet.\n", options_.unsupported.c_str());
    return kFail;
  }
  if (!quiet) driverLines();
  int result = 0;
  if (!options_.blank.empty()) {
    result = blankDisc();
  } else if (!options_.tracks.empty()) {
    result = record();
  }
  if (!options_.blank.empty() || !options_.tracks.empty()) {
    if (options_.eject) setTray(true);
    return result;
  }
  if (options_.load) {
    setTray(false);
    return 0;
  }
  if (options_.checkdrive) return 0;
  if (options_.toc || options_.atip || options_.msinfo) {
    if (!loadMedium()) {
      result = kFail;
    } else if (options_.toc) {
      result = printTOC();
    } else if (options_.atip) {
      result = printATIP();
    } else {
      result = printMsinfo();
    }
  } else if (!options_.eject) {
    err("wodim: No tracks specified. Need at least one.\n");
    return kFail;
  }
  if (options_.eject) setTray(true);
  return result;
}

}  // namespace

int cdrecordMain(const Args& args) {
  Options options = parseOptions(args);
  try {
    if (!options.badOption.empty()) {
      err("wodim: Bad Option: %s.\n", options.badOption.c_str());
      err("Usage: wodim [options] track1...trackn\n");
      err("\nUse\twodim -help\nto get a list of valid options.\n");
      err("\nUse\twodim blank=help\nto get a list of valid blanking options.\n");
      err("\nUse\twodim dev=b,t,l driveropts=help -checkdrive\n"
          "to get a list of drive specific options.\n");
      err("\nUse\twodim dev=help\nto get a list of possible SCSI transport specifiers.\n");
      return kFail;
    }
    if (options.version) {
      out("%s\n", kBanner);
      return 0;
    }
    if (options.help) {
      printHelp();
      return 0;
    }
    if (options.blank == "help") {
      printBlankHelp();
      return 0;
    }
    if (!options.badValue.empty()) {
      err("wodim: Bad value in option '%s'.\n", options.badValue.c_str());
      return kFail;
    }
    if (options.scanbus) return scanbus(options);
    if (options.dev.empty()) {
      // The tool looks for a drive of its own and, on a host without a driver to open,
      // fails as with a device that is not there.
      err("Device was not specified. Trying to find an appropriate drive...\n");
      cannotOpen();
      return kFail;
    }
    DriveStore store = DriveStore::fromEnvironment();
    std::optional<Target> target = parseDevice(options.dev);
    if (!target || !store.exists(target->drive)) {
      cannotOpen();
      return kFail;
    }
    return Query(std::move(store), options, *target).run();
  } catch (const Error& e) {
    err("wodim: %s\n", e.what());
    return kFail;
  }
}

}  // namespace diduvuvir::vdrive
