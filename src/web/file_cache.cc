#include "web/file_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_handle.h"

namespace diduvuvir {

namespace {

timespec wallClock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// Reads the whole file into `out` and gives the status it had when opened; false when
// it cannot be opened or read, or is a directory.
bool readFile(const String& path, std::string& out, struct stat& status) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  if (::fstat(fd.get(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
  std::string text;
  // The size is a hint only: a file that grows or shrinks meanwhile is read to its end.
  std::size_t size = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  text.resize(size + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) text.resize(text.size() * 2);
    ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  out = std::move(text);
  return true;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `then` lies at least `gap` before `now`.
bool atLeastBefore(const timespec& then, const timespec& now, std::chrono::seconds gap) {
  const auto nanos = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  return nanos(now) - nanos(then) >= gap;
}

}  // namespace

bool FileCache::Version::operator==(const Version& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

FileCache::FileCache() : FileCache(&wallClock) {}

FileCache::FileCache(Clock now) : now_(now) {}

FileCache::Version FileCache::versionOf(const struct stat& status) {
  return Version{.device = status.st_dev,
                 .inode = status.st_ino,
                 .size = status.st_size,
                 .modified = status.st_mtim,
                 .changed = status.st_ctim};
}

bool FileCache::settled(const Version& version, const timespec& now) {
  return atLeastBefore(version.modified, now, kSettleTime) &&
         atLeastBefore(version.changed, now, kSettleTime);
}

std::shared_ptr<const std::string> FileCache::read(const String& path) {
  return read(path, nullptr);
}

std::shared_ptr<const std::string> FileCache::read(const String& path, const struct stat* known) {
  const std::string& key = path.str();
  struct stat status {};
  const bool found = known != nullptr || ::stat(path.c_str(), &status) == 0;
  if (known != nullptr) status = *known;
  if (found && S_ISREG(status.st_mode)) {
    const Version now = versionOf(status);
    std::lock_guard<std::mutex> guard(lock_);
    const auto entry = entries_.find(key);
    if (entry != entries_.end() && entry->second.version == now) {
      ++counts_.hits;
      return entry->second.text;
    }
  }
  if (!found) return nullptr;  // opening it would fail as well

  // Taken before the read: a write during it leaves the file newer than what is kept.
  const timespec readAt = now_();
  std::string text;
  struct stat opened {};
  const bool read = readFile(path, text, opened);
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++counts_.reads;
  }
  if (!read) return nullptr;
  auto shared = std::make_shared<const std::string>(std::move(text));
  const Version version = versionOf(opened);
  if (S_ISREG(opened.st_mode) && shared->size() <= kMaxFileBytes && settled(version, readAt)) {
    keep(key, version, shared);
  }
  return shared;
}

void FileCache::keep(const std::string& path, const Version& version,
                     std::shared_ptr<const std::string> text) {
  std::lock_guard<std::mutex> guard(lock_);
  auto entry = entries_.find(path);
  if (entry != entries_.end()) {
    bytes_ -= entry->second.text->size();
    entries_.erase(entry);
  }
  if (entries_.size() >= kMaxFiles || bytes_ + text->size() > kMaxBytes) {
    // Pages name only the files of the web directory; a table this full means many
    // distinct files were asked for, and starting afresh is as good as any choice.
    entries_.clear();
    bytes_ = 0;
  }
  bytes_ += text->size();
  entries_.emplace(path, Entry{version, std::move(text)});
}

FileCache::Counts FileCache::counts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return counts_;
}

}  // namespace diduvuvir
