// The bytes of the source files, read ahead on threads of their own.
//
// Comparing a tree means reading every source file besides the disc: opening it, and
// copying its bytes out of the page cache or waiting for the disk. Readers on threads of
// their own let that overlap with reading the disc and comparing, and with each other:
// for a tree of small files the opening and closing is most of the work.
//
// The files are cut into groups of consecutive files (a few megabytes, or a few hundred
// files) that the reading threads take in turn, each filling blocks of its own with as
// many files as fit, so that threads meet once a block and not once a file. The blocks
// come out in the order of the files. Each file comes as a run of pieces, the last one
// flagged, and is stopped at the first trouble, which that last piece tells. Only the
// thread that made the reader calls its operations.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aligned_buffer.h"

namespace diduvuvir::verify {

class SourceReader {
 public:
  static constexpr std::size_t kBlockSize = 1024 * 1024;

  struct File {
    std::string path;
    unsigned long long size = 0;  // how long it ought to be
  };
  // kShorter and kLonger: the file is not as long as it ought to be.
  enum class Trouble { kNone, kCannotOpen, kCannotRead, kShorter, kLonger };
  struct Piece {
    std::size_t file = 0;           // index in the list given
    unsigned long long offset = 0;  // of `data` in the file
    const char* data = nullptr;
    std::size_t length = 0;
    bool last = false;                 // no more pieces of this file follow
    Trouble trouble = Trouble::kNone;  // only on a last piece
    int error = 0;                     // errno of kCannotOpen and kCannotRead
    unsigned long long size = 0;       // the file's size, with kShorter and kLonger
  };

  // Starts reading `files` in their order.
  explicit SourceReader(std::vector<File> files);
  // Stops the threads, wherever they are.
  ~SourceReader();
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;

  // The next pieces in the order of the files, waiting for them; the data of the ones
  // before are gone. Empty after the last file.
  const std::vector<Piece>& next();
  // The rest of file `file` is not wanted; pieces of it may still come.
  void skip(std::size_t file);

 private:
  static constexpr int kThreads = 2;
  static constexpr int kBlocksPerThread = 3;
  static constexpr unsigned long long kGroupBytes = 4 * kBlockSize;
  static constexpr std::size_t kGroupFiles = 256;

  struct Block {
    int buffer = -1;  // in the lane's buffers; -1: none
    std::vector<Piece> pieces;
    bool endsGroup = false;
  };
  // One reading thread and the blocks it fills.
  struct Lane {
    std::vector<AlignedBuffer> buffers;
    std::vector<int> free;    // buffers it may fill
    std::deque<Block> ready;  // filled blocks, in order
    // The thread's own.
    Block filling;
    std::size_t used = 0;
    std::thread thread;
  };

  void run(Lane& lane, std::size_t firstGroup);
  void readFile(Lane& lane, std::size_t index);
  // Makes sure the lane's block being filled has room; false when the reader is to stop.
  bool room(Lane& lane);
  void handOver(Lane& lane, bool endsGroup);
  bool wanted(std::size_t index);

  std::vector<File> files_;
  std::vector<std::size_t> groupStarts_;  // the first file of each group, then the end
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<char> skipped_;  // per file
  bool stop_ = false;
  // The consumer's.
  std::size_t group_ = 0;  // the group whose blocks come next
  Block held_;
  Lane* heldLane_ = nullptr;
};

}  // namespace diduvuvir::verify
