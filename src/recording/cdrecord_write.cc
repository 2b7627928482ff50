#include "recording/cdrecord_write.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "recording/cdrecord.h"
#include "recording/job_channel.h"
#include "recording/write_cancel.h"
#include "writers/writer_state.h"

namespace diduvuvir {

static_assert(CdrecordWriteLimits().timeoutSeconds == CdrecordWrite::kTimeoutSeconds);

namespace {

bool systemRealTime(int pid, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return ::sched_setscheduler(pid, SCHED_RR, &param) == 0;
}

// The message of a time-out out of Process::nextLine.
bool isTimeout(const Exception& e) { return e.message == "timeout"; }

}  // namespace

CdrecordWrite::CdrecordWrite(const Config& config, int writerIndex, WriterState& writer,
                             JobChannel& channel, CdrecordWriteLimits limits,
                             RealTimeScheduler scheduler)
    : config_(config),
      writerIndex_(writerIndex),
      writer_(writer),
      channel_(channel),
      limits_(limits),
      scheduler_(scheduler ? std::move(scheduler) : RealTimeScheduler(systemRealTime)) {}

void CdrecordWrite::startWriting(const char* operation) {
  writer_.startTime = std::time(nullptr);
  writer_.fifo = 100;
  writer_.percent = 0;
  writer_.activity = WriterState::kWriting;
  theLog().log(4, operation);
}

void CdrecordWrite::run_cdrecord(CdrecordRequest& request, const MkisofsRequest& image) {
  try {
    run_cdrecord2(request, image);
    return;
  } catch (const Exception& e) {
    if (e.message != "restartWithoutMulti") throw;
  }
  // The disc would have no room left for the lead-in of a further session: write this
  // one as the last.
  request.closeCD = true;
  run_cdrecord2(request, image);
}

void CdrecordWrite::run_cdrecord2(const CdrecordRequest& request, const MkisofsRequest& image) {
  startWriting("Server::run_cdrecord2");
  const CdrecordCommand command = CdrecordArgs::write(request);
  // A mixed-mode CD's data track is always read from the image file.
  const bool onTheFly =
      !request.mixedMode && request.firstTrackIsDirectory && request.imageOnTheFly;

  // Declared first, so that it is ended after cdrecord, which reads its output.
  std::optional<Process> mkisofs;
  Cdrecord cdrecord(config_, writerIndex_, &writer_);
  cdrecord.parser().setAllowOverburn(command.allowOverburn);
  cdrecord.parser().setReservedBlocks(request.reservedBlocks);
  for (const String& arg : command.arguments) cdrecord.addArg(arg);

  if (onTheFly) {
    MkisofsRequest imageRequest = image;
    if (imageRequest.toolLogName.isEmpty()) imageRequest.toolLogName = channel_.nextToolLogName();
    const MkisofsCommand imageCommand = Mkisofs::buildArguments(imageRequest);
    // With messages and image in one pipe, cdrecord would write the messages to the disc.
    if (!imageCommand.separateStderr) {
      throw Exception("Internal error: image not on standard output");
    }
    mkisofs.emplace(settings::toolPath(config_, settings::Tool::kMkisofs));
    Mkisofs::startMkisofs(*mkisofs, imageRequest, imageCommand);
    giveRealTime(mkisofs->getPid());
    // Close-on-exec from the start: another thread may fork before cdrecord starts.
    const int input = ::fcntl(mkisofs->getOutFd(), F_DUPFD_CLOEXEC, 0);
    if (input < 0) throw Exception("dup failed");
    cdrecord.setInput(input);
  }

  cdrecord.logArgs();
  cdrecord.setLogFile(channel_.nextToolLogName());
  cdrecord.start(nullptr);
  readWrite(cdrecord, mkisofs ? &*mkisofs : nullptr);
  finish(cdrecord);
  if (mkisofs) checkImageTool(*mkisofs);
}

void CdrecordWrite::checkImageTool(Process& mkisofs) {
  // cdrecord took the announced size; an image tool that failed on the way (a file that
  // vanished, a read error) has left a disc whose last part is padding. It ends by itself
  // once its output is read; what is left of that output is not the disc's any more.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kImageToolEndSeconds);
  char buffer[65536];
  for (;;) {
    const ssize_t n = mkisofs.readOutput(buffer, sizeof buffer);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno != EAGAIN && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      mkisofs.terminate();
      throw Exception("can't make CD-image");
    }
    pollfd fd{mkisofs.getOutFd(), POLLIN, 0};
    ::poll(&fd, 1, 100);
  }
  if (mkisofs.getResult() != 0) throw Exception("can't make CD-image");
}

void CdrecordWrite::giveRealTime(int pid) {
  if (scheduler_(pid, kMkisofsPriority)) return;
  // The helper may do what the daemon's own rights do not allow, for its caller's
  // children only.
  Process helper(settings::setSchedulerPath(config_));
  helper.addArg("%d", pid);
  helper.addArg("RR");
  helper.addArg("%d", kMkisofsPriority);
  if (helper.runToEnd() != 0) {
    theLog().logf(2, "Cannot set mkisofs scheduler to RR %d", kMkisofsPriority);
  }
}

void CdrecordWrite::readWrite(Cdrecord& cdrecord, Process* mkisofs) {
  // mkisofs's messages must be read while it makes the image, or it would stop on a full
  // pipe and with it cdrecord. They end when mkisofs ends.
  bool mkisofsTalks = mkisofs != nullptr && mkisofs->getErrFd() >= 0;
  int ticks = 0;
  int mkisofsLines = 0;
  int cdrecordLines = 0;
  // Whole seconds in which neither tool said anything. The waits last one second at
  // most, so that the client's cancel is seen while cdrecord writes or fixates.
  int silent = 0;
  for (;;) {
    if (channel_.isCommandCancelled()) {
      // The image tool feeds cdrecord: it goes first, so that cdrecord is not left
      // waiting for input; its Process collects it.
      if (mkisofs != nullptr) mkisofs->terminate();
      stopForCancel(cdrecord);
    }
    // A fixation below 100 percent is shown tick by tick.
    const bool fixating = writer_.activity == WriterState::kFixating && writer_.percent <= 99;
    const int timeout = fixating ? 1 : limits_.timeoutSeconds;

    // poll rather than select: a busy daemon's descriptors may lie above select's limit.
    pollfd fds[2] = {{cdrecord.getOutFd(), POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (mkisofsTalks && !fixating) {
      fds[1].fd = mkisofs->getErrFd();
      count = 2;
    }
    int ready;
    do {
      ready = ::poll(fds, count, kCancelCheckSeconds * 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) throw Exception("poll failed");
    if (ready == 0) {
      if (++silent >= timeout) {
        silent = 0;
        onSilence(cdrecord, ticks);
      }
      continue;
    }
    silent = 0;

    if (count == 2 && fds[1].revents != 0) {
      // The echo target gets the lines; nothing in them concerns the client. A line that
      // is not complete yet waits for the next round rather than stopping cdrecord's.
      do {
        const char* line = nullptr;
        try {
          line = mkisofs->nextLine(1);
        } catch (const Exception& e) {
          if (!isTimeout(e)) throw;
          break;
        }
        if (line == nullptr) {
          mkisofsTalks = false;
          break;
        }
        theLog().debug("imageOTF", "mkisofs %d", ++mkisofsLines);
      } while (mkisofs->hasLine());
    }

    if (fds[0].revents != 0) {
      // cdrecord's progress lines end with the carriage return of the next update, so a
      // line may still be incomplete here: its rest comes in a later round, and the
      // rounds without a byte in between count as silence.
      const char* line = nullptr;
      do {
        try {
          line = cdrecord.nextLine(kCancelCheckSeconds);
        } catch (const Exception& e) {
          if (!isTimeout(e)) throw;
          ++silent;
          break;
        }
        if (line == nullptr) return;
        theLog().debug("imageOTF", "cdrecord %d", ++cdrecordLines);
        onLine(cdrecord, line, true);
      } while (cdrecord.hasLine());
    }
  }
}

void CdrecordWrite::onSilence(Cdrecord& cdrecord, int& ticks) {
  const bool fixating = writer_.activity == WriterState::kFixating && writer_.percent <= 99;
  if (!fixating || ticks >= limits_.maxFixationTicks) throw Exception("cdrecord timeout");
  ++ticks;
  const int percent = fixationPercent(ticks, cdrecord.parser().fixationSeconds());
  writer_.percent = percent;
  char text[40];
  std::snprintf(text, sizeof text, "%s %d", "percentDone", percent);
  channel_.sendLine("HINT", text);
  if (percent == 100) {
    theLog().logf(5, "Fixating percent = %d", percent);
  } else {
    theLog().debug("fixating", "percent = %d", percent);
  }
}

void CdrecordWrite::onLine(Cdrecord& cdrecord, const char* line, bool fixationEnd) {
  channel_.sendLine("CDRECORD", line);
  const CdrecordLine& what = cdrecord.lastLine();
  if (what.fixatingEnds && !fixationEnd) return;
  if (what.fifo >= 0) writer_.fifo = what.fifo;
  if (what.percent >= 0) writer_.percent = what.percent;
  if (what.fixatingStarts) writer_.activity = WriterState::kFixating;
  if (!what.hint.isEmpty()) channel_.sendLine("HINT", what.hint);
  if (what.fixatingEnds) {
    // The estimate against what the fixation took, to tune the estimate's factors.
    String text("Fixating speed = ");
    text += writer_.speed.load();
    if (writer_.erasable != 0) text += ", RW";
    if (writer_.blocksCurrent == writer_.blocksTotal) text += ", first session";
    text += ", estimated = ";
    text += cdrecord.parser().fixationSeconds();
    theLog().log(5, text);
  }
}

void CdrecordWrite::finish(Cdrecord& cdrecord) {
  if (cdrecord.getResult() != 0) {
    std::optional<String> message = cdrecord.firstErrorMessage();
    throw Exception(message ? *message : String("unknown cdrecord error"));
  }
  if (writer_.singleSession != 0) channel_.sendLine("HINT", "CD was closed");
}

void CdrecordWrite::run_cdrecordCopy(const CdrecordRequest& request) {
  startWriting("Server::run_cdrecordCopy");
  const CdrecordCommand command = CdrecordArgs::copy(request);
  Cdrecord cdrecord(config_, writerIndex_, &writer_);
  for (const String& arg : command.arguments) cdrecord.addArg(arg);
  cdrecord.logArgs();
  cdrecord.setLogFile(channel_.nextToolLogName());
  cdrecord.start(nullptr);
  while (const char* line = nextLineUnlessCancelled(cdrecord, channel_, 0)) {
    onLine(cdrecord, line, false);
  }
  finish(cdrecord);
}

}  // namespace diduvuvir
