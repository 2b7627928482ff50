#include "source_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace diduvuvir::verify {

namespace {

// Reads up to `length` bytes; fewer only at the end of the file, -1 on an error.
ssize_t readFully(int fd, char* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t got = ::read(fd, buffer + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

SourceReader::SourceReader(std::vector<File> files)
    : files_(std::move(files)), skipped_(files_.size(), 0) {
  unsigned long long bytes = 0;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (groupStarts_.empty() || bytes >= kGroupBytes || i - groupStarts_.back() >= kGroupFiles) {
      groupStarts_.push_back(i);
      bytes = 0;
    }
    bytes += files_[i].size;
  }
  groupStarts_.push_back(files_.size());

  for (int k = 0; k < kThreads; ++k) {
    auto lane = std::make_unique<Lane>();
    for (int i = 0; i < kBlocksPerThread; ++i) {
      // One byte more than a block: the last read of a file asks whether anything
      // follows.
      lane->buffers.emplace_back(kBlockSize + 1);
      lane->free.push_back(i);
    }
    lanes_.push_back(std::move(lane));
  }
  for (int k = 0; k < kThreads; ++k) {
    Lane& lane = *lanes_[static_cast<std::size_t>(k)];
    lane.thread = std::thread([this, &lane, k] { run(lane, static_cast<std::size_t>(k)); });
  }
}

SourceReader::~SourceReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (auto& lane : lanes_) lane->thread.join();
}

const std::vector<SourceReader::Piece>& SourceReader::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (heldLane_ != nullptr && held_.buffer >= 0) {
    heldLane_->free.push_back(held_.buffer);
    changed_.notify_all();
  }
  held_ = Block();
  heldLane_ = nullptr;
  const std::size_t groups = groupStarts_.size() - 1;
  while (group_ < groups) {
    Lane& lane = *lanes_[group_ % kThreads];
    changed_.wait(lock, [&] { return !lane.ready.empty(); });
    held_ = std::move(lane.ready.front());
    lane.ready.pop_front();
    heldLane_ = &lane;
    if (held_.endsGroup) ++group_;
    if (!held_.pieces.empty()) break;
    if (held_.buffer >= 0) lane.free.push_back(held_.buffer);
    held_ = Block();
    heldLane_ = nullptr;
    changed_.notify_all();
  }
  return held_.pieces;
}

void SourceReader::skip(std::size_t file) {
  std::lock_guard<std::mutex> lock(mutex_);
  skipped_[file] = 1;
}

void SourceReader::run(Lane& lane, std::size_t firstGroup) {
  const std::size_t groups = groupStarts_.size() - 1;
  for (std::size_t group = firstGroup; group < groups; group += kThreads) {
    for (std::size_t i = groupStarts_[group]; i < groupStarts_[group + 1]; ++i) {
      readFile(lane, i);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    // The group's last block goes out as it is: the next group is another lane's.
    handOver(lane, true);
  }
}

bool SourceReader::wanted(std::size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return !stop_ && skipped_[index] == 0;
}

bool SourceReader::room(Lane& lane) {
  if (lane.filling.buffer >= 0 && lane.used < kBlockSize) return true;
  if (lane.filling.buffer >= 0) handOver(lane, false);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !lane.free.empty() || stop_; });
  if (stop_) return false;
  lane.filling.buffer = lane.free.back();
  lane.free.pop_back();
  lane.used = 0;
  return true;
}

void SourceReader::handOver(Lane& lane, bool endsGroup) {
  std::lock_guard<std::mutex> lock(mutex_);
  lane.filling.endsGroup = endsGroup;
  lane.ready.push_back(std::move(lane.filling));
  lane.filling = Block();
  lane.used = 0;
  changed_.notify_all();
}

void SourceReader::readFile(Lane& lane, std::size_t index) {
  const File& file = files_[index];
  Piece piece;
  piece.file = index;
  // The links of the source are followed, as the image maker followed them.
  int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    piece.last = true;
    piece.trouble = Trouble::kCannotOpen;
    piece.error = errno;
    if (room(lane)) lane.filling.pieces.push_back(piece);
    return;
  }
  // A small file is read in one go; the hint would only cost a system call.
  if (file.size > kBlockSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  for (unsigned long long offset = 0; !piece.last && wanted(index) && room(lane);) {
    char* data = lane.buffers[static_cast<std::size_t>(lane.filling.buffer)].get() + lane.used;
    const unsigned long long left = file.size - offset;
    const std::size_t length =
        static_cast<std::size_t>(std::min<unsigned long long>(left, kBlockSize - lane.used));
    const bool end = length == left;
    ssize_t got = 0;
    if (end) {
      // A regular file's read comes back short only at its end, so one read usually
      // brings the bytes and tells that nothing follows them.
      do {
        got = ::read(fd, data, length + 1);
      } while (got < 0 && errno == EINTR);
      if (got >= 0 && static_cast<std::size_t>(got) < length) {
        ssize_t rest = readFully(fd, data + got, length - static_cast<std::size_t>(got));
        got = rest < 0 ? rest : got + rest;
      }
    } else {
      got = readFully(fd, data, length);
    }
    piece.offset = offset;
    piece.data = data;
    piece.length = got < 0 ? 0 : std::min(static_cast<std::size_t>(got), length);
    piece.last = end || got < 0 || static_cast<std::size_t>(got) < length;
    if (got < 0) {
      piece.trouble = Trouble::kCannotRead;
      piece.error = errno;
    } else if (static_cast<std::size_t>(got) < length) {
      piece.trouble = Trouble::kShorter;
      piece.size = offset + static_cast<unsigned long long>(got);
    } else if (static_cast<std::size_t>(got) > length) {
      piece.trouble = Trouble::kLonger;
      struct stat info {};
      piece.size =
          ::fstat(fd, &info) == 0 ? static_cast<unsigned long long>(info.st_size) : file.size + 1;
    }
    lane.filling.pieces.push_back(piece);
    // The byte read beyond a file's end is overwritten by the next file.
    lane.used += piece.length;
    offset += length;
  }
  ::close(fd);
}

}  // namespace diduvuvir::verify
