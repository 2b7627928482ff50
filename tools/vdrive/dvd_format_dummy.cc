// dvd+rw-format-dummy: the DVD formatting tool on the virtual drives.
//
// A blank DVD+RW is formatted; a DVD-RW is put in restricted overwrite mode, after which
// it is overwritten in place like a DVD+RW (or, with -blank, made a blank sequential disc
// again). A disc formatted before is formatted again only with -force, which wipes it.
// A BD-RE is formatted as a DVD+RW is; a BD-R takes a format (its spare area) once, and
// only with -force.
// The progress goes to standard error as the real tool prints it: "* formatting" and the
// percent, which every update rewrites with backspaces.
//
// Exit codes as the real tool's: 0, or 1 with a ":-(" line for every failure.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dvd_drive.h"
#include "personalities.h"

namespace diduvuvir::vdrive {

namespace {

constexpr int kFail = 1;
// Seconds of virtual drive time a format (and a full blank) takes; a minimal blank is
// quicker.
constexpr double kFormatSeconds = 40;
constexpr double kQuickBlankSeconds = 10;

struct Options {
  std::string device;
  bool force = false;
  bool blank = false;
  bool fullBlank = false;
  bool leadOut = false;
  std::string bad;
};

Options parseOptions(const Args& args) {
  Options options;
  for (const std::string& arg : args) {
    if (arg == "-force" || arg == "-force=full") {
      options.force = true;
    } else if (arg == "-blank" || arg == "-blank=full") {
      options.blank = true;
      options.fullBlank = arg == "-blank=full";
    } else if (arg == "-lead-out") {
      options.leadOut = true;
    } else if (!arg.empty() && arg[0] == '/' && options.device.empty()) {
      // The real tool takes only a path from the root for the device, and answers
      // anything else with its usage.
      options.device = arg;
    } else if (options.bad.empty()) {
      options.bad = arg;
    }
  }
  return options;
}

// Shows `what` ("formatting", "blanking") going from 0 to 100 percent over `seconds`,
// each update written over the last one; hangs after the first update when the drive is
// told to.
void progress(const char* what, double seconds, const DriveState& state) {
  // As the real tool: "* formatting 0.0%", then each figure over the last one, as many
  // backspaces before it as the last one took.
  int shown =
      std::fprintf(stderr, "* %s %.1f%%", what, 0.0) - static_cast<int>(std::strlen(what)) - 3;
  dvd::hangIfFaulted(state);
  static const std::string backspaces(16, '\b');
  for (int step = 1; step <= 100; ++step) {
    dvd::pause(seconds / 100);
    shown =
        std::fprintf(stderr, "%.*s%.1f%%", shown, backspaces.c_str(), static_cast<double>(step)) -
        shown;
  }
  std::fprintf(stderr, "\n");
}

}  // namespace

int dvdFormatMain(const Args& args) {
  std::fprintf(stderr,
               "* BD/DVD\u00b1RW/-RAM format utility by <vdrive@localhost>, version 7.1.\n");
  const Options options = parseOptions(args);
  if (!options.bad.empty() || options.device.empty()) {
    // The real tool ends its usage with 0.
    std::fprintf(stderr,
                 "- usage: %s [-force[=full]] [-lead-out|-blank[=full]]\n"
                 "         [-ssa[=none|default|max|XXXm]] /dev/dvd\n",
                 dvd::programName().c_str());
    return 0;
  }
  try {
    DriveStore store = DriveStore::fromEnvironment();
    const int drive = dvd::openDrive(store, options.device);
    if (drive < 0) {
      // As the real tool: the complaint, and 0 for its exit code.
      std::fprintf(stderr, ":-( unable to open(\"%s\"): %s\n", options.device.c_str(),
                   std::strerror(errno));
      return 0;
    }
    DriveState state = dvd::readyDrive(store, drive);
    // Without a disc the drive's profile is none the tool formats either.
    const bool noMedium = !state.hasMedium() || state.hasFault("no-medium");
    const DriveInfo info = store.readInfo(drive);
    const std::string type = state.medium;
    const bool bd = type == "BD-RE" || type == "BD-R";
    if (noMedium || (type != "DVD+RW" && type != "DVD-RW" && !bd) || !info.canWrite(type)) {
      std::fprintf(stderr,
                   ":-( mounted media doesn't appear to be DVD\u00b1RW, DVD-RAM or Blu-ray\n");
      return kFail;
    }
    if ((options.blank && type != "DVD-RW") || (options.leadOut && bd)) {
      std::fprintf(stderr, "- illegal command-line option for this media.\n");
      return kFail;
    }
    const bool formatted = dvd::overwritable(state) && (state.formatted || state.written);
    if (bd) {
      std::fprintf(stderr, "* %.1fGB BD media detected.\n",
                   static_cast<double>(state.capacity) * kSectorSize / 1e9);
      if (type == "BD-R" && (state.formatted || state.written)) {
        std::fprintf(stderr, "- BD-R can be pre-formatted only once\n");
        return kFail;
      }
      if (type == "BD-R" && !options.force) {
        std::fprintf(stderr,
                     "- as BD-R can be pre-formance only once, I've chosen\n"
                     "  to insist on -force option.\n");
        return kFail;
      }
      if (type == "BD-RE" && (state.formatted || state.written) && !options.force) {
        std::fprintf(stderr,
                     "- you have the option to re-run %s with:\n"
                     "  -format=full  to perform (lengthy) Full Certification;\n"
                     "  -ssa[=none|default|max|XXX[GM]]\n"
                     "                to eliminate or adjust Spare Area.\n",
                     dvd::programName().c_str());
        return kFail;
      }
    } else if (type == "DVD+RW") {
      std::fprintf(stderr, "* 4.7GB DVD+RW media detected.\n");
    } else {
      std::fprintf(stderr, "* 4.7GB DVD-RW media in %s mode detected.\n",
                   formatted ? "Restricted Overwrite" : "Sequential");
    }
    if (options.leadOut) {
      // Where the lead-out goes is no matter on a virtual disc: nothing to relocate.
      std::fprintf(stderr, "* relocating lead-out .\n");
      return 0;
    }
    if (formatted && !options.force && !options.blank) {
      std::fprintf(stderr,
                   "- media is already formatted, lead-out is currently at\n"
                   "  %ld KiB which is 100.0%% of total capacity.\n"
                   "- you have the option to re-run %s with:\n"
                   "  -lead-out  to elicit lead-out relocation for better\n"
                   "             DVD-ROM compatibility, data is not affected;\n"
                   "  -force     to enforce new format (not recommended)\n"
                   "             and wipe the data.\n",
                   state.capacity * 2, dvd::programName().c_str());
      return kFail;
    }

    if (options.blank) {
      progress("blanking", options.fullBlank ? kFormatSeconds : kQuickBlankSeconds, state);
    } else {
      progress("formatting", kFormatSeconds, state);
    }
    FileLock lock(store.lockPath(drive));
    DriveState now = store.readState(drive);
    if (now.medium != state.medium || now.trayOpen) {
      std::fprintf(stderr,
                   ":-[ FORMAT UNIT failed with SK=6h/NOT READY TO READY CHANGE, MEDIUM MAY HAVE "
                   "CHANGED]: %s\n",
                   std::strerror(EIO));
      return kFail;
    }
    // Formatting and blanking both leave a disc with nothing on it.
    now.loadBlank(type);
    now.formatted = !options.blank;
    store.writeState(drive, now);
    ::unlink(store.imagePath(drive).c_str());
    return 0;
  } catch (const Error& e) {
    std::fprintf(stderr, ":-( %s\n", e.what());
    return kFail;
  }
}

}  // namespace diduvuvir::vdrive
