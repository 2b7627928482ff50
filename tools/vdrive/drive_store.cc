/*
 * Keeps each virtual drive as a numbered directory holding a description file, a state file, a
 * disc image and audio track files, and turns the two text files into structs and back. A caller
 * reads a state, changes the struct in memory and stores it with writeState; the methods that
 * keep, move or drop discs touch the medium's files at once, so the state has to be written
 * afterwards to match. Text files are replaced whole by a rename, so a reader meets the old or the
 * new one. Apart from addDrive the store's methods take no lock, so a read-change-write sequence
 * needs a FileLock around it.
 */
#include "drive_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace diduvuvir::vdrive {

namespace {

// Describes errno as it stands at the call, for example "Cannot open /x: No such file or
// directory".
std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, by when its number may belong to another
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether close succeeded.
  bool close() {
    // The member is cleared before closing so that the destructor does not close the number again.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// A name beside `path` that no other process uses at the same time.
std::string tempNameFor(const std::string& path) {
  // The name stays in the same directory, hence on the same file system, which rename needs to
  // replace the target in one step.
  return path + ".tmp." + std::to_string(::getpid());
}

// write may take fewer bytes than offered, so this loops: of 10 bytes with 4 taken, data moves on
// by 4 and 6 remain. The path serves only the error message.
void writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(errnoText("Cannot write", path));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// stat follows symbolic links, so a link to a directory counts; a missing path gives false.
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Splits "key value..." into key and the rest of the line.
std::pair<std::string, std::string> splitKey(const std::string& line) {
  size_t blank = line.find(' ');
  // A bare word such as "end" is a key with an empty value.
  if (blank == std::string::npos) return {line, ""};
  // Only the first blank splits, so "session 0 512" gives "session" and "0 512", and readState
  // splits the value again.
  return {line.substr(0, blank), line.substr(blank + 1)};
}

std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    // Empty parts are dropped: "CD-R,,CD-RW" gives two entries and an empty text gives none.
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::string joinComma(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ',';
    text += part;
  }
  return text;
}

// A malformed number yields the fallback instead of an error. Minus signs are accepted because an
// empty drive stores "next -1".
long numberOr(const std::string& text, long fallback) {
  return parseNumber<long>(text, Minus::kAllowed).value_or(fallback);
}

}  // namespace

const std::vector<std::string>& writableTypes() {
  static const std::vector<std::string> types = {"CD-R",  "CD-RW",  "DVD-R", "DVD-RW",
                                                 "DVD+R", "DVD+RW", "BD-R",  "BD-RE"};
  return types;
}

// Compares without regard to case and returns the spelling used everywhere else, so "dvd+rw"
// becomes "DVD+RW". The other functions here compare types exactly and need that spelling.
std::optional<std::string> canonicalMedium(const std::string& text) {
  static const std::vector<std::string> all = {"CD-R",   "CD-RW", "DVD-R", "DVD-RW", "DVD+R",
                                               "DVD+RW", "BD-R",  "BD-RE", "CD-ROM", "DVD-ROM"};
  for (const std::string& type : all) {
    // The sizes must match first, because std::equal reads as many characters from text as type
    // has.
    if (type.size() == text.size() &&
        std::equal(type.begin(), type.end(), text.begin(), [](char a, char b) {
          // toupper is undefined for negative values, which a plain char can hold, hence the
          // casts.
          return std::toupper(static_cast<unsigned char>(a)) ==
                 std::toupper(static_cast<unsigned char>(b));
        })) {
      return type;
    }
  }
  return std::nullopt;
}

// rfind with position 0 tests only the start of the string, so this is a prefix check that also
// covers "DVD-ROM".
bool isDVD(const std::string& type) { return type.rfind("DVD", 0) == 0; }
bool isBD(const std::string& type) { return type.rfind("BD", 0) == 0; }
bool isDVDOrBD(const std::string& type) { return isDVD(type) || isBD(type); }
bool isErasable(const std::string& type) {
  return type == "CD-RW" || type == "DVD-RW" || type == "DVD+RW" || type == "BD-RE";
}
bool isPressed(const std::string& type) { return type == "CD-ROM" || type == "DVD-ROM"; }
// Whatever is neither BD nor DVD gets the CD capacity, so an unknown name is not rejected here.
long capacityOf(const std::string& type) {
  if (isBD(type)) return kBDCapacity;
  return isDVD(type) ? kDVDCapacity : kCDCapacity;
}

bool DriveInfo::canWrite(const std::string& type) const {
  return std::find(writes.begin(), writes.end(), type) != writes.end();
}

// BD is tested first; of the rest only DVD types depend on a flag, so every drive reads CDs.
bool DriveInfo::canRead(const std::string& type) const {
  if (isBD(type)) return readsBD;
  return !isDVD(type) || readsDVD;
}

// The end of the last session, with gaps between sessions counted: sessions of 1000 at 0 and 500
// at 12000 give 12500. It relies on the sessions being in disc order.
long DriveState::used() const {
  if (sessions.empty()) return 0;
  return sessions.back().start + sessions.back().size;
}

// Resets every field that describes the disc and leaves the drive's own ones (tray, autoload mode,
// faults, times) alone. A new disc field has to be added here, in removeMedium and in loadDisc, or
// it leaks from one disc to the next.
void DriveState::loadBlank(const std::string& type) {
  medium = type;
  erasable = isErasable(type);
  written = false;
  closed = false;
  formatted = false;
  capacity = capacityOf(type);
  next = 0;
  sessions.clear();
  tracks.clear();
}

void DriveState::removeMedium() {
  medium = "none";
  erasable = false;
  written = false;
  closed = false;
  formatted = false;
  capacity = 0;
  // An empty drive has no next writable position, which is -1; a blank disc starts at 0.
  next = -1;
  sessions.clear();
  tracks.clear();
}

// Copies field by field because assigning the whole struct would also bring over the other drive's
// tray, autoload mode, faults and times.
void DriveState::loadDisc(const DriveState& other) {
  medium = other.medium;
  erasable = other.erasable;
  written = other.written;
  closed = other.closed;
  formatted = other.formatted;
  capacity = other.capacity;
  next = other.next;
  sessions = other.sessions;
  tracks = other.tracks;
}

bool isAutoloadMode(const std::string& mode) {
  return mode == "fresh" || mode == "same" || mode == "off";
}

// Wall clock time rather than a steady clock, since the values are stored in the state file and
// compared by later processes.
long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Both pointers must be valid. They are written only for a known name; for an unknown one the
// result is false and they keep their old values.
bool isKnownFault(const std::string& name, bool* needsValue, bool* takesValue) {
  // media-error needs the percent of the write at which it strikes; hang takes the
  // seconds it lasts (none: until the tool is killed). not-ready is the older name of
  // never-ready.
  static const std::map<std::string, std::pair<bool, bool>> faults = {
      {"no-medium", {false, false}}, {"never-ready", {false, false}}, {"not-ready", {false, false}},
      {"bad-toc", {false, false}},   {"full", {false, false}},        {"media-error", {true, true}},
      {"hang", {false, true}}};
  auto it = faults.find(name);
  if (it == faults.end()) return false;
  *needsValue = it->second.first;
  *takesValue = it->second.second;
  return true;
}

// Creates the file if needed and waits until no one else holds the lock. Locks belong to the open
// file, so a second FileLock on the same path within one process waits for the first and never
// gets it.
FileLock::FileLock(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  if (fd_ < 0) throw Error(errnoText("Cannot open the lock file", path));
  while (::flock(fd_, LOCK_EX) != 0) {
    // A signal can interrupt the wait; only other errors end it.
    if (errno != EINTR) {
      ::close(fd_);
      throw Error(errnoText("Cannot lock", path));
    }
  }
}

// Closing releases the lock. The file stays, because removing it would let one process lock a new
// file while another still waits on the old one.
FileLock::~FileLock() { ::close(fd_); }

DriveStore DriveStore::fromEnvironment() {
  const char* dir = std::getenv("VDRIVE_DIR");
  // An empty value counts as unset.
  if (dir == nullptr || *dir == '\0') {
    throw Error("VDRIVE_DIR is not set: it must name the directory of the virtual drives");
  }
  if (!isDirectory(dir)) {
    throw Error(std::string("VDRIVE_DIR (") + dir + ") is not a directory");
  }
  return DriveStore(dir);
}

std::string DriveStore::driveDir(int n) const { return dir_ + "/" + std::to_string(n); }
std::string DriveStore::imagePath(int n) const { return driveDir(n) + "/medium.img"; }
std::string DriveStore::lockPath(int n) const { return driveDir(n) + "/lock"; }
std::string DriveStore::discsDir(int n) const { return driveDir(n) + "/discs"; }
// Tracks are numbered from 1 and padded to two digits, so track 2 is track02.cdda.
std::string DriveStore::audioPath(int n, int track) const {
  char name[32];
  std::snprintf(name, sizeof name, "/track%02d.cdda", track);
  return driveDir(n) + name;
}

// Moves a written disc's files into the drive's discs directory and returns the image's new path.
// The state is not changed, so the caller must remove or replace the medium in it afterwards, as
// autoClose does.
std::string DriveStore::keepDisc(int n, const DriveState& state) const {
  // An empty or blank drive has nothing to keep; the empty result says so.
  if (!state.hasMedium() || !state.written) return "";
  std::string dir = discsDir(n);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    throw Error(errnoText("Cannot create", dir));
  }
  // The number after the highest one present, so a deleted file's number is not given
  // to a later disc while newer ones exist.
  int highest = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      // Five characters is the least that leaves something before ".iso". Audio files end in
      // ".cdda" and are skipped, as the image alone decides the number.
      if (name.size() < 5 || name.substr(name.size() - 4) != ".iso") continue;
      std::optional<int> number = parseNumber<int>(name.substr(0, name.size() - 4));
      if (number && *number > highest) highest = *number;
    }
    ::closedir(d);
  }
  char name[64];
  // With 001.iso and 007.iso present the next disc becomes 008.iso; the gap is not filled.
  std::snprintf(name, sizeof name, "/%03d.iso", highest + 1);
  std::string path = dir + name;
  // The disc leaves the drive, so its bytes move rather than copy.
  if (::rename(imagePath(n).c_str(), path.c_str()) != 0) {
    throw Error(errnoText("Cannot keep the disc as", path));
  }
  for (size_t i = 0; i < state.tracks.size(); ++i) {
    if (!state.tracks[i].audio) continue;
    // Audio files carry the disc's number and their own track number: the second track of disc 8
    // becomes 008-02.cdda.
    std::snprintf(name, sizeof name, "/%03d-%02zu.cdda", highest + 1, i + 1);
    std::string samples = audioPath(n, static_cast<int>(i + 1));
    if (::rename(samples.c_str(), (dir + name).c_str()) != 0) {
      throw Error(errnoText("Cannot keep the audio track", samples));
    }
  }
  return path;
}

// from is a zero-based index while the files count from 1: from = 2 spares tracks 1 and 2 and
// removes audio files from track03 on. A file that is already gone is no error.
void DriveStore::dropAudio(int n, const DriveState& state, size_t from) const {
  for (size_t i = from; i < state.tracks.size(); ++i) {
    if (state.tracks[i].audio) ::unlink(audioPath(n, static_cast<int>(i + 1)).c_str());
  }
}

// Moves files only; both drives' states are left for the caller to update and write.
void DriveStore::moveDiscFiles(int from, const DriveState& fromState, int to,
                               const DriveState& toState) const {
  // This must come before the moves, since the arriving tracks can use the same file names and
  // would be deleted with the old ones.
  dropAudio(to, toState);
  // A blank disc has no image; the one the target held must not stay behind then.
  if (::rename(imagePath(from).c_str(), imagePath(to).c_str()) != 0) {
    // A missing source image means a blank disc; any other failure is an error.
    if (errno != ENOENT) throw Error(errnoText("Cannot move the disc to", imagePath(to)));
    ::unlink(imagePath(to).c_str());
  }
  for (size_t i = 0; i < fromState.tracks.size(); ++i) {
    if (!fromState.tracks[i].audio) continue;
    const int track = static_cast<int>(i + 1);
    if (::rename(audioPath(from, track).c_str(), audioPath(to, track).c_str()) != 0) {
      throw Error(errnoText("Cannot move the audio track", audioPath(from, track)));
    }
  }
}

// Returns true when the tray is closed on return, false when the drive's mode leaves it open. The
// changes to the state are in memory only, and the caller has to write them.
bool DriveStore::autoClose(int n, const DriveInfo& info, DriveState* state, long long settleMillis,
                           bool changeDisc) const {
  if (!state->trayOpen) return true;
  if (state->autoload == "off") return false;
  // In "fresh" mode the disc in the open tray gives way to a new one: keepDisc saves it if
  // written, and the state is emptied so that the blank can load below. In "same" mode it goes
  // back in.
  if (state->autoload == "fresh" && changeDisc && state->hasMedium()) {
    keepDisc(n, *state);
    state->removeMedium();
  }
  state->trayOpen = false;
  state->openedAt = 0;
  // An empty tray finds the drive's next blank disc, unless the drive is set to load
  // nothing or is told to see no disc.
  if (!state->hasMedium() && info.autoload != "none" && !state->hasFault("no-medium")) {
    // A blank disc has no image, so the one left by an earlier disc is removed with it.
    state->loadBlank(info.autoload);
    ::unlink(imagePath(n).c_str());
  }
  // Only a loaded disc needs time to settle: with settleMillis 3000 the drive becomes ready three
  // seconds from now.
  if (state->hasMedium()) state->readyAt = nowMillis() + settleMillis;
  return true;
}

// The description file decides whether a drive exists, not the directory alone. Negative numbers,
// such as the default of a Target, name no drive.
bool DriveStore::exists(int n) const {
  struct stat st;
  return n >= 0 && ::stat((driveDir(n) + "/drive").c_str(), &st) == 0;
}

// Counts up from 0 to the first gap: with drives 0, 1 and 3 the result is 2.
int DriveStore::driveCount() const {
  int n = 0;
  while (exists(n)) ++n;
  return n;
}

DriveInfo DriveStore::readInfo(int n) const {
  if (!exists(n)) throw Error("no drive " + std::to_string(n));
  DriveInfo info;
  // A description without a "writes" line must give a drive that writes nothing, whatever the
  // struct's defaults are.
  info.writes.clear();
  std::stringstream in(readFile(driveDir(n) + "/drive"));
  std::string line;
  while (std::getline(in, line)) {
    auto [key, value] = splitKey(line);
    if (key == "vendor") {
      info.vendor = value;
    } else if (key == "model") {
      info.model = value;
    } else if (key == "revision") {
      info.revision = value;
    } else if (key == "writes") {
      info.writes = splitComma(value);
    } else if (key == "reads") {
      std::vector<std::string> reads = splitComma(value);
      // Only DVD and BD are looked for; CD needs no flag because canRead grants it to every drive.
      info.readsDVD = std::find(reads.begin(), reads.end(), "DVD") != reads.end();
      info.readsBD = std::find(reads.begin(), reads.end(), "BD") != reads.end();
    } else if (key == "autoload") {
      info.autoload = value;
    } else if (key == "read-speed-cd") {
      info.readSpeedCD = static_cast<int>(numberOr(value, 0));
    } else if (key == "write-speed-cd") {
      info.writeSpeedCD = static_cast<int>(numberOr(value, 0));
    } else if (key == "read-speed-dvd") {
      info.readSpeedDVD = static_cast<int>(numberOr(value, 0));
    } else if (key == "write-speed-dvd") {
      info.writeSpeedDVD = static_cast<int>(numberOr(value, 0));
    } else if (key == "write-speed-bd") {
      info.writeSpeedBD = static_cast<int>(numberOr(value, 0));
    }
    // Unknown keys are left for newer versions of the tool.
  }
  return info;
}

namespace {

std::string formatInfo(const DriveInfo& info) {
  std::string text = "# virtual drive description\n";
  text += "vendor " + info.vendor + "\n";
  text += "model " + info.model + "\n";
  text += "revision " + info.revision + "\n";
  // CD is always listed, so a drive that reads BD but not DVD gets "reads CD,BD".
  text += std::string("reads ") + (info.readsDVD ? "CD,DVD" : "CD") + (info.readsBD ? ",BD" : "") +
          "\n";
  text += "writes " + joinComma(info.writes) + "\n";
  text += "autoload " + info.autoload + "\n";
  text += "read-speed-cd " + std::to_string(info.readSpeedCD) + "\n";
  text += "write-speed-cd " + std::to_string(info.writeSpeedCD) + "\n";
  text += "read-speed-dvd " + std::to_string(info.readSpeedDVD) + "\n";
  text += "write-speed-dvd " + std::to_string(info.writeSpeedDVD) + "\n";
  // Only a BD drive says it, so that the files of the other drives stay as they were.
  if (info.readsBD) text += "write-speed-bd " + std::to_string(info.writeSpeedBD) + "\n";
  return text;
}

std::string formatState(const DriveState& state) {
  std::string text = "# virtual drive state\n";
  text += std::string("tray ") + (state.trayOpen ? "open" : "closed") + "\n";
  text += "medium " + state.medium + "\n";
  text += "erasable " + std::to_string(state.erasable ? 1 : 0) + "\n";
  text += "written " + std::to_string(state.written ? 1 : 0) + "\n";
  text += "closed " + std::to_string(state.closed ? 1 : 0) + "\n";
  if (state.formatted) text += "formatted 1\n";
  text += "capacity " + std::to_string(state.capacity) + "\n";
  text += "next " + std::to_string(state.next) + "\n";
  // Order matters for both lists: used() takes the last session, and a track's position gives its
  // audio file's number.
  for (const Session& session : state.sessions) {
    text += "session " + std::to_string(session.start) + " " + std::to_string(session.size) + "\n";
  }
  for (const Track& track : state.tracks) {
    text += "track " + std::to_string(track.start) + " " + std::to_string(track.size) +
            (track.audio ? " audio\n" : " data\n");
  }
  text += "autoload " + state.autoload + "\n";
  if (state.readyAt != 0) text += "ready-at " + std::to_string(state.readyAt) + "\n";
  // The opening time means something only while the tray is open, so a closed tray does not store
  // it.
  if (state.trayOpen && state.openedAt != 0)
    text += "opened-at " + std::to_string(state.openedAt) + "\n";
  for (const auto& [name, value] : state.faults) {
    text += "fault " + name + (value.empty() ? "" : " " + value) + "\n";
  }
  // The last line: a reader that finds it knows it has the whole file.
  text += "end\n";
  return text;
}

}  // namespace

DriveState DriveStore::readState(int n) const {
  if (!exists(n)) throw Error("no drive " + std::to_string(n));
  DriveState state;
  std::string path = driveDir(n) + "/state";
  std::stringstream in(readFile(path));
  std::string line;
  bool complete = false;
  while (std::getline(in, line)) {
    auto [key, value] = splitKey(line);
    // Set anew on each line, so only an "end" in last place counts; a file with further lines
    // after it is refused as well.
    complete = key == "end";
    if (key == "tray") {
      state.trayOpen = value == "open";
    } else if (key == "medium") {
      state.medium = value;
    } else if (key == "erasable") {
      state.erasable = value == "1";
    } else if (key == "written") {
      state.written = value == "1";
    } else if (key == "closed") {
      state.closed = value == "1";
    } else if (key == "formatted") {
      state.formatted = value == "1";
    } else if (key == "capacity") {
      state.capacity = numberOr(value, 0);
    } else if (key == "next") {
      state.next = numberOr(value, -1);
    } else if (key == "session") {
      auto [start, size] = splitKey(value);
      state.sessions.push_back(Session{numberOr(start, 0), numberOr(size, 0)});
    } else if (key == "track") {
      auto [start, rest] = splitKey(value);
      auto [size, kind] = splitKey(rest);
      state.tracks.push_back(Track{numberOr(start, 0), numberOr(size, 0), kind == "audio"});
    } else if (key == "autoload") {
      // An unknown mode is ignored and the default stays.
      if (isAutoloadMode(value)) state.autoload = value;
    } else if (key == "opened-at") {
      state.openedAt = parseNumber<long long>(value).value_or(0);
    } else if (key == "ready-at") {
      state.readyAt = parseNumber<long long>(value).value_or(0);
    } else if (key == "fault") {
      auto [name, faultValue] = splitKey(value);
      // A repeated fault name keeps the last value; a fault without a value is stored with an
      // empty one.
      state.faults[name] = faultValue;
    }
  }
  if (!complete) throw Error("the state file " + path + " is incomplete");
  return state;
}

void DriveStore::writeState(int n, const DriveState& state) const {
  writeFileAtomically(driveDir(n) + "/state", formatState(state));
}

// The lock covers both choosing the number and the rename, so two processes adding drives cannot
// pick the same N. A caller must not already hold the store's own lock file, or this waits
// forever.
int DriveStore::addDrive(const DriveInfo& info, const DriveState& state) const {
  FileLock lock(dir_ + "/lock");
  int n = driveCount();
  // Build the drive beside its final place and rename the whole directory in, so a
  // concurrent scan sees either no drive N or a complete one.
  std::string temp = dir_ + "/.new." + std::to_string(::getpid());
  // A directory left over under the same process number is used again, and both files in it are
  // replaced.
  if (::mkdir(temp.c_str(), 0755) != 0 && errno != EEXIST) {
    throw Error(errnoText("Cannot create", temp));
  }
  writeFileAtomically(temp + "/drive", formatInfo(info));
  writeFileAtomically(temp + "/state", formatState(state));
  if (::rename(temp.c_str(), driveDir(n).c_str()) != 0) {
    throw Error(errnoText("Cannot create", driveDir(n)));
  }
  return n;
}

// Writes a complete file beside the target and renames it over the target, so readers never see
// half of it.
void writeFileAtomically(const std::string& path, const std::string& data) {
  std::string temp = tempNameFor(path);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw Error(errnoText("Cannot create", temp));
  writeAll(fd.get(), data.data(), data.size(), temp);
  // Some write errors show up only at close, so it is checked before the old file is replaced.
  if (!fd.close()) throw Error(errnoText("Cannot write", temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw Error(errnoText("Cannot replace", path));
  }
}

// Replaces the target in one step like writeFileAtomically, but copies in blocks of 1 MiB so that
// an image need not fit in memory. The result counts the source's bytes without the padding.
long long copyFileAtomically(const std::string& from, const std::string& to, long padTo) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw Error(errnoText("Cannot open", from));
  std::string temp = tempNameFor(to);
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) throw Error(errnoText("Cannot create", temp));
  std::vector<char> buffer(1 << 20);
  long long total = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::unlink(temp.c_str());
      throw Error(errnoText("Cannot read", from));
    }
    if (n == 0) break;
    writeAll(out.get(), buffer.data(), static_cast<size_t>(n), temp);
    total += n;
  }
  // Fills up the last block: 5000 bytes with padTo 2048 leave 904 over, so 1144 zeros bring the
  // file to 6144 while 5000 is returned. An empty source stays empty, and a padTo of 0 or less
  // turns padding off.
  if (padTo > 0 && total % padTo != 0) {
    std::string zeros(static_cast<size_t>(padTo - total % padTo), '\0');
    writeAll(out.get(), zeros.data(), zeros.size(), temp);
  }
  if (!out.close()) throw Error(errnoText("Cannot write", temp));
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw Error(errnoText("Cannot replace", to));
  }
  return total;
}

// Returns the whole content as raw bytes; a file that cannot be opened or read is an error, so an
// empty result means an empty file.
std::string readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw Error(errnoText("Cannot read", path));
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(errnoText("Cannot read", path));
    }
    if (n == 0) break;
    // The length is passed because the buffer has no terminator and the data may contain zero
    // bytes.
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace diduvuvir::vdrive
