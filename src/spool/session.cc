#include "spool/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/exception.h"
#include "base/log.h"
#include "base/number.h"
#include "base/unique_handle.h"
#include "spool/byte_source.h"
#include "spool/store.h"
#include "spool/track_converter.h"

namespace diduvuvir {

namespace {

// The number of a track entry, "track" and digits, then nothing or '.' and a suffix
// ("track007.wav" is 7); none for any other name.
std::optional<int> trackNumberOf(std::string_view name) {
  if (!name.starts_with("track")) return std::nullopt;
  name.remove_prefix(5);
  return parseNumber<int>(name.substr(0, name.find('.')));
}

// The components of a client's relative name, empty ones skipped.
std::vector<String> componentsOf(const String& name) {
  std::vector<String> parts;
  const std::string_view text = name.view();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool isDirectoryNoFollow(const Path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct timespec bothTimes(std::time_t time) {
  struct timespec t {};
  t.tv_sec = time;
  return t;
}

void setTimes(int fd, std::time_t time) {
  const struct timespec times[2] = {bothTimes(time), bothTimes(time)};
  ::futimens(fd, times);
}

// A byte count a caller passes on from a client. The command parser refuses negative
// counts already; this is the same refusal for every other way in, made before the
// count takes part in any arithmetic.
void requireCount(long long count) {
  if (count < 0) throw Exception("error in command");
}

void setTimes(const Path& path, std::time_t time) {
  const struct timespec times[2] = {bothTimes(time), bothTimes(time)};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

Session::Session(Store& store, int connection, const String& name, const Path& path)
    : store_(store), connection_(connection), name_(name), dir_(path) {
  struct stat st;
  if (::stat(dir_.c_str(), &st) != 0) {
    const Path info = dir_.join(kSessionInfoName);
    makeDirs(info.parent());
    UniqueFd fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.isOpen()) throw Exception("internal error: Cannot create infofile.");
  } else {
    // What a crash left of uploads under way was never counted: it goes.
    const int leftovers = removeTemporaries(dir_.text());
    if (leftovers > 0) {
      theLog().logf(3, "removed %d unfinished uploads from %s", leftovers, dir_.c_str());
    }
    counts_ = readInfo(dir_.text());
  }
}

Session::~Session() {
  try {
    finishTrack();
  } catch (const Exception& e) {
    theLog().log(3, "Session::~Session: " + e.message);
  }
  try {
    putFileEnd(-1, 0);
  } catch (const Exception& e) {
    theLog().log(3, "Session::~Session: " + e.message);
  }
  saveInfo();
  store_.unregister(*this);
  if (store_.settings().removeSessions) {
    try {
      store_.removeSession(name_);
    } catch (const Exception& e) {
      theLog().log(3, "Session::~Session: " + e.message);
    }
  }
}

void Session::saveInfo() {
  // Only what is complete under its own name: a crash removes what is still under way,
  // so the file must not count it.
  SessionCounts complete = counts_;
  complete.sizeInKBytes -= fileKB_ + trackKB_;
  if (file_.isOpen()) --complete.files;
  if (trackTemporary_ && !track_->name().endsWith(".inf")) --complete.tracks;
  // Most calls change nothing that is complete (every piece of an upload under way).
  if (saved_ && saved_->sizeInKBytes == complete.sizeInKBytes && saved_->files == complete.files &&
      saved_->tracks == complete.tracks) {
    return;
  }
  if (!writeInfo(dir_.text(), complete)) {
    theLog().log(3, "Session: cannot write the info file of " + dir_.text());
    saved_.reset();
    return;
  }
  saved_ = complete;
}

long long Session::limitKB() const {
  return static_cast<long long>(store_.settings().maxMBytesPerSession) * 1024;
}

int Session::newTrack(const String& type, bool noConverter) {
  finishTrack();
  String suffix;
  const bool audio =
      type.equalsIgnoreCase("wav") || type.equalsIgnoreCase("mp3") || type.equalsIgnoreCase("ogg");
  if (type.equalsIgnoreCase("image") || type.equalsIgnoreCase("iso")) {
    suffix = ".iso";
  } else if (audio) {
    suffix = ".wav";
  } else if (type.equalsIgnoreCase("inf") && track_ && track_->name().length() >= 4) {
    const String name = track_->name();
    track_ = Path(track_->parent()).join(name.substring(0, name.length() - 4) + ".inf");
    return trackNumber_;
  }
  if (audio && !noConverter) {
    AudioConversion* conversion = store_.settings().audio;
    if (conversion == nullptr) throw Exception("no audio converter available");
    converter_ = conversion->makeConverter(type);
  }
  ++counts_.tracks;
  char number[32];
  std::snprintf(number, sizeof number, "track%03d", counts_.tracks);
  track_ = dir_.join(String(number) + suffix);
  trackNumber_ = counts_.tracks;
  saveInfo();
  return trackNumber_;
}

std::optional<Path> Session::firstTrack() {
  // The tracks are walked to be written: nothing may still be under a temporary name.
  finishTrack();
  putFileEnd(-1, 0);
  trackNumber_ = 0;
  return nextTrack();
}

std::optional<Path> Session::nextTrack() {
  // The temporary belongs to the current track; it must get that track's name.
  finishTrack();
  std::optional<Path> found;
  {
    UniqueDir dir(::opendir(dir_.c_str()));
    if (!dir) return std::nullopt;
    while (const dirent* entry = ::readdir(dir.get())) {
      const String name(entry->d_name);
      if (name.endsWith(".inf")) continue;
      if (trackNumberOf(name.view()) != trackNumber_ + 1) continue;
      found = dir_.join(name);
      break;
    }
  }
  if (!found) return std::nullopt;
  struct stat st;
  if (::stat(found->c_str(), &st) != 0) return std::nullopt;
  track_ = found;
  ++trackNumber_;
  return found;
}

const Path& Session::currentDataTrack() {
  // lstat: a track that is a link (made by linkTrack) is never written through.
  if (!track_ || !isDirectoryNoFollow(*track_)) newTrack("dir", false);
  return *track_;
}

void Session::checkName(const String& name) {
  const std::vector<String> parts = componentsOf(name);
  for (const String& part : parts) {
    if (part == "..") throw Exception("file name contains /../");
  }
  // Names of the spool's own temporaries are not the client's to use.
  for (const String& part : parts) {
    if (isTemporaryName(part.view())) throw Exception("invalid file name");
  }
  // A name without components would be the track itself, and one ending in "." the
  // directory it is in: replacing either would first delete all it holds.
  if (parts.empty() || parts.back() == ".") throw Exception("invalid file name");
}

void Session::checkLinks(const String& name) {
  if (!track_ || !isDirectoryNoFollow(*track_)) return;
  Path prefix = *track_;
  for (const String& part : componentsOf(name)) {
    prefix = prefix.join(part);
    struct stat st;
    if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw Exception("file name contains link");
    }
  }
}

void Session::putFileStart(const String& name) {
  if (file_.isOpen()) putFileEnd(-1, 0);
  checkName(name);
  currentDataTrack();
  checkLinks(name);
  filePath_ = track_->join(name);
  makeDirs(filePath_.parent());
  removeTree(filePath_.text());
  fileTemporary_ = Path(filePath_.parent()).join(String(kTemporaryUploadName));
  fileKB_ = 0;
  file_ = createTemporary(fileTemporary_);
  if (!file_.isOpen()) {
    theLog().log(3, "Session::putFileStart: fopen");
    throw Exception("cannot open file");
  }
  ++counts_.files;
}

UniqueFd Session::createTemporary(const Path& path) {
  // Only this session writes here, so what is there is a leftover of a crash.
  removeTree(path.text());
  return UniqueFd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666));
}

bool Session::complete(const Path& temporary, const Path& name) {
  if (::rename(temporary.c_str(), name.c_str()) == 0) return true;
  struct stat st;
  if (::lstat(temporary.c_str(), &st) == 0) {
    // Something of that name came meanwhile (a directory made by "mkdir"): the upload
    // replaces it, as it replaced what was there when it started.
    removeTree(name.text());
    if (::rename(temporary.c_str(), name.c_str()) == 0) return true;
  }
  theLog().log(3, "Session: cannot rename " + temporary.text() + " to " + name.text());
  removeTree(temporary.text());
  return false;
}

void Session::putFileContinue(const char* bytes, std::size_t count) {
  if (!file_.isOpen()) {
    theLog().log(3, "Session::putFileContinue: no open file");
    throw Exception("no open file");
  }
  const Charge charge(*this, fileKB_);
  copy(bytes, count, file_.get());
}

void Session::putFileContinue(ByteSource& input, long long count) {
  requireCount(count);
  if (!file_.isOpen()) {
    input.skip(count);
    theLog().log(3, "Session::putFileContinue: no open file");
    throw Exception("no open file");
  }
  const Charge charge(*this, fileKB_);
  copyInStep(input, count, file_.get());
}

void Session::putFileEnd(int mode, std::time_t time) {
  if (!file_.isOpen()) return;
  if (mode >= 0) {
    // Through the descriptor: the path could have been swapped for a link meanwhile.
    // Only the permission bits: set-user-id, set-group-id and sticky bits of a client
    // must not reach a file the server's user owns.
    ::fchmod(file_.get(), static_cast<mode_t>(mode) & 0777);
    setTimes(file_.get(), time);
  }
  file_.reset();
  if (!complete(fileTemporary_, filePath_)) {
    // The bytes are gone: neither the session nor the store may keep them.
    counts_.sizeInKBytes -= fileKB_;
    --counts_.files;
    store_.giveBack(fileKB_);
  }
  fileKB_ = 0;
  saveInfo();
}

void Session::putFile(const String& name, ByteSource& input, long long count, int mode,
                      std::time_t time) {
  requireCount(count);
  try {
    putFileStart(name);
  } catch (const Exception&) {
    input.skip(count);
    throw;
  }
  try {
    putFileContinue(input, count);
  } catch (const Exception&) {
    putFileEnd(mode, time);
    throw;
  }
  putFileEnd(mode, time);
}

void Session::putDummy(const String& name, const String& text, long long size, int mode,
                       std::time_t time) {
  putFileStart(name);
  try {
    const Charge charge(*this, fileKB_);
    copy(text.c_str(), static_cast<std::size_t>(text.length()), file_.get());
    long long left = size - text.length();
    if (left > 0) {
      const std::vector<char> zeros(kDummyPiece, 0);
      while (left > 0) {
        const auto piece = static_cast<std::size_t>(std::min<long long>(left, kDummyPiece));
        copy(zeros.data(), piece, file_.get());
        left -= static_cast<long long>(piece);
      }
    }
  } catch (const Exception&) {
    putFileEnd(mode, time);
    throw;
  }
  putFileEnd(mode, time);
}

void Session::copy(const char* bytes, std::size_t count, int fd) {
  const long long need = kbOf(count);
  if (!fitsWithin(counts_.sizeInKBytes, need, limitKB())) throw Exception("session to big");
  if (fd < 0) throw Exception("Session::copy: fd == -1");
  counts_.sizeInKBytes += need;
  write(bytes, count, fd);
}

void Session::write(const char* bytes, std::size_t count, int fd) {
  std::size_t written = 0;
  try {
    store_.write(bytes, count, fd, &written);
  } catch (const Exception&) {
    // As the store does: only the bytes that reached the file stay counted.
    counts_.sizeInKBytes -= kbOf(count) - kbOf(written);
    throw;
  }
}

void Session::copy2(ByteSource& input, long long& remaining, int fd) {
  requireCount(remaining);
  // Checked once for the whole amount, before anything is read.
  if (!fitsWithin(counts_.sizeInKBytes, kbOf(remaining), limitKB())) {
    throw Exception("session to big");
  }
  if (fd < 0) throw Exception("Session::copy2: fd == -1");
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kCopyBlock);
  // Read, but not yet written: what a piece left over beyond its last whole KB.
  std::size_t held = 0;
  while (remaining > 0) {
    // Write as soon as a good piece has arrived: bytes just read are still in the
    // processor's caches, while a whole large block of them would no longer be (that
    // halved the throughput).
    while (held < kWritePiece && remaining > 0) {
      const auto want = static_cast<std::size_t>(
          std::min<long long>(remaining, static_cast<long long>(kCopyBlock - held)));
      const std::size_t n = input.read(buffer_.get() + held, want);
      if (n == 0) throw Exception("unexpected end of inStream");
      held += n;
      remaining -= static_cast<long long>(n);
    }
    // Every write is charged in whole KB: pieces of whole KB (all but the last) charge
    // the upload exactly its size, however the bytes arrive.
    const std::size_t piece = remaining == 0 ? held : held / 1024 * 1024;
    counts_.sizeInKBytes += kbOf(piece);
    write(buffer_.get(), piece, fd);
    std::memmove(buffer_.get(), buffer_.get() + piece, held - piece);
    held -= piece;
  }
}

void Session::copyInStep(ByteSource& input, long long count, int fd) {
  long long remaining = count;
  try {
    copy2(input, remaining, fd);
  } catch (const Exception&) {
    if (remaining > 0) input.skip(remaining);
    throw;
  }
}

void Session::storeTrack(ByteSource& input, long long count) {
  requireCount(count);
  UniqueFd fd = openTrack();
  if (!fd.isOpen()) {
    input.skip(count);
    throw Exception("cannot store track");
  }
  try {
    // Bytes of a track under its temporary name are not yet in the info file; those
    // appended to a complete track are, with the next saveInfo.
    std::optional<Charge> charge;
    if (trackTemporary_) charge.emplace(*this, trackKB_);
    if (converter_) {
      converter_->setInput(input);
      converter_->addInput(count);
      try {
        const char* chunk = nullptr;
        for (int n; (n = converter_->read(chunk)) > 0;) {
          copy(chunk, static_cast<std::size_t>(n), fd.get());
        }
      } catch (const Exception&) {
        // Let the converter take the rest of its announced input off the stream.
        try {
          const char* chunk = nullptr;
          while (converter_->read(chunk) > 0) {
          }
        } catch (const Exception&) {
        }
        throw;
      }
    } else {
      copyInStep(input, count, fd.get());
    }
  } catch (const Exception&) {
    saveInfo();
    throw;
  }
  saveInfo();
}

UniqueFd Session::openTrack() {
  if (!track_) return UniqueFd();
  if (trackTemporary_) {
    return UniqueFd(::open(trackTemporary_->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  }
  struct stat st;
  if (::lstat(track_->c_str(), &st) == 0) {
    // A track that is already complete (an .inf sent twice, a track reached by the
    // walk) grows in place; a linked one or a directory cannot be opened so.
    return UniqueFd(::open(track_->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  }
  const Path temporary = dir_.join(String(kTemporaryTrackName));
  UniqueFd fd = createTemporary(temporary);
  if (fd.isOpen()) {
    trackTemporary_ = temporary;
    trackKB_ = 0;
    // From now on a crash removes the track again: its number must not be counted.
    saveInfo();
  }
  return fd;
}

void Session::finishTrack() {
  struct Complete {
    Session& s;
    ~Complete() { s.completeTrack(); }
  };
  // Completed also when draining the converter fails: what it wrote stays, as with a
  // file whose upload failed.
  const Complete complete{*this};
  if (converter_) closeAudioTrack();
}

void Session::completeTrack() {
  if (!trackTemporary_) return;
  const Path temporary = *trackTemporary_;
  trackTemporary_.reset();
  if (!complete(temporary, *track_)) {
    counts_.sizeInKBytes -= trackKB_;
    store_.giveBack(trackKB_);
  }
  trackKB_ = 0;
  saveInfo();
}

void Session::closeAudioTrack() {
  theLog().debug("audioToWAV", "%s", "Session::closeAudioTrack()");
  if (!converter_) {
    theLog().log(1, "Session::closeAudioTrack(): audioToWAV == NULL");
    return;
  }
  // The converter goes in every outcome.
  const std::unique_ptr<TrackConverter> converter = std::move(converter_);
  converter->finishInput();
  const Path& path = trackTemporary_ ? *trackTemporary_ : *track_;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.isOpen()) return;
  ::lseek(fd.get(), 0, SEEK_END);
  try {
    std::optional<Charge> charge;
    if (trackTemporary_) charge.emplace(*this, trackKB_);
    const char* chunk = nullptr;
    for (int n; (n = converter->read(chunk)) > 0;) {
      copy(chunk, static_cast<std::size_t>(n), fd.get());
    }
    converter->writeHeader(fd.get());
  } catch (const Exception&) {
    saveInfo();
    throw;
  }
  saveInfo();
  theLog().debug("audioToWAV", "%s", "Session::closeAudioTrack() end");
}

void Session::linkFile(const String& name, const String& target) {
  checkName(name);
  currentDataTrack();
  checkLinks(name);
  const Path link = track_->join(name);
  makeDirs(link.parent());
  ::symlink(target.c_str(), link.c_str());
}

void Session::linkTrack(const String& target, const String& type) {
  const bool audio =
      type.equalsIgnoreCase("wav") || type.equalsIgnoreCase("mp3") || type.equalsIgnoreCase("ogg");
  bool cdFormat = false;
  if (type.equalsIgnoreCase("wav") && store_.settings().audio != nullptr) {
    cdFormat = store_.settings().audio->isCDFormatWAV(target);
  }
  if (!audio || cdFormat) {
    newTrack(type, true);
    ::symlink(target.c_str(), track_->c_str());
    return;
  }
  // A stdio stream like the connection's, so every converter input is a FileSource.
  const UniqueFile file(std::fopen(target.c_str(), "re"));
  if (!file) throw Exception("Cannot open track " + target + " on the server");
  newTrack(type, false);
  struct stat st;
  const long long size =
      ::fstat(fileno(file.get()), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  FileSource source(file.get());
  storeTrack(source, size);
}

void Session::mkdir(const String& name, std::time_t time) {
  checkName(name);
  currentDataTrack();
  checkLinks(name);
  const Path path = track_->join(name);
  makeDirs(path.text());
  setTimes(path, time);
}

void Session::remove(const String& name) {
  checkName(name);
  currentDataTrack();
  checkLinks(name);
  const Path path = track_->join(name);
  // The open file lives under a temporary name until it is closed: removing its name
  // (or a directory above it) closes it first, so that it goes as it did before.
  if (file_.isOpen() && (filePath_.text() == path.text() ||
                         filePath_.text().startsWith((path.text() + "/").view()))) {
    putFileEnd(-1, 0);
  }
  makeDirs(path.parent());
  removeTree(path.text());
  saveInfo();
}

}  // namespace diduvuvir
