#include "recording/image_stream.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "recording/image_sectors.h"
#include "recording/job_channel.h"
#include "recording/mkisofs_progress.h"
#include "recording/tool_run.h"

namespace diduvuvir {
namespace {

constexpr int kSectorCode = 701;
constexpr int kDummyCode = 702;
constexpr std::size_t kSectorSize = ImageSectors::kSectorSize;
// The most one read takes. Far more than a sector (a system call per 2 KB would be the
// hottest cost of the job), but well below the pipe's size: the pipe's lock is held for
// the whole copy of a read, and the tool's writes wait on it meanwhile, and the sectors
// are copied a second time into the socket right after the read. Pieces of 128 KiB and
// more made the stream slower, not faster, than pieces of 64 to 96 KiB (measured with
// bench/create_image_bench.sh).
constexpr std::size_t kReadSize = ImageStream::kReadSize;
// Reads one wake-up takes at most while each fills the buffer.
constexpr int kReadsPerWakeUp = 8;

void forwardMessage(JobChannel& channel, const char* line) {
  channel.sendLine("MKISOFS", line);
  MkisofsProgress progress = MkisofsProgress::parseErrorPipe(line);
  if (progress.percentDone) channel.sendLine("HINT", progress.percentHintText());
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
  Mkisofs::startMkisofs(mkisofs, request, command);

  ImageSectors sectors(transferLimitMB);
  // A larger pipe lets the tool write on while this side sends.
  mkisofs.widenOutputPipe(kPipeSize);
  std::vector<char> buffer(kReadSize);
  std::vector<JobChannel::CodeWithData> run;
  std::size_t held = 0;  // bytes of buffer not yet cut into sectors
  // One silence limit for the image and the messages: a tool that stops in the middle of
  // a message line is hung too, and waiting for the rest of that line would leave the
  // image pipe unread.
  ToolRun tool(mkisofs, ToolLimits{.silence = silence});
  tool.watch(mkisofs.getOutFd());
  bool imageOpen = true;
  // The image may end before the tool's last words (its summary, or why it failed), and
  // it may be blocked writing them: they are read before its exit is waited for.
  bool messagesOpen = true;
  try {
    while (imageOpen || messagesOpen) {
      switch (tool.next()) {
        case ToolRun::Event::kReady:
          // A read that filled the buffer leaves more in the pipe: read on without a poll
          // in between, a few times, then let the messages have their turn.
          for (int reads = 0; reads < kReadsPerWakeUp; ++reads) {
            const std::size_t wanted = buffer.size() - held;
            const ssize_t got = mkisofs.readOutput(buffer.data() + held, wanted);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (got <= 0) {
              imageOpen = false;
              tool.unwatch();
              break;
            }
            held += static_cast<std::size_t>(got);
            const std::size_t used = cutSectors(buffer.data(), held, sectors, channel, run);
            std::memmove(buffer.data(), buffer.data() + used, held - used);
            held -= used;
            if (static_cast<std::size_t>(got) < wanted) break;
          }
          break;
        case ToolRun::Event::kLine:
          forwardMessage(channel, tool.line());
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
