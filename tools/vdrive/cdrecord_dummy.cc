// cdrecord-dummy: the CD writing tool's command line on the virtual drives.
//
// Every line a caller may parse is laid out as the real tool prints it: the bus scan, the
// inquiry and capability lines, the SCSI trace that "-V" adds (the sense data of TEST
// UNIT READY tells a ready drive from an empty one, an open tray and a drive becoming
// ready), the TOC, the multisession numbers and the ATIP. Status and error lines go to
// standard error and the rest to standard output, as with the real tool; callers that
// merge the two see them in order because both are line buffered.
//
// Exit codes follow the real tool: 0 on success, 255 when the device cannot be opened,
// holds no usable disc or a command fails, and for a bad option.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <set>

#include "drive_store.h"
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

Options parseOptions(const Args& args) {
  Options options;
  for (const std::string& arg : args) {
    std::string word = arg.rfind("--", 0) == 0 ? arg.substr(1) : arg;
    size_t equals = word.find('=');
    if (equals != std::string::npos) {
      std::string name = word.substr(word[0] == '-' ? 1 : 0, equals - (word[0] == '-' ? 1 : 0));
      std::string value = word.substr(equals + 1);
      if (name == "dev") {
        options.dev = value;
      } else if (name == "blank") {
        if (options.unsupported.empty()) options.unsupported = "blanking";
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
      if (options.unsupported.empty()) options.unsupported = "copying";
    } else if (word == "-fix" || word == "-format" || word == "-setdropts") {
      if (options.unsupported.empty()) options.unsupported = word.substr(1);
    } else if (harmlessFlags().count(word) != 0) {
      // accepted and ignored
    } else if (word != "-" && word[0] == '-') {
      if (options.badOption.empty()) options.badOption = arg;
    } else if (options.unsupported.empty()) {
      options.unsupported = "writing";  // a track file, or "-" for standard input
    }
  }
  return options;
}

// How the device argument named the drive; the real tool greets each way differently.
enum class Addressing { kBus, kATAPI, kDeviceFile };

struct Target {
  int drive = -1;
  Addressing addressing = Addressing::kBus;
};

// "b,t,l" with bus 0 and lun 0 names drive t.
std::optional<int> busTarget(const std::string& text) {
  size_t first = text.find(',');
  size_t second = first == std::string::npos ? first : text.find(',', first + 1);
  if (second == std::string::npos) return std::nullopt;
  std::optional<int> bus = parseNumber<int>(text.substr(0, first));
  std::optional<int> target = parseNumber<int>(text.substr(first + 1, second - first - 1));
  std::optional<int> lun = parseNumber<int>(text.substr(second + 1));
  if (!bus || !target || !lun || *bus != 0 || *lun != 0) return std::nullopt;
  return *target;
}

std::optional<Target> parseDevice(const std::string& dev) {
  Target target;
  std::optional<int> n;
  if (dev.rfind("ATAPI:", 0) == 0) {
    target.addressing = Addressing::kATAPI;
    n = busTarget(dev.substr(6));
  } else if (dev.rfind("/dev/scd", 0) == 0 || dev.rfind("/dev/sr", 0) == 0) {
    target.addressing = Addressing::kDeviceFile;
    n = parseNumber<int>(std::string_view(dev).substr(dev[6] == 'c' ? 8 : 7));
  } else {
    n = busTarget(dev);
  }
  if (!n) return std::nullopt;
  target.drive = *n;
  return target;
}

void cannotOpen() {
  err("cdrecord: No such file or directory. Cannot open SCSI driver.\n");
  err("cdrecord: For possible targets try 'cdrecord -scanbus'.\n");
  err("cdrecord: For possible transport specifiers try 'cdrecord dev=help'.\n");
}

void printHelp() {
  err("Usage: cdrecord [options] track1...trackn\n");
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
  err("This cdrecord drives the virtual drives under VDRIVE_DIR; no hardware is used.\n");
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
  out("Using libscg version 'vdrive-1.0'.\n");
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
  if (state_.hasFault("not-ready")) return &kBecomingReady;
  return nullptr;
}

void Query::traceHead(const char* name, const char* cdb, int timeout) {
  err("\nExecuting '%s' command on Bus 0 Target %d, Lun 0 timeout %ds\n", name, target_.drive,
      timeout);
  err("CDB:  %s\n", cdb);
}

void Query::traceFinished(int timeout) { err("cmd finished after 0.001s timeout %ds\n", timeout); }

void Query::traceError(const char* name, const char* cdb, const Sense& sense, int timeout) {
  err("cdrecord: Input/output error. %s: scsi sendcmd: no error\n", name);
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
      err("Warning: Open by 'devname' is unintentional and not supported.\n");
      out("Linux sg driver version: 3.5.34\n");
      break;
  }
  out("Using libscg version 'vdrive-1.0'.\n");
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
    err("Inquiry Data   : 05 80 02 32 1F 00 00 10 ...\n");
  }
  out("Device type    : Removable CD-ROM\n");
  out("Version        : 0\n");
  out("Response Format: 2\n");
  out("Capabilities   : \n");
  out("Vendor_info    : '%s'\n", padded(info_.vendor, 8).c_str());
  out("Identifikation : '%s'\n", padded(info_.model, 16).c_str());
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

void Query::setTray(bool open) {
  FileLock lock(store_.lockPath(target_.drive));
  state_ = store_.readState(target_.drive);
  if (state_.trayOpen == open) return;
  state_.trayOpen = open;
  // Closing on an empty tray finds the drive's next blank disc there, unless the drive
  // is set to load nothing or is told to see no disc.
  if (!open && !state_.hasMedium() && info_.autoload != "none" && !state_.hasFault("no-medium")) {
    state_.loadBlank(info_.autoload);
    ::unlink(store_.imagePath(target_.drive).c_str());
  }
  store_.writeState(target_.drive, state_);
}

bool Query::loadMedium() {
  if (state_.trayOpen) setTray(false);
  if (unitSense() != nullptr) {
    err("cdrecord: No disk / Wrong disk!\n");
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
    err("cdrecord: Cannot read TOC header\n");
    return kFail;
  }
  if (!state_.written || state_.sessions.empty()) {
    traceError("read toc", cdb, kInvalidField, 240);
    err("cdrecord: Cannot read TOC header\n");
    err("cdrecord: No disk / Wrong disk!\n");
    return kFail;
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
    err("cdrecord: Cannot read session offset\n");
    return kFail;
  }
  if (state_.closed || state_.next < 0 || state_.hasFault("full")) {
    err("cdrecord: Cannot read first writable address\n");
    return kFail;
  }
  out("%ld,%ld\n", state_.sessions.back().start, state_.next);
  return 0;
}

int Query::run() {
  if (auto it = state_.faults.find("hang"); it != state_.faults.end()) {
    // A hung tool: it says nothing and ends only when killed or the time is up.
    std::optional<long> seconds = parseNumber<long>(it->second);
    if (!seconds || *seconds <= 0) {
      for (;;) ::pause();
    }
    ::sleep(static_cast<unsigned>(*seconds));
  }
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
    err("cdrecord: %s is not available on this virtual drive yet.\n", options_.unsupported.c_str());
    return kFail;
  }
  if (!quiet) driverLines();
  if (options_.load) {
    setTray(false);
    return 0;
  }
  if (options_.checkdrive) return 0;
  int result = 0;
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
    err("cdrecord: No tracks specified. Need at least one.\n");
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
      err("cdrecord: Bad Option: %s.\n", options.badOption.c_str());
      err("Usage: cdrecord [options] track1...trackn\n");
      err("\nUse\tcdrecord -help\nto get a list of valid options.\n");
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
    if (options.scanbus) return scanbus(options);
    if (options.dev.empty()) {
      err("cdrecord: No target specified: use dev=b,t,l.\n");
      return kFail;
    }
    DriveStore store = DriveStore::fromEnvironment();
    std::optional<Target> target = parseDevice(options.dev);
    if (!target || !store.exists(target->drive)) {
      out("%s\n", kBanner);
      out("scsidev: '%s'\n", options.dev.c_str());
      cannotOpen();
      return kFail;
    }
    return Query(std::move(store), options, *target).run();
  } catch (const Error& e) {
    err("cdrecord: %s\n", e.what());
    return kFail;
  }
}

}  // namespace diduvuvir::vdrive
