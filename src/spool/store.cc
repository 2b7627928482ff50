#include "spool/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <random>
#include <thread>
#include <utility>

#include "base/exception.h"
#include "base/log.h"
#include "base/unique_handle.h"
#include "spool/session.h"
#include "spool/session_waiter.h"
#include "spool/spool_files.h"

namespace diduvuvir {

namespace {

String withUnderscores(const String& text) { return text.replace('/', '_').replace('-', '_'); }

// The names of session directories being deleted: in the spool's own temporary names,
// which no session name can be (see Store::isRemovalName).
constexpr std::string_view kRemovalPrefix = ".DIDuvuvir-removing-";

// Eight random letters and digits.
String randomTag() {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kDigits - 2);
  std::string tag;
  for (int i = 0; i < 8; ++i) tag += kDigits[pick(random)];
  return String(std::move(tag));
}

// a + b for sizes in KB (both >= 0), stopping at the largest value instead of wrapping
// around to a negative total, which would switch every limit off.
long long plusKB(long long a, long long b) {
  long long sum;
  return __builtin_add_overflow(a, b, &sum) ? LLONG_MAX : sum;
}

// Adds `kb` to `total` as plusKB does, in one atomic step.
void addKB(std::atomic<long long>& total, long long kb) {
  long long now = total.load();
  while (!total.compare_exchange_weak(now, plusKB(now, kb))) {
  }
}

// Takes `kb` off `total`, stopping at 0. Writes reserve their bytes on the total
// without the store's lock (Store::reserveAtOnce), so every change of it after the
// constructor is one atomic step.
void takeKB(std::atomic<long long>& total, long long kb) {
  long long now = total.load();
  while (!total.compare_exchange_weak(now, std::max(0LL, now - kb))) {
  }
}

}  // namespace

StoreSettings StoreSettings::fromConfig(const Config& config) {
  StoreSettings s;
  s.spoolDir = settings::spoolDir(config);
  s.maxOpenSessions = settings::maxOpenSessions(config);
  const Config::SpoolLimits limits = config.spoolLimits();
  s.maxMBytesInSpoolDir = limits.maxMBytesInSpoolDir;
  s.maxMBytesPerSession = limits.maxMBytesPerSession;
  s.reservedMBytes = limits.reservedMBytes;
  s.imageOnTheFly = config.imageOnTheFly;
  s.removeSessions = config.removeSessions;
  for (int i = 0; i < config.writerCount && i < Config::kMaxWriters; ++i) {
    s.imageFiles.push_back(config.writers[static_cast<std::size_t>(i)].imageFile);
  }
  return s;
}

Store::Store(StoreSettings settings)
    : settings_(std::move(settings)),
      spoolDir_(settings_.spoolDir),
      maxOpenSessions_(settings_.maxOpenSessions),
      runTag_(randomTag()) {
  active_.assign(static_cast<std::size_t>(std::max(maxOpenSessions_, 0)), nullptr);

  struct statvfs fs;
  if (::statvfs(spoolDir_.c_str(), &fs) != 0) throw Exception("spoolDir does not exist");
  blockSize_ = static_cast<long long>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
  reservedBlocks_ = static_cast<long long>(settings_.reservedMBytes) * 1048576 / blockSize_;
  maxSizeInKBytes_ = static_cast<long long>(settings_.maxMBytesInSpoolDir) * 1024;

  if (!settings_.imageOnTheFly) {
    const int writers =
        std::min<int>(static_cast<int>(settings_.imageFiles.size()), Config::kMaxWriters);
    for (int i = 0; i < writers; ++i) {
      const String& image = settings_.imageFiles[static_cast<std::size_t>(i)];
      // Created only to learn its device; the image runs fill it later.
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) throw Exception("can't create imageFile");
      ::close(fd);
      struct stat imageStat;
      struct stat spoolStat;
      if (::stat(image.c_str(), &imageStat) != 0) throw Exception("can't stat imageFile");
      if (::stat(spoolDir_.c_str(), &spoolStat) != 0) throw Exception("can't stat spoolDir");
      theLog().logf(3, "imageFileDevice = %d, spoolDirDevice = %d",
                    static_cast<int>(imageStat.st_dev), static_cast<int>(spoolStat.st_dev));
      if (imageStat.st_dev == spoolStat.st_dev) {
        imageOnSpool_[static_cast<std::size_t>(i)] = true;
        maxSizeInKBytes_ -= static_cast<long long>(settings_.maxMBytesPerSession) * 1024;
      }
    }
  }

  UniqueDir dir(::opendir(spoolDir_.c_str()));
  if (!dir) throw Exception("spoolDir does not exist");
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const String path = spoolDir_.join(String(name)).text();
    if (isRemovalName(name)) {
      // A deletion that a crash or a kill interrupted: nothing counts it any more.
      theLog().log(3, "remove(" + path + ")");
      removeTree(path);
      continue;
    }
    if (!isSession(path)) continue;
    if (isTemporarySessionName(name)) {
      // Left by a connection of an earlier run that ended without closing it (a kill,
      // a crash, SIGTERM): nobody may find it again.
      theLog().log(3, "remove(" + path + ")");
      removeTree(path);
      continue;
    }
    ++sessionsTotal_;
    // No session is open while a store is built: every temporary is what a crash left
    // of an upload under way, which no info file counts.
    if (const int leftovers = removeTemporaries(path); leftovers > 0) {
      theLog().logf(3, "removed %d unfinished uploads from %s", leftovers, path.c_str());
    }
    try {
      sizeInKBytes_ = plusKB(sizeInKBytes_.load(), readSize(path));
    } catch (const Exception& e) {
      // An info file that vanished between the two looks counts as empty.
      theLog().log(3, e.message);
    }
  }
  theLog().logf(3, "sessionsTotal=%d, sizeInKBytes = %lld, reservedBlocks = %lld",
                sessionsTotal_.load(), sizeInKBytes_.load(), reservedBlocks_);
}

Store::~Store() = default;

String Store::sessionDirName(const String& owner, const String& id) {
  String name = withUnderscores(owner);
  if (name.length() > 63) name = name.substring(0, 63);
  name += '-';
  name += withUnderscores(id);
  if (name.length() > 64) name = name.substring(0, 64);
  return name;
}

String Store::temporarySessionName(const String& owner, int connection) const {
  char number[16];
  std::snprintf(number, sizeof number, "%04d", connection);
  return sessionDirName(owner, String(number)) + "-" + runTag_;
}

bool Store::isRemovalName(std::string_view name) {
  // No session name begins so: it holds one '-' between owner and ID, or two when it is
  // temporary, and then the ID is a connection number.
  return name.substr(0, kRemovalPrefix.size()) == kRemovalPrefix;
}

bool Store::isTemporarySessionName(std::string_view name) {
  if (!name.empty() && name[0] == ':') return true;
  const std::size_t first = name.find('-');
  return first != std::string_view::npos && name.find('-', first + 1) != std::string_view::npos;
}

Path Store::sessionPath(const String& name) const { return spoolDir_.join(name); }

std::unique_ptr<Session> Store::createSession(SessionWaiter& waiter, int connection,
                                              const String& owner, const String& id, bool isNew) {
  return openQueued(waiter, connection, sessionDirName(owner, id), isNew);
}

std::unique_ptr<Session> Store::createTemporarySession(SessionWaiter& waiter, int connection,
                                                       const String& owner, bool isNew) {
  return openQueued(waiter, connection, temporarySessionName(owner, connection), isNew);
}

std::unique_ptr<Session> Store::openQueued(SessionWaiter& waiter, int connection,
                                           const String& name, bool isNew) {
  waitQueue_.add(connection);
  try {
    if (waiter.waitForService(waitQueue_, maxOpenSessions_ - 1, connection) != 0) {
      throw Exception("Waiting for session cancelled.");
    }
    Removal replaced;
    std::unique_ptr<Session> session;
    {
      std::lock_guard<std::mutex> guard(lock_);
      session = createSessionLocked(connection, name, isNew, &replaced);
    }
    finishRemoval(replaced);
    return session;
  } catch (...) {
    waitQueue_.remove(connection);
    throw;
  }
}

std::unique_ptr<Session> Store::createSession3(int connection, const String& name, bool isNew) {
  return createSessionLocked(connection, name, isNew, nullptr);
}

std::unique_ptr<Session> Store::createSessionLocked(int connection, const String& name, bool isNew,
                                                    Removal* replaced) {
  if (isActive(name)) throw Exception("The session ID is already active.");
  const Path path = sessionPath(name);
  bool afresh = true;
  if (isSession(path.text())) {
    if (isNew && replaced != nullptr) {
      *replaced = detachSessionDir(name);
      if (replaced->detached.isEmpty()) removeSessionDir(name);
    } else if (isNew) {
      removeSessionDir(name);
    } else {
      afresh = false;
      // Marks it as recently used, so the purge takes it last.
      ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    }
  } else {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) throw Exception("Cannot get session directory.");
  }

  std::lock_guard<std::mutex> activeGuard(activeLock_);
  auto slot = std::find(active_.begin(), active_.end(), nullptr);
  // The queue admits at most maxOpenSessions holders, so a slot is always free unless
  // someone opened a session past the queue.
  if (slot == active_.end()) throw Exception("internal error in Store::createSession3");
  auto session = std::unique_ptr<Session>(new Session(*this, connection, name, path));
  if (afresh) ++sessionsTotal_;
  *slot = session.get();
  ++openSessions_;
  return session;
}

void Store::unregister(const Session& session) {
  {
    std::lock_guard<std::mutex> guard(activeLock_);
    auto slot = std::find(active_.begin(), active_.end(), &session);
    if (slot == active_.end()) {
      theLog().log(3, "internal error in Store::unregister");
    } else {
      *slot = nullptr;
      --openSessions_;
    }
  }
  waitQueue_.remove(session.connection());
}

bool Store::isActive(const String& name) {
  std::lock_guard<std::mutex> guard(activeLock_);
  for (const Session* s : active_) {
    if (s != nullptr && s->name() == name) return true;
  }
  return false;
}

int Store::openSessions() {
  std::lock_guard<std::mutex> guard(activeLock_);
  return openSessions_;
}

int Store::waitingForPlace() {
  // The first maxOpenSessions places of the queue are served (see openQueued).
  return std::max(0, waitQueue_.count() - maxOpenSessions_);
}

void Store::removeSession(const String& name) {
  Removal removal;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (isActive(name)) throw Exception("Cannot remove an active session.");
    removal = detachSessionDir(name);
    if (removal.detached.isEmpty()) {
      removeSessionDir(name);
      return;
    }
  }
  finishRemoval(removal);
}

Store::Removal Store::detachSessionDir(const String& name) {
  Removal removal;
  removal.path = sessionPath(name).text();
  struct stat st;
  if (::lstat(removal.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return removal;
  const String detached =
      spoolDir_.join(String(kRemovalPrefix) + runTag_ + "-" + String() + ++removals_).text();
  // Only the session's name is taken away here, however many files it holds.
  if (::rename(removal.path.c_str(), detached.c_str()) != 0) return removal;
  removal.detached = detached;
  if (isSession(detached)) {
    --sessionsTotal_;
    try {
      removal.kb = readSize(detached);
    } catch (const Exception& e) {
      theLog().log(3, e.message);
    }
    sizeInKBytes_ = std::max(0LL, sizeInKBytes_.load() - removal.kb);
    // Not a session any more: the purge and a restart leave it to its deletion.
    ::unlink(Path(detached).join(kSessionInfoName).c_str());
  }
  removingKB_ += removal.kb;
  theLog().log(3, "remove(" + removal.path + ")");
  return removal;
}

void Store::finishRemoval(const Removal& removal) {
  if (removal.detached.isEmpty()) return;
  deleteTree(removal.detached);
  removingKB_ -= removal.kb;
  theLog().log(3, "remove(" + removal.path + ")");
}

void Store::removeSessionDir(const String& name) {
  const Path path = sessionPath(name);
  if (isSession(path.text())) {
    --sessionsTotal_;
    long long size = 0;
    try {
      size = readSize(path.text());
    } catch (const Exception& e) {
      theLog().log(3, e.message);
    }
    takeKB(sizeInKBytes_, size);
  }
  const String line = "remove(" + path.text() + ")";
  theLog().log(3, line);
  deleteTree(path.text());
  theLog().log(3, line);
}

void Store::deleteTree(const String& path) {
  waitWhileWriting();
  removeTree(path);
}

long long Store::blocksOf(long long bytes) const {
  return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1;
}

void Store::freeSpace() {
  for (;;) {
    long long free = 0;
    long long reserved = 0;
    // A file system that cannot be asked is no reason to delete sessions: the write
    // itself will tell whether there is room.
    if (!fileSystemSpace(0, free, reserved)) return;
    if (free > reserved && sizeInKBytes_ <= maxSizeInKBytes_) return;
    theLog().logf(4, "freeSpace: free = %lld, reserved = %lld", free, reserved);
    if (sizeInKBytes_ > maxSizeInKBytes_) {
      theLog().logf(4, "sizeInKBytes = %lld, maxSizeInKBytes = %lld", sizeInKBytes_.load(),
                    maxSizeInKBytes_);
    }
    if (!purgeOne()) throw Exception("out of disk space");
  }
}

bool Store::fileSystemSpace(long long own, long long& free, long long& reserved) const {
  struct statvfs fs;
  if (::statvfs(spoolDir_.c_str(), &fs) != 0) return false;
  // Bytes that other connections reserved and are writing now are not yet missing
  // from the file system; they must not be handed out twice. Sessions being deleted
  // outside the lock free their blocks soon: they count as free already, so that a
  // deletion under way does not make the purge take another session.
  free = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) / blockSize_ -
         blocksOf(inFlightBytes_.load() - own) + blocksOf(removingKB_.load() * 1024);
  reserved = reservedBlocks_;
  if (!settings_.imageOnTheFly) {
    const long long perImage =
        blocksOf(static_cast<long long>(settings_.maxMBytesPerSession) * 1048576);
    for (std::size_t i = 0; i < settings_.imageFiles.size() && i < imageOnSpool_.size(); ++i) {
      if (!imageOnSpool_[i]) continue;
      struct stat st;
      long long used = 0;
      if (::stat(settings_.imageFiles[i].c_str(), &st) == 0) used = blocksOf(st.st_size);
      reserved += perImage - used;
    }
  }
  return true;
}

bool Store::purgeOne() {
  UniqueDir dir(::opendir(spoolDir_.c_str()));
  if (!dir) throw Exception("can't open spoolDir");
  String oldest;
  bool found = false;
  struct timespec oldestTime {};
  while (const dirent* entry = ::readdir(dir.get())) {
    const String name(entry->d_name);
    if (name == "." || name == "..") continue;
    const String path = spoolDir_.join(name).text();
    if (!isSession(path) || isActive(name)) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    const bool older =
        st.st_mtim.tv_sec < oldestTime.tv_sec ||
        (st.st_mtim.tv_sec == oldestTime.tv_sec && st.st_mtim.tv_nsec < oldestTime.tv_nsec);
    if (!found || older) {
      found = true;
      oldest = name;
      oldestTime = st.st_mtim;
    }
  }
  dir.reset();
  if (!found) return false;
  removeSessionDir(oldest);
  return true;
}

bool Store::reserveAtOnce(long long kb, std::size_t bytes) {
  if (settings_.writerRunningShort && settings_.writerRunningShort()) return false;
  // The charge goes on only while the total stays within the maximum, so that it never
  // shows more than the maximum for a write that then waits for the lock.
  long long total = sizeInKBytes_.load();
  do {
    if (plusKB(total, kb) > maxSizeInKBytes_) return false;
  } while (!sizeInKBytes_.compare_exchange_weak(total, plusKB(total, kb)));
  // Counted before the look at the file system, so that two writes checking at once
  // each count the other: whichever came first, the limits hold for both.
  const auto own = static_cast<long long>(bytes);
  inFlightBytes_ += own;
  long long free = 0;
  long long reserved = 0;
  if (fileSystemSpace(own, free, reserved) && free > reserved) return true;
  inFlightBytes_ -= own;
  sizeInKBytes_ -= kb;
  return false;
}

void Store::reserve(long long kb, std::size_t bytes) {
  if (reserveAtOnce(kb, bytes)) return;
  std::lock_guard<std::mutex> guard(lock_);
  waitWhileWriting();
  addKB(sizeInKBytes_, kb);
  try {
    freeSpace();
  } catch (const Exception&) {
    sizeInKBytes_ -= kb;
    throw;
  }
  // Counted after the space check, as if the writes before this one had all reached
  // the disk already: the check is the one a write made when they were serialised.
  inFlightBytes_ += static_cast<long long>(bytes);
}

void Store::write(const char* bytes, std::size_t count, int fd, std::size_t* written) {
  transfer(count, written, [bytes, count, fd](std::size_t done) {
    return ::write(fd, bytes + done, count - done);
  });
}

bool Store::copyFrom(int in, long long offset, std::size_t count, int out, std::size_t* written) {
  if (written != nullptr) *written = 0;
  if (count == 0) return true;
  // The first call asks the kernel whether it can copy between these two files at all,
  // and it copies as it answers: so it comes only after the space check and the charge,
  // or a copy refused for space would leave its first bytes in the file uncharged. A
  // kernel that cannot copy says so on that call; the reservation is given back and the
  // caller copies through its own buffer.
  bool first = true;
  bool unsupported = false;
  try {
    transfer(count, written, [&](std::size_t done) -> ssize_t {
      loff_t at = static_cast<loff_t>(offset) + static_cast<loff_t>(done);
      const ssize_t n = ::copy_file_range(in, &at, out, nullptr, count - done, 0);
      if (std::exchange(first, false) && n < 0 &&
          (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
           errno == EBADF)) {
        unsupported = true;
        throw Exception("no kernel copy");
      }
      if (n == 0) {
        // The source ended before `count` bytes: it is shorter than the caller knew.
        errno = ENODATA;
        return -1;
      }
      return n;
    });
  } catch (const Exception&) {
    if (unsupported) return false;
    throw;
  }
  return true;
}

void Store::transfer(std::size_t count, std::size_t* written,
                     const std::function<ssize_t(std::size_t done)>& step) {
  std::size_t done = 0;
  if (written != nullptr) *written = 0;
  const long long kb = kbOf(count);
  // The accounting and the limits under the lock, the write itself outside it: parallel
  // uploads must not wait for each other's disk writes. The reservation already counts
  // in the total and against the free space, so whatever the others reserve meanwhile,
  // the limits hold for all of them together.
  reserve(kb, count);
  try {
    while (done < count) {
      const ssize_t n = step(done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        if (written != nullptr) *written = done;
        continue;
      }
      if (n == 0) continue;  // a write of nothing: try again, as before
      switch (errno) {
        case EINTR:
          break;
        case EBADF:
          throw Exception("bad file descriptor");
        case EFBIG:
          throw Exception("file to big");
        case EIO:
          throw Exception("hardware error");
        case ENOSPC: {
          // The disk is full although the reserve check passed (another user of the
          // file system, or a reserve of 0): purge one closed session and retry, or
          // give up when none is left. freeSpace alone would return at once and the
          // retry spin.
          std::lock_guard<std::mutex> guard(lock_);
          if (!purgeOne()) throw Exception("out of disk space");
          break;
        }
        case ENODATA:
          throw Exception("source file ended early");
        default:
          throw Exception("unknown error");
      }
    }
  } catch (const Exception&) {
    // Only what reached the file stays accounted, so the accounts and the files agree
    // after a refused write.
    std::lock_guard<std::mutex> guard(lock_);
    sizeInKBytes_ -= kb - kbOf(done);
    inFlightBytes_ -= static_cast<long long>(count);
    throw;
  }
  inFlightBytes_ -= static_cast<long long>(count);
}

void Store::giveBack(long long kb) {
  if (kb <= 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  takeKB(sizeInKBytes_, kb);
}

void Store::waitWhileWriting() {
  if (!settings_.writerRunningShort) return;
  while (settings_.writerRunningShort()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int Store::listSessions(const String& owner, std::vector<String>& out, int max) {
  const String prefix = sessionDirName(owner, String::EMPTY);
  UniqueDir dir(::opendir(spoolDir_.c_str()));
  if (!dir) throw Exception("can't open spoolDir");
  int found = 0;
  while (found < max) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const String name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!name.startsWith(prefix.view()) || isRemovalName(name.view())) continue;
    out.push_back(name.substring(prefix.length()));
    ++found;
  }
  return found;
}

void Store::getSessionInfo(const String& owner, const String& id, int& files, int& tracks,
                           long long& sizeInKBytes) {
  const SessionCounts counts = readInfo(sessionPath(sessionDirName(owner, id)).text());
  files = counts.files;
  tracks = counts.tracks;
  sizeInKBytes = counts.sizeInKBytes;
}

}  // namespace diduvuvir
