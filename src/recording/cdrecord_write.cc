#include "recording/cdrecord_write.h"

#include <fcntl.h>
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
#include "recording/tool_run.h"
#include "writers/writer_state.h"

namespace diduvuvir {

// One tick a second: the default fixation limit is the parser's most ticks.
static_assert(Timing{}.fixationLimit.count() == kMaxFixationTicks);

namespace {

bool systemRealTime(int pid, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return ::sched_setscheduler(pid, SCHED_RR, &param) == 0;
}

}  // namespace

CdrecordWrite::CdrecordWrite(const Config& config, int writerIndex, WriterState& writer,
                             JobChannel& channel, const Timing& timing,
                             RealTimeScheduler scheduler)
    : config_(config),
      writerIndex_(writerIndex),
      writer_(writer),
      channel_(channel),
      timing_(timing),
      scheduler_(scheduler ? std::move(scheduler) : RealTimeScheduler(systemRealTime)) {}

void CdrecordWrite::startWriting(const char* operation) {
  writer_.startTime = std::time(nullptr);
  writer_.fifo = 100;
  writer_.percent = 0;
  writer_.activity = WriterState::kWriting;
  theLog().log(4, operation);
}

void CdrecordWrite::writeSession(CdrecordRequest& request, const MkisofsRequest& image) {
  try {
    writeTracks(request, image);
    return;
  } catch (const RestartWithoutMulti&) {
  }
  // The disc would have no room left for the lead-in of a further session: write this
  // one as the last.
  request.closeCD = true;
  writeTracks(request, image);
}

void CdrecordWrite::writeTracks(const CdrecordRequest& request, const MkisofsRequest& image) {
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
    // The pipe between the tools is all the slack there is besides cdrecord's FIFO: a
    // wider one lets mkisofs write on through a moment without a CPU for cdrecord's
    // reader, as through cdrecord's own pauses.
    mkisofs->widenOutputPipe(kImagePipeSize);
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
  ToolRun run(mkisofs, ToolLimits{.overall = timing_.imageToolEnd});
  run.watch(mkisofs.getOutFd());
  char buffer[65536];
  bool watching = true;
  try {
    for (;;) {
      const ToolRun::Event event = run.next();
      if (event == ToolRun::Event::kEnd && !watching) break;
      if (event != ToolRun::Event::kReady) continue;
      const ssize_t n = mkisofs.readOutput(buffer, sizeof buffer);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      watching = false;
      run.unwatch();
    }
  } catch (const ToolTimeout&) {
    throw Exception("can't make CD-image");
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
  // The ticks last one second, so that the client's cancel is seen while cdrecord writes
  // or fixates; the image tool feeds cdrecord and is stopped with it, after it.
  ToolRun run(cdrecord, ToolLimits{}, &channel_);
  if (mkisofs != nullptr) run.alsoStop(*mkisofs);
  for (;;) {
    // A fixation below 100 percent is silent by nature and shown tick by tick; its limit
    // is the number of ticks.
    const bool fixating = writer_.activity == WriterState::kFixating && writer_.percent <= 99;
    run.setSilenceLimit(fixating ? std::chrono::seconds(0) : timing_.cdrecordSilence);
    if (mkisofsTalks && !fixating) {
      run.watch(mkisofs->getErrFd());
    } else {
      run.unwatch();
    }
    ToolRun::Event event;
    try {
      event = run.next();
    } catch (const ToolTimeout&) {
      throw Exception("cdrecord timeout");
    }
    switch (event) {
      case ToolRun::Event::kEnd:
        return;
      case ToolRun::Event::kTick:
        if (fixating) onFixationTick(cdrecord, ticks);
        break;
      case ToolRun::Event::kReady:
        // The echo target gets the lines; nothing in them concerns the client. A line
        // that is not complete yet waits for the next round rather than stopping
        // cdrecord's.
        do {
          const char* line = nullptr;
          try {
            line = mkisofs->nextLine(1);
          } catch (const ReadTimeout&) {
            break;
          }
          if (line == nullptr) {
            mkisofsTalks = false;
            break;
          }
          theLog().debug("imageOTF", "mkisofs %d", ++mkisofsLines);
        } while (mkisofs->hasLine());
        break;
      case ToolRun::Event::kLine:
        theLog().debug("imageOTF", "cdrecord %d", ++cdrecordLines);
        onLine(cdrecord, run.line(), true);
        break;
    }
  }
}

void CdrecordWrite::onFixationTick(Cdrecord& cdrecord, int& ticks) {
  if (ticks >= timing_.fixationLimit.count()) {
    // A hung fixation: the tools are stopped before the failure is thrown.
    cdrecord.terminate();
    throw Exception("cdrecord timeout");
  }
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
  ToolRun run(cdrecord, ToolLimits{}, &channel_);
  while (const char* line = run.nextLine()) {
    onLine(cdrecord, line, false);
  }
  finish(cdrecord);
}

}  // namespace diduvuvir
