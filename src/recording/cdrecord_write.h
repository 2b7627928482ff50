// CdrecordWrite: writing a CD with cdrecord on the writer a connection holds: the
// session's tracks (run_cdrecord2, with the image made beforehand or piped from mkisofs
// on the fly), the retry that closes the disc when a multisession write would not leave
// room for another session (run_cdrecord), and the copy of a reader's disc
// (run_cdrecordCopy).
//
// The job fills the two requests (the cdrecord command line's inputs, and for a data
// session written on the fly the mkisofs line's), hands over the held writer's record and
// the channel; the run turns cdrecord's lines into the writer's figures (activity,
// percent, fifo, capacity) and into the client's HINT lines, and every tool line into a
// "CDRECORD" line. Both children are ended when a run leaves by an exception.
#pragma once

#include "base/string_class.h"
#include "recording/cdrecord_args.h"
#include "recording/mkisofs.h"

namespace diduvuvir {

class Config;
class JobChannel;
class WriterState;

class CdrecordWrite {
 public:
  // Longest silence of cdrecord while it writes, and the most one-second fixation ticks
  // before a fixation is taken for hung.
  static constexpr int kTimeoutSeconds = 3600;
  static constexpr int kMaxFixationTicks = 600;
  // Priority of the real-time round-robin scheduling mkisofs gets on the fly.
  static constexpr int kMkisofsPriority = 97;

  // All references must outlive the object. `writerIndex` names the held writer in the
  // configuration (its device argument, its image file).
  CdrecordWrite(const Config& config, int writerIndex, WriterState& writer, JobChannel& channel);

  // Writes the tracks `request` describes. For a data session on the fly
  // (request.firstTrackIsDirectory and request.imageOnTheFly) mkisofs is started from
  // `image` and its standard output becomes cdrecord's standard input; mkisofs gets
  // real-time scheduling, through the configured scheduler helper when the system
  // refuses it directly. Throws "cdrecord timeout", the first failing SCSI command's
  // message or "unknown cdrecord error" when cdrecord fails, a failure a line announces
  // ("may not fit", "restartWithoutMulti", ...), and what starting the tools throws.
  // Sends "HINT" "CD was closed" when the write closed the disc.
  void run_cdrecord2(const CdrecordRequest& request, const MkisofsRequest& image);

  // run_cdrecord2; when that throws exactly "restartWithoutMulti", sets
  // `request.closeCD` (the caller stores it back into the session option) and writes
  // once more without "-multi".
  void run_cdrecord(CdrecordRequest& request, const MkisofsRequest& image);

  // Copies the disc in the reader whose raw device `request.readerRawDevice` names
  // ("-isosize"), without a time-out and without fixation ticks.
  void run_cdrecordCopy(const CdrecordRequest& request);

 private:
  const Config& config_;
  const int writerIndex_;
  WriterState& writer_;
  JobChannel& channel_;
};

}  // namespace diduvuvir
