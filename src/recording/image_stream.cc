#include "recording/image_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "base/unique_handle.h"
#include "recording/image_sectors.h"
#include "recording/job_channel.h"
#include "recording/mkisofs_progress.h"
#include "recording/tool_run.h"

namespace diduvuvir {
namespace {

constexpr int kSectorCode = 701;
constexpr int kDummyCode = 702;
constexpr std::size_t kSectorSize = ImageSectors::kSectorSize;
// The most one read takes: far more than a sector (a system call per 2 KB would be the
// hottest cost of the job), and the most sectors one run carries.
constexpr std::size_t kReadSize = ImageStream::kReadSize;
// Buffers between the image's reader and the job's thread: enough that the reader can
// read on while a few runs are in the socket.
constexpr std::size_t kBuffers = 8;

// Reads the image on a thread of its own, so that the copy out of the tool's output and
// the copy into the connection (on the job's thread, which alone sends) overlap instead
// of taking turns: each is about as costly as the tool's own work, and in turn they made
// the job the slowest stage of the stream.
//
// The reader hands over whole sectors only, in their order: the bytes of a sector a read
// cut in two go to the front of the next buffer, and those of a last partial sector are
// dropped, as the image holds whole sectors only. The buffers are allocated once and
// reused. It reads its own duplicate of the output descriptor: whatever the Process does
// with its own (a stop reads and drops the rest, the destructor closes it), the reader
// never reads a descriptor that was closed or given to something else meanwhile. The
// destructor stops the thread wherever it waits and joins it, so no reader outlives the
// job, however the job ends.
class ImageReader {
 public:
  struct Chunk {
    std::size_t buffer;
    std::size_t size;
  };

  // Throws Exception "image reader failed" when a descriptor or the thread cannot be had.
  explicit ImageReader(int outFd)
      : fd_(::fcntl(outFd, F_DUPFD_CLOEXEC, 0)),
        ready_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!fd_.isOpen() || !ready_.isOpen() || !stop_.isOpen()) {
      throw Exception("image reader failed");
    }
    // The flag belongs to the open file, which the Process shares: its reads of the rest
    // on a stop must not block either.
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    for (std::size_t i = 0; i < kBuffers; ++i) {
      buffers_.emplace_back(kReadSize);
      free_.push_back(i);
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      throw Exception("image reader failed");
    }
  }
  ~ImageReader() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    freed_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  // Readable while chunks (or the end) wait to be taken.
  int readyFd() const { return ready_.get(); }
  // The next filled chunk; false when none waits. `ended` tells whether the image has
  // ended and every chunk was taken.
  bool take(Chunk& chunk, bool& ended) {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t got = ::read(ready_.get(), &count, sizeof count);
    std::lock_guard guard(lock_);
    ended = filled_.empty() && ended_;
    if (filled_.empty()) return false;
    chunk = filled_.front();
    filled_.pop_front();
    return true;
  }
  const char* data(const Chunk& chunk) const { return buffers_[chunk.buffer].data(); }
  // Hands a taken chunk's buffer back to the reader.
  void give(const Chunk& chunk) {
    {
      std::lock_guard guard(lock_);
      free_.push_back(chunk.buffer);
    }
    freed_.notify_one();
  }

 private:
  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(ready_.get(), &one, sizeof one);
  }
  void finish() {
    {
      std::lock_guard guard(lock_);
      ended_ = true;
    }
    signal();
  }
  // Whether the output is readable, or has ended; false when the reader is to stop.
  bool waitReadable() {
    for (;;) {
      pollfd fds[] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // A failed wait lets the read tell what is wrong.
      return rc < 0 || fds[1].revents == 0;
    }
  }
  void run() {
    char carry[kSectorSize];
    std::size_t carried = 0;
    for (;;) {
      std::size_t index;
      {
        std::unique_lock guard(lock_);
        freed_.wait(guard, [this] { return stopping_ || !free_.empty(); });
        if (stopping_) return;
        index = free_.front();
        free_.pop_front();
      }
      std::vector<char>& buffer = buffers_[index];
      std::memcpy(buffer.data(), carry, carried);
      std::size_t held = carried;
      // Fills the buffer as far as the output has bytes now, then hands it over: a wait
      // only when nothing whole is held yet.
      for (;;) {
        const ssize_t got = ::read(fd_.get(), buffer.data() + held, buffer.size() - held);
        if (got > 0) {
          held += static_cast<std::size_t>(got);
          if (held < buffer.size()) continue;
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
          // The end of the image (a read error is one too, as for every reader of it).
          if (held >= kSectorSize) hand(index, held - held % kSectorSize);
          finish();
          return;
        }
        if (held >= kSectorSize) break;
        if (!waitReadable()) return;
      }
      const std::size_t whole = held - held % kSectorSize;
      carried = held - whole;
      std::memcpy(carry, buffer.data() + whole, carried);
      hand(index, whole);
    }
  }
  void hand(std::size_t index, std::size_t size) {
    {
      std::lock_guard guard(lock_);
      filled_.push_back({index, size});
    }
    signal();
  }

  UniqueFd fd_;
  UniqueFd ready_;
  UniqueFd stop_;
  std::vector<std::vector<char>> buffers_;
  std::mutex lock_;
  std::condition_variable freed_;
  std::deque<std::size_t> free_;
  std::deque<Chunk> filled_;
  bool ended_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

void forwardMessage(JobChannel& channel, const char* line) {
  channel.sendLine("MKISOFS", line);
  MkisofsProgress progress = MkisofsProgress::parseErrorPipe(line);
  if (progress.percentDone) channel.sendLine("HINT", progress.percentHintText());
}

// Decides every whole sector in `bytes` and sends what goes out, the sectors of one
// chunk as one run. A sector the transfer limit stops still lets the ones before it go
// out first. `afterDummy` is true from a 702 line until the next 701 line has gone out.
void cutSectors(const char* bytes, std::size_t size, ImageSectors& sectors, JobChannel& channel,
                std::vector<JobChannel::CodeWithData>& run, bool& afterDummy) {
  run.clear();
  const auto flush = [&] {
    if (!run.empty()) {
      channel.sendCodesWithData(run);
      afterDummy = false;
    }
    run.clear();
  };
  for (std::size_t at = 0; size - at >= kSectorSize; at += kSectorSize) {
    const char* sector = bytes + at;
    ImageSectors::Decision decision{ImageSectors::Action::kDrop, String()};
    try {
      decision = sectors.next(sector);
    } catch (const Exception&) {
      flush();
      throw;
    }
    switch (decision.action) {
      case ImageSectors::Action::kSend:
        run.push_back({kSectorCode, std::move(decision.text), sector, kSectorSize});
        break;
      case ImageSectors::Action::kDummy:
        // In its place among the sectors.
        flush();
        channel.sendCode(kDummyCode, decision.text);
        afterDummy = true;
        break;
      case ImageSectors::Action::kDrop:
        break;
    }
  }
  flush();
}

}  // namespace

String ImageStream::createISOImage(const String& mkisofsPath, const MkisofsRequest& request,
                                   long long transferLimitMB, JobChannel& channel,
                                   std::chrono::seconds silence) {
  // With a writer the tool would write a file, or share one pipe between image and
  // messages: neither can be streamed.
  if (request.writer) throw Exception("Internal error: createImage holds no writer");
  theLog().log(2, String("Server::createISOImage() ") + request.sessionDirectory);
  // The client shows the same stages as for a write.
  channel.sendLine("HINT", "writer reserved");
  channel.sendLine("HINT", "CD detected");
  channel.sendLine("HINT", "making image");

  MkisofsCommand command = Mkisofs::buildArguments(request);
  Process mkisofs(mkisofsPath);
  // The image comes on a socket pair rather than a pipe: the tool's writes then wait
  // neither on the reader's copies nor, with its buffers, on a send.
  mkisofs.setOutputSocket(kOutputBuffer);
  Mkisofs::startMkisofs(mkisofs, request, command);

  ImageSectors sectors(transferLimitMB);
  std::vector<JobChannel::CodeWithData> run;
  // One silence limit for the image and the messages: a tool that stops in the middle of
  // a message line is hung too, and waiting for the rest of that line would leave the
  // image unread. The reader's readiness stands for the image's.
  ToolRun tool(mkisofs, ToolLimits{.silence = silence});
  // After the Process: a failure anywhere below stops and joins the reader first.
  ImageReader reader(mkisofs.getOutFd());
  tool.watch(reader.readyFd());
  bool imageOpen = true;
  // The image may end before the tool's last words (its summary, or why it failed), and
  // it may be blocked writing them: they are read before its exit is waited for.
  bool messagesOpen = true;
  // A dummy's 702 line is followed by the next 701 line, whatever the tool says in
  // between: its messages wait meanwhile (the reader is ahead of them by then), so that
  // a client can take the line after a 702 for the sector after the dummy.
  bool afterDummy = false;
  std::vector<std::string> held;
  const auto sendHeld = [&] {
    for (const std::string& line : held) forwardMessage(channel, line.c_str());
    held.clear();
  };
  try {
    while (imageOpen || messagesOpen) {
      switch (tool.next()) {
        case ToolRun::Event::kReady: {
          ImageReader::Chunk chunk;
          bool ended = false;
          while (reader.take(chunk, ended)) {
            cutSectors(reader.data(chunk), chunk.size, sectors, channel, run, afterDummy);
            reader.give(chunk);
            if (!afterDummy) sendHeld();
          }
          if (ended) {
            imageOpen = false;
            tool.unwatch();
            sendHeld();
          }
          break;
        }
        case ToolRun::Event::kLine:
          if (afterDummy && imageOpen) {
            held.emplace_back(tool.line());
          } else {
            forwardMessage(channel, tool.line());
          }
          break;
        case ToolRun::Event::kEnd:
          messagesOpen = false;
          break;
        case ToolRun::Event::kTick:
          break;
      }
    }
  } catch (const ToolTimeout&) {
    throw Exception("mkisofs timeout");
  }

  theLog().log(3, String("sectors = ") + sectors.sectors());
  // An image cut short looks complete from its pipe; only the exit status tells.
  if (mkisofs.getResult() != 0) throw Exception("can't make CD-image");
  theLog().log(3, "image complete");
  channel.sendOK("cdrecord success");
  return command.volumeID;
}

}  // namespace diduvuvir
