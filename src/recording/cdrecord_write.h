// CdrecordWrite: writing a CD with cdrecord on the writer a connection holds: the
// session's tracks (writeTracks, with the image made beforehand or piped from mkisofs
// on the fly), the retry that closes the disc when a multisession write would not leave
// room for another session (writeSession), and the copy of a reader's disc
// (run_cdrecordCopy).
//
// The job fills the two requests (the cdrecord command line's inputs, and for a data
// session written on the fly the mkisofs line's), hands over the held writer's record and
// the channel; the run turns cdrecord's lines into the writer's figures (activity,
// percent, fifo, capacity) and into the client's HINT lines, and every tool line into a
// "CDRECORD" line. Both children are ended when a run leaves by an exception.
//
// cdrecord is silent while it fixates a disc, so the write shows an estimated percent
// instead, one tick a second, from the fixation time the parser estimated. A cdrecord
// that says nothing for the silence time-out outside fixation, or whose fixation goes on
// for more ticks than allowed, is taken for hung.
//
// Threads: a run belongs to the connection thread that holds the writer; the writer's
// record is shared with the status pages, which read its atomics at any time.
#pragma once

#include <cstddef>
#include <functional>

#include "base/string_class.h"
#include "recording/cdrecord_args.h"
#include "recording/cdrecord_parser.h"
#include "recording/mkisofs.h"
#include "recording/timing.h"

namespace diduvuvir {

class Config;
class Cdrecord;
class JobChannel;
class Process;
class WriterState;

class CdrecordWrite {
 public:
  // Priority of the real-time round-robin scheduling mkisofs gets on the fly, so that
  // the writer's buffer never runs dry while the machine is busy.
  static constexpr int kMkisofsPriority = 97;
  // The capacity asked for the pipe from mkisofs into cdrecord on the fly.
  static constexpr std::size_t kImagePipeSize = 1024 * 1024;

  // Gives process `pid` real-time round-robin scheduling at `priority`; false when the
  // system refuses (the daemon does not run with the right to do so).
  using RealTimeScheduler = std::function<bool(int pid, int priority)>;

  // All references must outlive the object. `writerIndex` names the held writer in the
  // configuration (its device argument). The tools come from the configuration: cdrecord
  // and mkisofs by their tool paths, the scheduling helper by setSchedulerPath.
  // `scheduler` defaults to the system call; the helper runs when it returns false.
  // `timing` gives cdrecord's silence limit (cdrecordSilence, outside fixation), the
  // longest fixation (fixationLimit, in one-second ticks) and the image tool's end
  // (imageToolEnd).
  CdrecordWrite(const Config& config, int writerIndex, WriterState& writer, JobChannel& channel,
                const Timing& timing = Timing(),
                RealTimeScheduler scheduler = nullptr);

  // Writes the tracks `request` describes. For a data session on the fly
  // (request.firstTrackIsDirectory and request.imageOnTheFly) mkisofs is started from
  // `image` (which must name the writer, with a CD-R* medium, so that the image leaves on
  // mkisofs's standard output) and its standard output becomes cdrecord's standard
  // input; mkisofs echoes its messages to image.toolLogName, or when that is empty to the
  // channel's next tool log name. mkisofs gets real-time scheduling, through the
  // scheduling helper ("PID RR 97") when the system refuses it directly; a helper that
  // fails is logged and the write goes on.
  // Sets the writer's start time, its activity to writing (then fixating), fifo and
  // percent as cdrecord reports them. Sends every cdrecord line as "CDRECORD" and as
  // "HINT": "capacity T C F" (KB), "Track 01: D of T" (MB), "fixating", "percentDone N"
  // while fixating and "percentDone 100" at its end, and "CD was closed" when the write
  // closed the disc.
  // Throws "cdrecord timeout", the first failing SCSI command's message or "unknown
  // cdrecord error" when cdrecord fails, a failure a line announces ("may not fit",
  // RestartWithoutMulti, ...), "can't make CD-image" when the image tool piped in on
  // the fly failed although cdrecord took its output (the disc's image is then broken),
  // "Internal error: image not on standard output" for an `image` that would not stream,
  // WriteCancelled when the client cancelled (asked before every line and every silent
  // second, while writing and while fixating; both tools are stopped and collected
  // first), and what starting the tools throws.
  void writeTracks(const CdrecordRequest& request, const MkisofsRequest& image);

  // writeTracks; when that throws RestartWithoutMulti, sets
  // `request.closeCD` (the caller stores it back into the session option) and writes
  // once more without "-multi". Any other failure passes on unchanged.
  void writeSession(CdrecordRequest& request, const MkisofsRequest& image);

  // Copies the disc in the reader whose raw device `request.readerRawDevice` names
  // ("-isosize"): the lines are handled as by writeTracks, but without a time-out and
  // without fixation ticks. Throws as writeTracks does for cdrecord's failures and the
  // client's cancel.
  void run_cdrecordCopy(const CdrecordRequest& request);

 private:
  // Reads cdrecord's output to its end (and on the fly mkisofs's messages), with the
  // silence time-out and the fixation ticks.
  void readWrite(Cdrecord& cdrecord, Process* mkisofs);
  // One silent second of a fixation: the estimated percent, or the end of a hung
  // fixation after the most ticks allowed.
  void onFixationTick(Cdrecord& cdrecord, int& ticks);
  // Sends and applies what one cdrecord line says; `fixationEnd` also for the end of
  // fixation.
  void onLine(Cdrecord& cdrecord, const char* line, bool fixationEnd);
  // The exit code: throws cdrecord's failure, or says that the disc was closed.
  void finish(Cdrecord& cdrecord);
  // After a successful write on the fly: the image tool must have ended well too, or the
  // disc holds a broken image (cdrecord pads a short track). Throws "can't make
  // CD-image" when it failed or did not end within Timing::imageToolEnd.
  void checkImageTool(Process& mkisofs);
  void giveRealTime(int pid);
  // The writer's state at the start of a write or copy.
  void startWriting(const char* operation);

  const Config& config_;
  const int writerIndex_;
  WriterState& writer_;
  JobChannel& channel_;
  const Timing timing_;
  RealTimeScheduler scheduler_;
};

}  // namespace diduvuvir
