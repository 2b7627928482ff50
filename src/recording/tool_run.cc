#include "recording/tool_run.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/process.h"
#include "recording/job_channel.h"
#include "recording/write_cancel.h"

namespace diduvuvir {

namespace {

// The descriptor the tool's line reader reads: its own standard error pipe when it has
// one, else the output pipe that carries both.
int lineFd(const Process& tool) { return tool.getErrFd() >= 0 ? tool.getErrFd() : tool.getOutFd(); }

}  // namespace

ToolRun::ToolRun(Process& tool, ToolLimits limits, JobChannel* cancel)
    : tool_(tool),
      limits_(limits),
      cancel_(cancel),
      started_(Clock::now()),
      lastOutput_(started_),
      lastTick_(started_) {}

void ToolRun::signalAll() {
  // The tool before the processes that feed it: once a feeder is gone, its output ends,
  // and a tool still running takes that for the end of its input. cdrecord then makes up
  // the announced size with zeros and fixates the disc, in the moment the feeder takes
  // to end. A tool that has its signal already dies in that moment instead.
  tool_.kill();
  for (Process* other : others_) other->kill();
}

void ToolRun::stopAll() {
  signalAll();
  for (Process* other : others_) other->getResult();
  tool_.getResult();
}

void ToolRun::timedOut(ToolTimeout::Limit limit) {
  stopAll();
  throw ToolTimeout(limit);
}

ToolRun::Clock::time_point ToolRun::nextDeadline() const {
  Clock::time_point deadline = std::max(lastOutput_, lastTick_) + limits_.tick;
  if (limits_.silence.count() > 0) deadline = std::min(deadline, lastOutput_ + limits_.silence);
  if (limits_.overall.count() > 0) deadline = std::min(deadline, started_ + limits_.overall);
  return deadline;
}

ToolRun::Event ToolRun::next() {
  line_ = nullptr;
  for (;;) {
    if (cancel_ != nullptr && cancel_->isCommandCancelled()) {
      signalAll();
      for (Process* other : others_) other->getResult();
      stopForCancel(tool_);
    }
    if (ended_ && watched_ < 0) return Event::kEnd;

    const Clock::time_point now = Clock::now();
    if (limits_.overall.count() > 0 && now >= started_ + limits_.overall)
      timedOut(ToolTimeout::Limit::kOverall);
    if (limits_.silence.count() > 0 && now >= lastOutput_ + limits_.silence)
      timedOut(ToolTimeout::Limit::kSilence);
    if (now >= std::max(lastOutput_, lastTick_) + limits_.tick) {
      lastTick_ = now;
      return Event::kTick;
    }

    // A line the reader completed with its last read, or output that was ready together
    // with the watched descriptor last time, needs no wait.
    const bool lineHeld = !ended_ && (linePending_ || tool_.hasLine());
    linePending_ = false;
    // poll rather than select: a busy daemon's descriptors may lie above select's limit. A
    // negative descriptor is passed over.
    pollfd fds[2] = {{ended_ ? -1 : lineFd(tool_), POLLIN, 0}, {watched_, POLLIN, 0}};
    int ready = 0;
    if (!lineHeld) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextDeadline() - now).count();
      ready = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait, 0, INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw Exception("poll failed");
      if (ready == 0) continue;
    }
    const Clock::time_point readyAt = Clock::now();
    const bool lineReady = lineHeld || fds[0].revents != 0;
    if (fds[1].revents != 0) {
      lastOutput_ = readyAt;
      // Both at once: the descriptor first (the stream a driver copies goes on at once)
      // and the output on the next call without a wait, so that a stream that is always
      // readable cannot starve the tool's messages (the tool would stop on its full
      // message pipe).
      linePending_ = lineReady;
      return Event::kReady;
    }
    if (lineReady) {
      lastOutput_ = readyAt;
      try {
        // Bytes are there; a wait inside the reader is for the rest of a partial line,
        // and its own time-out hands control back here.
        line_ = tool_.nextLine(1);
      } catch (const ReadTimeout&) {
        continue;
      }
      if (line_ == nullptr) {
        ended_ = true;
        return Event::kEnd;
      }
      lastOutput_ = Clock::now();
      return Event::kLine;
    }
  }
}

const char* ToolRun::nextLine() {
  for (;;) {
    switch (next()) {
      case Event::kLine:
        return line_;
      case Event::kEnd:
        return nullptr;
      case Event::kReady:
      case Event::kTick:
        break;
    }
  }
}

}  // namespace diduvuvir
