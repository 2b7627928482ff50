#include "content_compare.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "aligned_buffer.h"
#include "source_reader.h"
#include "verify_error.h"

namespace diduvuvir::verify {

namespace {

// Block sizes, measured with bench/verify_bench.sh: from the page cache, reads of 1 MiB
// and more cost little beyond the copy (256 KiB ones were a fifth slower, 2 MiB ones a
// tenth faster); a drive reading 1 MiB at CD speed still lets the progress and the
// cancel file be looked at several times a second.
constexpr size_t kChunk = SourceReader::kBlockSize;
constexpr size_t kWindow = 4 * kChunk;
constexpr int kMostRuns = 20;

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
  AlignedBuffer buffer_;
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

// Compares the source files, which a SourceReader brings, with the disc.
class FileComparer {
 public:
  FileComparer(const Disc& disc, const std::vector<FilePair>& files, Report& report,
               CancelFile& cancel)
      : window_(disc), files_(files), report_(report), cancel_(cancel) {
    before_.push_back(0);
    for (const FilePair& file : files) before_.push_back(before_.back() + file.size);
  }

  void compareAll();
  unsigned long long done() const { return done_; }

 private:
  // False (reported) when the bytes at `offset` of the file are not what the disc holds
  // there.
  bool compareRange(const FilePair& file, unsigned long long offset, const char* data,
                    size_t length);
  void report(const SourceReader::Piece& piece);
  void setDone(unsigned long long done) {
    done_ = done;
    report_.progress(done_);
    cancel_.poll();
  }

  DiscWindow window_;
  const std::vector<FilePair>& files_;
  Report& report_;
  CancelFile& cancel_;
  std::vector<unsigned long long> before_;  // bytes of the files before file i
  unsigned long long done_ = 0;
};

void FileComparer::compareAll() {
  std::vector<SourceReader::File> sources;
  for (const FilePair& file : files_) sources.push_back({file.sourcePath, file.size});
  SourceReader reader(std::move(sources));
  size_t dropped = static_cast<size_t>(-1);
  for (;;) {
    const std::vector<SourceReader::Piece>& pieces = reader.next();
    if (pieces.empty()) break;
    for (const SourceReader::Piece& piece : pieces) {
      if (piece.file == dropped) continue;
      const FilePair& file = files_[piece.file];
      bool same = compareRange(file, piece.offset, piece.data, piece.length);
      if (same) report(piece);
      if (!same || piece.trouble != SourceReader::Trouble::kNone) {
        reader.skip(piece.file);
        dropped = piece.file;
      }
      // A file given up on still counts as looked at, so that the percentage ends at 100.
      bool over = !same || piece.last;
      setDone(over ? before_[piece.file + 1] : before_[piece.file] + piece.offset + piece.length);
    }
  }
}

void FileComparer::report(const SourceReader::Piece& piece) {
  const FilePair& file = files_[piece.file];
  const std::string& path = file.path;
  switch (piece.trouble) {
    case SourceReader::Trouble::kNone:
      return;
    case SourceReader::Trouble::kCannotOpen:
    case SourceReader::Trouble::kCannotRead:
      report_.difference("cannot read " + path + " in the source: " + std::strerror(piece.error));
      return;
    case SourceReader::Trouble::kShorter:
    case SourceReader::Trouble::kLonger:
      report_.difference(sizeDifference(path, piece.size, file.size));
      return;
  }
}

bool FileComparer::compareRange(const FilePair& file, unsigned long long offset, const char* data,
                                size_t length) {
  unsigned long long base = 0;  // where the extent begins in the file
  for (const DataExtent& extent : file.data) {
    const unsigned long long end = base + extent.bytes;
    while (length > 0 && offset < end) {
      size_t piece = static_cast<size_t>(std::min<unsigned long long>(length, end - offset));
      long long discOffset =
          static_cast<long long>(extent.lsn) * kSectorSize + static_cast<long long>(offset - base);
      size_t available = 0;
      const char* onDisc = nullptr;
      try {
        onDisc = window_.view(discOffset, piece, &available);
      } catch (const VerifyError& e) {
        report_.difference(file.path + ": " + e.what());
        return false;
      }
      if (available < piece) {
        report_.difference(file.path + ": the disc ends at offset " +
                           std::to_string(offset + available) + " of the file");
        return false;
      }
      if (std::memcmp(onDisc, data, piece) != 0) {
        report_.difference(file.path + ": differs at offset " +
                           std::to_string(offset + firstDifference(onDisc, data, piece)));
        return false;
      }
      offset += piece;
      data += piece;
      length -= piece;
    }
    base = end;
    if (length == 0) break;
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
  FileComparer comparer(disc, files, report, cancel);
  comparer.compareAll();
  report.finish(comparer.done());
}

void compareBytes(const Disc& source, long long length, const Disc& disc, long long discOffset,
                  Report& report, CancelFile& cancel) {
  report.setTotal(static_cast<unsigned long long>(length));
  AlignedBuffer mine(kChunk);
  AlignedBuffer theirs(kChunk);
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
