// FileCache: the texts of the web directory's files (templates, shared parts, message
// tables), kept while each file stays as it was read.
//
// Every page is assembled from several such files, and reading one costs an open, a
// status call, reads and a close; a cached text costs one stat of the path. The text is
// taken from the cache only when that stat shows the very file that was read, unchanged:
// the same device and inode (a file replaced by a rename is another file), the same
// size, and the same modification and status-change times to the nanosecond (any write
// or attribute change moves the status-change time). So an edited file is read again at
// the next request.
//
// A write that falls into the same tick of the file system's clock as the read would
// leave the times as they were; therefore a file whose times lie less than kSettleTime
// before the moment of the read is not kept, and is read afresh each time until it has
// settled. Only regular files of at most kMaxFileBytes are kept, at most kMaxFiles of
// them and kMaxBytes in all; the cache starts empty again when it would grow beyond.
//
// Thread-safe: one lock guards the table, held for a lookup or an insertion, never while
// a file is read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/string_class.h"

namespace diduvuvir {

class FileCache {
 public:
  static constexpr std::size_t kMaxFileBytes = 1 << 20;
  static constexpr std::size_t kMaxBytes = 16 << 20;
  static constexpr std::size_t kMaxFiles = 512;
  static constexpr std::chrono::seconds kSettleTime{2};

  // The wall clock the file times are compared with; replaceable for tests.
  using Clock = timespec (*)();

  FileCache();
  explicit FileCache(Clock now);
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The whole text of the file at `path`, read with one open and large reads unless the
  // cache holds it unchanged; null when it cannot be opened or read, or is a directory.
  // The text is shared and never changes.
  std::shared_ptr<const std::string> read(const String& path);
  // The same with the status that a stat of `path` gave a moment ago in the same
  // request, so that the file is not looked up twice: `status` null stats it here.
  std::shared_ptr<const std::string> read(const String& path, const struct stat* status);

  // Reads from the disk and answers from the cache so far.
  struct Counts {
    long long reads = 0;
    long long hits = 0;
  };
  Counts counts() const;

 private:
  // What identifies one state of a file.
  struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Version& other) const;
  };
  struct Entry {
    Version version;
    std::shared_ptr<const std::string> text;
  };

  static Version versionOf(const struct stat& status);
  // Whether a file of `version` may be kept, read at `now`.
  static bool settled(const Version& version, const timespec& now);
  void keep(const std::string& path, const Version& version,
            std::shared_ptr<const std::string> text);

  Clock now_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
  Counts counts_;
};

}  // namespace diduvuvir
