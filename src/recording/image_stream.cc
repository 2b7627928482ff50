#include "recording/image_stream.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "recording/image_sectors.h"
#include "recording/job_channel.h"
#include "recording/mkisofs_progress.h"

namespace diduvuvir {
namespace {

constexpr int kSectorCode = 701;
constexpr int kDummyCode = 702;
constexpr std::size_t kSectorSize = ImageSectors::kSectorSize;
// One read takes all the pipe can hold: a sector at a time would cost a system call per
// 2 KB on the hottest path of the job.
constexpr std::size_t kReadSize = ImageStream::kPipeSize;

[[noreturn]] void hung(Process& mkisofs) {
  mkisofs.terminate();
  throw Exception("mkisofs timeout");
}

// The next message line of the tool, null at the end of its messages. Bounded by the
// same silence as the image: a tool that stops in the middle of a line is hung too, and
// waiting for ever for the rest of that line would leave the image pipe unread.
const char* nextMessage(Process& mkisofs, int timeoutSeconds) {
  try {
    return mkisofs.nextLine(timeoutSeconds);
  } catch (const Exception&) {
    // Only the reader's time-out comes out of nextLine as an Exception.
    hung(mkisofs);
  }
}

void forwardMessage(JobChannel& channel, const char* line) {
  channel.sendLine("MKISOFS", line);
  MkisofsProgress progress = MkisofsProgress::parseErrorPipe(line);
  if (progress.percentDone) channel.sendLine("HINT", progress.percentHintText());
}

// Waits until one of `fds` is ready, at most `timeoutSeconds` (0 or less: for ever),
// going on after signals; false when nothing became ready in time.
bool waitForEither(pollfd (&fds)[2], int timeoutSeconds) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = timeoutSeconds > 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(bounded ? std::min(timeoutSeconds, INT_MAX / 1000) : 0);
  for (;;) {
    int waitMs = -1;
    if (bounded) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = static_cast<int>(std::max<long long>(left, 0));
    }
    const int rc = ::poll(fds, 2, waitMs);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) throw Exception("poll failed");
  }
}

// Decides every whole sector in `bytes` and sends what goes out, the sectors of one read
// as one run; returns how many bytes it used (whole sectors only). A sector the transfer
// limit stops still lets the ones before it go out first.
std::size_t cutSectors(const char* bytes, std::size_t size, ImageSectors& sectors,
                       JobChannel& channel, std::vector<JobChannel::CodeWithData>& run) {
  run.clear();
  const auto flush = [&] {
    if (!run.empty()) channel.sendCodesWithData(run);
    run.clear();
  };
  std::size_t at = 0;
  for (; size - at >= kSectorSize; at += kSectorSize) {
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
        break;
      case ImageSectors::Action::kDrop:
        break;
    }
  }
  flush();
  return at;
}

// A larger pipe lets the tool write on while this side sends, and each read then takes
// more sectors at once. Where the system refuses the size, the pipe stays as it is.
void widenPipe(int fd) {
  if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(ImageStream::kPipeSize)) < 0) {
    theLog().debug("ImageStream", "F_SETPIPE_SZ: %s", std::strerror(errno));
  }
}

}  // namespace

String ImageStream::createISOImage(const String& mkisofsPath, const MkisofsRequest& request,
                                   long long transferLimitMB, JobChannel& channel,
                                   int timeoutSeconds) {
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
  Mkisofs::startMkisofs(mkisofs, request, command);

  ImageSectors sectors(transferLimitMB);
  widenPipe(mkisofs.getOutFd());
  std::vector<char> buffer(kReadSize);
  std::vector<JobChannel::CodeWithData> run;
  std::size_t held = 0;  // bytes of buffer not yet cut into sectors
  bool messagesOpen = true;

  for (;;) {
    // A negative descriptor is ignored by poll: the message pipe once it has ended.
    pollfd fds[2] = {{mkisofs.getOutFd(), POLLIN, 0},
                     {messagesOpen ? mkisofs.getErrFd() : -1, POLLIN, 0}};
    if (!waitForEither(fds, timeoutSeconds)) hung(mkisofs);

    if (fds[0].revents != 0) {
      const ssize_t got = mkisofs.readOutput(buffer.data() + held, buffer.size() - held);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) break;
      held += static_cast<std::size_t>(got);
      const std::size_t used = cutSectors(buffer.data(), held, sectors, channel, run);
      std::memmove(buffer.data(), buffer.data() + used, held - used);
      held -= used;
    }

    if (messagesOpen && fds[1].revents != 0) {
      do {
        const char* line = nextMessage(mkisofs, timeoutSeconds);
        if (line == nullptr) {
          messagesOpen = false;
          break;
        }
        forwardMessage(channel, line);
      } while (mkisofs.hasLine());
    }
  }

  // The image has ended; the tool's last words (its summary, or why it failed) are still
  // in the message pipe, and it may be blocked writing them: read them before waiting for
  // its exit.
  while (messagesOpen) {
    const char* line = nextMessage(mkisofs, timeoutSeconds);
    if (line == nullptr) break;
    forwardMessage(channel, line);
  }
  theLog().log(3, String("sectors = ") + sectors.sectors());
  // An image cut short looks complete from its pipe; only the exit status tells.
  if (mkisofs.getResult() != 0) throw Exception("can't make CD-image");
  theLog().log(3, "image complete");
  channel.sendOK("cdrecord success");
  return command.volumeID;
}

}  // namespace diduvuvir
