// The control command "vdrive": adds virtual drives and plays the operator who puts discs
// in, takes them out and breaks things.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "drive_store.h"
#include "personalities.h"

namespace diduvuvir::vdrive {

namespace {

// Runs the operator's side of the virtual drives: it parses one subcommand, changes a drive's
// stored state and files, and turns failures into exit codes. controlMain picks the handler, which
// checks its arguments, asks DriveStore for the drive and, when it changes an existing drive,
// takes that drive's FileLock before reading the DriveState it edits and writes back. Nothing is
// held in memory between runs, so the store is the only link between one command and the next.
// Handlers report trouble by throwing: UsageError for a bad command line, Error for a request the
// drive cannot meet.
constexpr int kUsageExit = 2;

// Used both by help, on stdout, and by usage errors, on stderr after the message. It ends in a
// newline, so neither print adds one. The defaults it names are set in add() and must be kept in
// step with it.
const char kUsage[] =
    "usage: vdrive add [--writes LIST] [--medium TYPE] [--name TEXT] [--vendor TEXT]\n"
    "                  [--revision TEXT] [--autoload MODE] [--speed N]\n"
    "       vdrive status\n"
    "       vdrive insert N TYPE [--image FILE] [--closed] [--capacity SECTORS]\n"
    "       vdrive eject N [--keep FILE]\n"
    "       vdrive move FROM TO\n"
    "       vdrive autoload N MODE\n"
    "       vdrive fault N NAME [VALUE]\n"
    "       vdrive clear N [NAME]\n"
    "LIST: comma list of CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, BD-R, BD-RE, or none\n"
    "      (a reader); default CD-R,CD-RW.\n"
    "TYPE: a medium type; for add the blank medium loaded when the tray closes on an\n"
    "      empty drive (default CD-R, none: no auto-load); insert also takes CD-ROM and\n"
    "      DVD-ROM with --image. --capacity makes a disc smaller than its type's standard\n"
    "      one (a BD also larger, up to a triple-layer disc).\n"
    "N:    the highest speed the drive writes CDs at (default 48).\n"
    "MODE: what the loader does after a tool opened the tray: fresh (default) closes on\n"
    "      the same disc when the tray is closed again at once, and takes the disc out and\n"
    "      closes on a new blank one when the tray stood open long enough to change it;\n"
    "      same always closes on the same disc; off leaves the tray open until insert.\n"
    "      Written discs taken out are kept under N/discs.\n"
    "FROM TO: move takes the disc out of drive FROM, leaving its tray open, and puts it\n"
    "      into drive TO as it is (audio tracks too) in place of the disc TO held.\n"
    "NAME: no-medium, never-ready (the disc never spins up; the DVD tools find the\n"
    "      device busy), bad-toc, full,\n"
    "      media-error PERCENT (the write fails there), hang [SECONDS] (a query says\n"
    "      nothing, a write stops after its first progress line; until killed, or for\n"
    "      that long).\n"
    "State lives in the directory named by VDRIVE_DIR.\n";

// A wrong command line: the message is printed with the usage text.
class UsageError : public Error {
 public:
  using Error::Error;
};

// Field texts are printed between single quotes in fixed-width columns, so they must fit
// and hold no quote.
std::string checkField(const std::string& what, const std::string& text, size_t width) {
  // The width counts bytes. The loop below admits only single-byte characters, so for accepted
  // text bytes and columns are the same.
  if (text.empty() || text.size() > width) {
    throw UsageError(what + " must have 1 to " + std::to_string(width) + " characters");
  }
  for (char c : text) {
    // Bytes above 127 are refused whether char is signed or not: they are negative and fall below
    // 32, or stay above 126. A space is 32 and passes.
    if (c < 32 || c > 126 || c == '\'') {
      throw UsageError(what + " must be printable and hold no single quote");
    }
  }
  return text;
}

// Marks each named type in a table parallel to writableTypes() and reads the table back, so the
// result follows that order and holds no duplicates: "CD-RW,CD-R,CD-RW" and "CD-R,CD-RW" give the
// same list.
std::vector<std::string> parseWrites(const std::string& list) {
  if (list == "none") return {};
  std::vector<bool> wanted(writableTypes().size(), false);
  size_t begin = 0;
  // The <= lets a trailing comma count as one more, empty item: for "CD-R," begin becomes 5, the
  // size of the list, and the empty text goes through the same name check as the others.
  while (begin <= list.size()) {
    size_t comma = list.find(',', begin);
    std::string item = list.substr(begin, comma == std::string::npos ? comma : comma - begin);
    std::optional<std::string> type = canonicalMedium(item);
    // Pressed types have canonical names too, so they need their own test here; a type missing
    // from writableTypes() would otherwise match nothing below and be dropped without a word.
    if (!type || isPressed(*type)) throw UsageError("unknown medium type in --writes: " + item);
    for (size_t i = 0; i < writableTypes().size(); ++i) {
      if (writableTypes()[i] == *type) wanted[i] = true;
    }
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  std::vector<std::string> writes;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i]) writes.push_back(writableTypes()[i]);
  }
  return writes;
}

// Model names that tell what the drive does, as real drives' names do.
std::string defaultModel(const DriveInfo& info) {
  bool dvd = false;
  bool bd = false;
  bool rewritable = false;
  for (const std::string& type : info.writes) {
    dvd = dvd || isDVD(type);
    bd = bd || isBD(type);
    rewritable = rewritable || isErasable(type);
  }
  // The order decides the name: a reader first, then BD over DVD over CD, so a drive writing CD-R,
  // DVD-R and BD-R is a BDRW. The speeds in info must be filled in before this is called. A
  // CD-R-only drive at 24 becomes "CD-R 24X".
  if (!info.isWriter()) return "DVD-ROM 16X";
  if (bd) return "BDRW " + std::to_string(info.writeSpeedBD) + "X";
  if (dvd) return "DVDRW 16X";
  // A CD writer's name tells its top writing speed, as real ones do.
  return (rewritable ? "CD-RW " : "CD-R ") + std::to_string(info.writeSpeedCD) + "X";
}

// Steps the caller's index onto the value, so the caller's own ++i then goes on to the next
// option. Whatever follows the option is taken as its value, even text starting with dashes. The
// result refers into args.
const std::string& value(const Args& args, size_t* i) {
  if (*i + 1 >= args.size()) throw UsageError(args[*i] + " needs a value");
  return args[++*i];
}

// Text that is no number is a usage error and exits with 2; a well-formed number without a drive
// is a plain Error and exits with 1.
int driveNumber(const DriveStore& store, const std::string& text) {
  std::optional<int> n = parseNumber<int>(text);
  if (!n) throw UsageError("not a drive number: " + text);
  if (!store.exists(*n)) throw Error("no drive " + text);
  return *n;
}

// The top writing speed of a BD writer, in BD speeds (1x: 36 Mbit/s).
constexpr int kBDWriteSpeed = 6;

// Options are only collected in the loop; what depends on several of them is worked out
// afterwards, so their order on the command line does not matter. When an option is repeated, the
// last one wins.
int add(const Args& args) {
  DriveInfo info;
  info.vendor = "VDRIVE";
  info.revision = "1.0";
  info.writes = {"CD-R", "CD-RW"};
  std::string model;
  std::string medium = "CD-R";
  std::string mode = "fresh";
  int cdSpeed = 48;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--writes") {
      info.writes = parseWrites(value(args, &i));
    } else if (args[i] == "--medium") {
      medium = value(args, &i);
    } else if (args[i] == "--name") {
      model = checkField("--name", value(args, &i), 16);
    } else if (args[i] == "--vendor") {
      info.vendor = checkField("--vendor", value(args, &i), 8);
    } else if (args[i] == "--autoload") {
      mode = value(args, &i);
      if (!isAutoloadMode(mode)) throw UsageError("--autoload must be fresh, same or off");
    } else if (args[i] == "--speed") {
      std::optional<int> speed = parseNumber<int>(value(args, &i));
      if (!speed || *speed < 1 || *speed > 999) throw UsageError("--speed must be 1 to 999");
      cdSpeed = *speed;
    } else if (args[i] == "--revision") {
      info.revision = checkField("--revision", value(args, &i), 4);
    } else {
      throw UsageError("unknown option " + args[i]);
    }
  }
  // A BD writer reads and writes DVDs' way too: it reads DVDs whatever it writes.
  for (const std::string& type : info.writes) {
    // For example, CD-R alone sets neither flag, DVD-R sets only readsDVD, and BD-R sets both.
    info.readsDVD = info.readsDVD || isDVDOrBD(type);
    info.readsBD = info.readsBD || isBD(type);
  }
  if (!info.isWriter()) info.readsDVD = true;
  // --speed is a writing speed, and it raises the reading speed only above 48: 16 gives a drive
  // that writes at 16 and reads at 48, 52 gives 52 for both. A drive that writes no CD type gets a
  // CD writing speed of 0.
  info.readSpeedCD = std::max(48, cdSpeed);
  info.readSpeedDVD = info.readsDVD ? 16 : 0;
  info.writeSpeedCD = info.canWrite("CD-R") || info.canWrite("CD-RW") ? cdSpeed : 0;
  info.writeSpeedDVD = 0;
  for (const std::string& type : info.writes) {
    if (isDVD(type)) info.writeSpeedDVD = 16;
    if (isBD(type)) info.writeSpeedBD = kBDWriteSpeed;
  }
  // Comes after the speeds because defaultModel() puts them in the name.
  info.model = model.empty() ? defaultModel(info) : model;

  DriveState state;
  // Two fields share the name autoload: in DriveState it is the mode (fresh, same, off), in
  // DriveInfo below it is the type of the blank to load, or "none".
  state.autoload = mode;
  if (medium != "none") {
    std::optional<std::string> type = canonicalMedium(medium);
    if (!type || isPressed(*type)) throw UsageError("--medium must be a blank medium type or none");
    if (!info.canRead(*type)) throw UsageError("this drive cannot read " + *type);
    info.autoload = *type;
    // A new drive starts with its tray closed, so it holds what closing loads.
    state.loadBlank(*type);
  } else {
    info.autoload = "none";
  }
  // Every check above throws before this point, so a refused command adds no drive. The number
  // goes alone on stdout, where a script can pick it up.
  std::printf("%d\n", DriveStore::fromEnvironment().addDrive(info, state));
  return 0;
}

int status(const Args& args) {
  if (args.size() != 1) throw UsageError("status takes no arguments");
  DriveStore store = DriveStore::fromEnvironment();
  // Drives are numbered from 0. Each state is read on its own and without a lock taken here, so
  // the listing is not one snapshot of all drives.
  for (int n = 0, count = store.driveCount(); n < count; ++n) {
    DriveState state = store.readState(n);
    const char* kind = !state.hasMedium() ? "-" : state.written ? "written" : "blank";
    std::string faults;
    for (const auto& [name, faultValue] : state.faults) {
      // The first fault brings the " faults=" prefix, later ones a comma, so a drive without
      // faults gets no such column. A fault with a value prints as name:value, such as
      // media-error:50.
      faults +=
          (faults.empty() ? " faults=" : ",") + name + (faultValue.empty() ? "" : ":" + faultValue);
    }
    std::printf("%d %s %s %s %ld%s\n", n, state.trayOpen ? "open" : "closed", state.medium.c_str(),
                kind, state.used(), faults.c_str());
  }
  return 0;
}

// Builds the new disc as a blank of the given type, then, with --image, fills it with one session
// covering the image. The result replaces whatever the drive held and closes the tray.
int insert(const Args& args) {
  if (args.size() < 3) throw UsageError("insert needs a drive number and a medium type");
  DriveStore store = DriveStore::fromEnvironment();
  int n = driveNumber(store, args[1]);
  std::optional<std::string> type = canonicalMedium(args[2]);
  if (!type) throw UsageError("unknown medium type " + args[2]);
  std::string image;
  bool closed = false;
  std::optional<long> capacity;
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--image") {
      image = value(args, &i);
    } else if (args[i] == "--capacity") {
      capacity = parseNumber<long>(value(args, &i));
      if (!capacity || *capacity < 1) throw UsageError("--capacity needs a number of sectors");
    } else if (args[i] == "--closed") {
      closed = true;
    } else {
      throw UsageError("unknown option " + args[i]);
    }
  }
  DriveInfo info = store.readInfo(n);
  if (!info.canRead(*type)) throw Error("drive " + args[1] + " cannot read " + *type);
  if (image.empty() && isPressed(*type)) throw UsageError("a " + *type + " needs --image");

  // Held until the function returns, so no other holder of this lock can change the state between
  // the read here and the write at the end.
  FileLock lock(store.lockPath(n));
  DriveState state = store.readState(n);
  // loadBlank() below overwrites the description of the disc being replaced; dropAudio() still
  // needs it at the end.
  DriveState old = state;
  state.loadBlank(*type);
  // A smaller disc than the type's standard one: how full discs behave. A BD may also be
  // larger, as its dual- and triple-layer discs are.
  if (capacity) {
    // loadBlank() has just set the standard capacity, which is the upper bound for everything but
    // BD. A larger request is cut down to the bound, not refused. The image is measured against
    // this result, so with --capacity 1000 an image of 1001 sectors does not fit.
    state.capacity = std::min(*capacity, isBD(*type) ? kBDTripleLayerCapacity : state.capacity);
  }
  if (!image.empty()) {
    long long bytes = copyFileAtomically(image, store.imagePath(n), kSectorSize);
    // Rounds up, so a partly filled last sector counts as a whole one: one byte more than a sector
    // makes two sectors.
    long sectors = static_cast<long>((bytes + kSectorSize - 1) / kSectorSize);
    if (sectors == 0 || sectors > state.capacity) {
      ::unlink(store.imagePath(n).c_str());
      throw Error("the image " + image + " is empty or larger than a " + *type);
    }
    state.written = true;
    state.sessions = {Session{0, sectors}};
    // Pressed discs are closed whether or not --closed was given. The option is looked at only
    // here, so it has no effect on a blank.
    state.closed = closed || isPressed(*type);
    if (state.closed) {
      // A closed disc takes no further session, so it has no next writable address; -1 marks that.
      state.next = -1;
    } else if (isDVDOrBD(*type)) {
      // DVD sessions start on 16-sector (32 KB) boundaries.
      state.next = (sectors + 15) / 16 * 16;
    } else {
      state.next = sectors + kFirstSessionGap;
    }
  }
  state.trayOpen = false;
  // For a blank the state goes first and the old image after it: a stop in between leaves a stray
  // image file, not a state that calls a disc written without its data.
  store.writeState(n, state);
  if (image.empty()) ::unlink(store.imagePath(n).c_str());
  store.dropAudio(n, old);
  return 0;
}

// Works on an empty drive too, where it leaves the tray open; only --keep insists on a written
// disc.
int eject(const Args& args) {
  if (args.size() < 2) throw UsageError("eject needs a drive number");
  DriveStore store = DriveStore::fromEnvironment();
  int n = driveNumber(store, args[1]);
  std::string keep;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--keep") {
      keep = value(args, &i);
    } else {
      throw UsageError("unknown option " + args[i]);
    }
  }
  FileLock lock(store.lockPath(n));
  DriveState state = store.readState(n);
  // The copy for --keep is made before anything in the drive changes, so if it throws, the disc
  // stays in and the tray as it was.
  if (!keep.empty()) {
    if (!state.hasMedium() || !state.written)
      throw Error("drive " + args[1] + " holds no written disc");
    copyFileAtomically(store.imagePath(n), keep, 0);
  }
  // Must see the state before removeMedium() wipes the description of the disc. An empty result
  // means there is no path to print.
  std::string kept = store.keepDisc(n, state);
  if (!kept.empty()) std::printf("%s\n", kept.c_str());
  state.removeMedium();
  state.trayOpen = true;
  state.openedAt = 0;  // by hand: the loader leaves it to the operator
  // Written before the image is unlinked, so the state no longer refers to the disc when its data
  // goes.
  store.writeState(n, state);
  ::unlink(store.imagePath(n).c_str());
  return 0;
}

// The operator carrying a disc from one drive to another: how a disc a writer made
// becomes the master in a reader, whatever its tracks are.
int move(const Args& args) {
  if (args.size() != 3) throw UsageError("move needs the drive to take from and the drive to fill");
  DriveStore store = DriveStore::fromEnvironment();
  int from = driveNumber(store, args[1]);
  int to = driveNumber(store, args[2]);
  // With one drive as both ends, the last write below would store the emptied source over the
  // loaded target and lose the disc.
  if (from == to) throw UsageError("move needs two different drives");
  // The lower drive's lock first, so moves in opposite directions cannot deadlock.
  FileLock first(store.lockPath(std::min(from, to)));
  FileLock second(store.lockPath(std::max(from, to)));
  // Read only once both locks are held; the checks that follow throw before any file has been
  // moved.
  DriveState source = store.readState(from);
  if (!source.hasMedium()) throw Error("drive " + args[1] + " holds no disc");
  if (!store.readInfo(to).canRead(source.medium)) {
    throw Error("drive " + args[2] + " cannot read " + source.medium);
  }
  DriveState target = store.readState(to);
  // Takes both states as they still stand, source with the disc to carry and target with the disc
  // it replaces. loadDisc() must come after this, and removeMedium() after loadDisc(), which reads
  // the source's disc.
  store.moveDiscFiles(from, source, to, target);
  target.loadDisc(source);
  target.trayOpen = false;
  source.removeMedium();
  source.trayOpen = true;
  source.openedAt = 0;  // by hand: the loader leaves it to the operator
  // The receiving drive is written first: a stop between the two writes leaves the disc recorded
  // in both drives, not in neither.
  store.writeState(to, target);
  store.writeState(from, source);
  return 0;
}

// Changes only the mode in the drive's state; the disc, the tray and the type of blank chosen at
// add stay as they are.
int autoload(const Args& args) {
  if (args.size() != 3) throw UsageError("autoload needs a drive number and a mode");
  DriveStore store = DriveStore::fromEnvironment();
  int n = driveNumber(store, args[1]);
  if (!isAutoloadMode(args[2])) throw UsageError("the mode must be fresh, same or off");
  FileLock lock(store.lockPath(n));
  DriveState state = store.readState(n);
  state.autoload = args[2];
  store.writeState(n, state);
  return 0;
}

// Faults are stored by name, so different ones add up on a drive, while setting the same one again
// replaces its value. They stay until clear removes them.
int fault(const Args& args) {
  if (args.size() < 3 || args.size() > 4) throw UsageError("fault needs a drive number and a name");
  DriveStore store = DriveStore::fromEnvironment();
  int n = driveNumber(store, args[1]);
  const std::string& name = args[2];
  bool needsValue = false;
  bool takesValue = false;
  if (!isKnownFault(name, &needsValue, &takesValue)) throw UsageError("unknown fault " + name);
  // An empty fourth argument counts as no value, the same as leaving it out.
  std::string faultValue = args.size() == 4 ? args[3] : "";
  if (needsValue && faultValue.empty()) throw UsageError(name + " needs a value");
  if (!takesValue && !faultValue.empty()) throw UsageError(name + " takes no value");
  if (!faultValue.empty()) {
    std::optional<long> number = parseNumber<long>(faultValue);
    // Only media-error has an upper limit here, being a percentage: 100 passes, 101 is refused,
    // while "hang 600" is fine. The number is parsed just as a check; the text itself is stored.
    if (!number || (name == "media-error" && *number > 100)) {
      throw UsageError("bad value for " + name + ": " + faultValue);
    }
  }
  FileLock lock(store.lockPath(n));
  DriveState state = store.readState(n);
  state.faults[name] = faultValue;
  store.writeState(n, state);
  return 0;
}

int clear(const Args& args) {
  if (args.size() < 2 || args.size() > 3) throw UsageError("clear needs a drive number");
  DriveStore store = DriveStore::fromEnvironment();
  int n = driveNumber(store, args[1]);
  FileLock lock(store.lockPath(n));
  DriveState state = store.readState(n);
  if (args.size() == 3) {
    // The name is not checked against the known faults: one that is not set erases nothing and the
    // command still succeeds.
    state.faults.erase(args[2]);
  } else {
    state.faults.clear();
  }
  store.writeState(n, state);
  return 0;
}

}  // namespace

// Returns the exit code: 0 for success, 1 for an Error, kUsageExit for a wrong command line. The
// UsageError handler has to stand before the one for its base class Error, which would otherwise
// catch both and print no usage text. Exceptions of other types pass through to the caller.
int controlMain(const Args& args) {
  try {
    // Must come before args[0] is read. The handlers get the whole list including the command
    // name, which is why their own arguments start at index 1.
    if (args.empty()) throw UsageError("no command given");
    const std::string& command = args[0];
    if (command == "add") return add(args);
    if (command == "status") return status(args);
    if (command == "insert") return insert(args);
    if (command == "eject") return eject(args);
    if (command == "move") return move(args);
    if (command == "autoload") return autoload(args);
    if (command == "fault") return fault(args);
    if (command == "clear") return clear(args);
    if (command == "help" || command == "--help" || command == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    throw UsageError("unknown command " + command);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vdrive: %s\n%s", e.what(), kUsage);
    return kUsageExit;
  } catch (const Error& e) {
    std::fprintf(stderr, "vdrive: %s\n", e.what());
    return 1;
  }
}

}  // namespace diduvuvir::vdrive
