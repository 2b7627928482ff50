#include "content_compare.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "verify_error.h"

namespace diduvuvir::verify {

namespace {

// Sizes found with bench/verify_bench.sh: large enough that system calls do not count,
// small enough that the blocks stay in the processor's cache between the read and the
// comparison.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kWindow = 1024 * 1024;
constexpr int kMostRuns = 20;

// A buffer for reading, aligned for fast comparison.
class Buffer {
 public:
  explicit Buffer(size_t size) : data_(static_cast<char*>(std::aligned_alloc(4096, size))) {
    if (!data_) throw std::bad_alloc();
  }
  char* get() const { return data_.get(); }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
};

// Reads the disc front to back through one large block; a request within the block
// costs nothing.
class DiscWindow {
 public:
  explicit DiscWindow(const Disc& disc) : disc_(disc), buffer_(kWindow) {}

  // `length` (at most kChunk) bytes at `offset`; `*available` tells how many the disc
  // has there. Throws VerifyError on a read error.
  const char* view(long long offset, size_t length, size_t* available) {
    if (offset < start_ || offset + static_cast<long long>(length) > start_ + filled_) {
      filled_ = 0;
      start_ = offset;
      filled_ = static_cast<long long>(disc_.readAt(buffer_.get(), kWindow, offset));
    }
    long long left = start_ + filled_ - offset;
    *available = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(length)));
    return buffer_.get() + (offset - start_);
  }

 private:
  const Disc& disc_;
  Buffer buffer_;
  long long start_ = 0;
  long long filled_ = 0;
};

size_t firstDifference(const char* a, const char* b, size_t length) {
  // memcmp found a difference; find where, a block at a time.
  size_t at = 0;
  constexpr size_t kStep = 64;
  while (at + kStep <= length && std::memcmp(a + at, b + at, kStep) == 0) at += kStep;
  while (at < length && a[at] == b[at]) ++at;
  return at;
}

// Reads up to `length` bytes; fewer only at the end of the file.
ssize_t readFully(int fd, char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t got = ::read(fd, buffer + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

class FileComparer {
 public:
  FileComparer(const Disc& disc, Report& report, CancelFile& cancel)
      : window_(disc), source_(kChunk), report_(report), cancel_(cancel) {}

  void compare(const FilePair& file);
  unsigned long long done() const { return done_; }

 private:
  // False when the file ended its comparison (a difference, an error).
  bool compareExtent(int fd, const FilePair& file, const DataExtent& extent,
                     unsigned long long* fileOffset);
  void advance(unsigned long long bytes) {
    done_ += bytes;
    report_.progress(done_);
    cancel_.poll();
  }

  DiscWindow window_;
  Buffer source_;
  Report& report_;
  CancelFile& cancel_;
  unsigned long long done_ = 0;
};

void FileComparer::compare(const FilePair& file) {
  const unsigned long long before = done_;
  // The source's links are followed, as the image maker followed them.
  int fd = ::open(file.sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report_.difference("cannot read " + file.path + " in the source: " + std::strerror(errno));
  } else {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    unsigned long long offset = 0;
    bool whole = true;
    for (const DataExtent& extent : file.data) {
      if (!compareExtent(fd, file, extent, &offset)) {
        whole = false;
        break;
      }
    }
    if (whole) {
      // The source must end where the disc's copy does.
      char extra;
      if (::read(fd, &extra, 1) == 1) {
        report_.difference(file.path + ": the source file grew while it was compared");
      }
    }
    ::close(fd);
  }
  // A file given up on still counts as looked at, so that the percentage ends at 100.
  if (done_ < before + file.size) advance(before + file.size - done_);
}

bool FileComparer::compareExtent(int fd, const FilePair& file, const DataExtent& extent,
                                 unsigned long long* fileOffset) {
  long long discOffset = static_cast<long long>(extent.lsn) * kSectorSize;
  unsigned long long left = extent.bytes;
  while (left > 0) {
    size_t length = static_cast<size_t>(std::min<unsigned long long>(left, kChunk));
    ssize_t got = readFully(fd, source_.get(), length);
    if (got < 0) {
      report_.difference("cannot read " + file.path + " in the source: " + std::strerror(errno));
      return false;
    }
    if (static_cast<size_t>(got) < length) {
      report_.difference(file.path + ": the source file shrank to " +
                         std::to_string(*fileOffset + static_cast<unsigned long long>(got)) +
                         " bytes while it was compared");
      return false;
    }
    size_t available = 0;
    const char* onDisc = nullptr;
    try {
      onDisc = window_.view(discOffset, length, &available);
    } catch (const VerifyError& e) {
      report_.difference(file.path + ": " + e.what());
      return false;
    }
    if (available < length) {
      report_.difference(file.path + ": the disc ends at offset " +
                         std::to_string(*fileOffset + available) + " of the file");
      return false;
    }
    if (std::memcmp(onDisc, source_.get(), length) != 0) {
      size_t at = firstDifference(onDisc, source_.get(), length);
      report_.difference(file.path + ": differs at offset " + std::to_string(*fileOffset + at));
      return false;
    }
    left -= length;
    discOffset += static_cast<long long>(length);
    *fileOffset += length;
    advance(length);
  }
  return true;
}

long long firstByteOnDisc(const FilePair& file) {
  return file.data.empty() ? 0 : file.data.front().lsn;
}

}  // namespace

void compareFiles(std::vector<FilePair> files, const Disc& disc, Report& report,
                  CancelFile& cancel) {
  std::stable_sort(files.begin(), files.end(), [](const FilePair& a, const FilePair& b) {
    return firstByteOnDisc(a) < firstByteOnDisc(b);
  });
  unsigned long long total = 0;
  for (const FilePair& file : files) total += file.size;
  report.setTotal(total);
  FileComparer comparer(disc, report, cancel);
  for (const FilePair& file : files) comparer.compare(file);
  report.finish(comparer.done());
}

void compareBytes(const Disc& source, long long length, const Disc& disc, long long discOffset,
                  Report& report, CancelFile& cancel) {
  report.setTotal(static_cast<unsigned long long>(length));
  Buffer mine(kChunk);
  Buffer theirs(kChunk);
  int runs = 0;
  long long runStart = -1;  // first byte of the run of differing sectors being collected
  long long runSectors = 0;
  auto closeRun = [&] {
    if (runStart < 0) return;
    report.difference(source.name() + ": differs from the disc at offset " +
                      std::to_string(runStart) + " (" + std::to_string(runSectors) +
                      (runSectors == 1 ? " sector)" : " sectors)"));
    runStart = -1;
    runSectors = 0;
    ++runs;
  };

  long long done = 0;
  bool stop = false;
  while (done < length && !stop) {
    size_t want = static_cast<size_t>(std::min<long long>(length - done, kChunk));
    size_t got = source.readAt(mine.get(), want, done);
    if (got < want) {
      closeRun();
      report.difference(source.name() + " ends at byte " + std::to_string(done + got) +
                        " instead of " + std::to_string(length));
      break;
    }
    size_t there = disc.readAt(theirs.get(), want, discOffset + done);
    size_t common = std::min(there, want);
    if (std::memcmp(mine.get(), theirs.get(), common) == 0) {
      closeRun();
    } else {
      for (size_t at = 0; at < common; at += kSectorSize) {
        size_t span = std::min(static_cast<size_t>(kSectorSize), common - at);
        if (std::memcmp(mine.get() + at, theirs.get() + at, span) == 0) {
          closeRun();
          continue;
        }
        if (runStart < 0) {
          if (runs >= kMostRuns) {
            report.difference("more differences follow; the comparison stops here");
            stop = true;
            break;
          }
          runStart = done + static_cast<long long>(
                                at + firstDifference(mine.get() + at, theirs.get() + at, span));
        }
        ++runSectors;
      }
    }
    if (stop) break;
    if (there < want) {
      closeRun();
      report.difference("the disc ends " + std::to_string(done + static_cast<long long>(there)) +
                        " bytes into " + source.name() + ", which has " + std::to_string(length));
      break;
    }
    done += static_cast<long long>(want);
    report.progress(static_cast<unsigned long long>(done));
    cancel.poll();
  }
  closeRun();
  report.finish(static_cast<unsigned long long>(done));
}

}  // namespace diduvuvir::verify
