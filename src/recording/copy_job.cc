/*
 * Runs a copy job as one try block: both reservations, the loop over the copies and the closing
 * steps lie inside it, and the catch-all after it frees the drives before passing the failure on.
 * The reader is reserved first and its tray opened, then the writer, and only then is the client
 * asked for the master disc. Each copy waits for a disc, is written by cdrdao or cdrecord, and may
 * then be verified. The two record pointers, null until their reservation is through, tell the
 * clean-up how far the job came.
 */
#include "recording/copy_job.h"

#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "base/log.h"
#include "config/config.h"
#include "recording/cdrdao_copy.h"
#include "recording/cdrecord_write.h"
#include "recording/copy_outcome.h"
#include "recording/drive_control.h"
#include "recording/job_channel.h"
#include "recording/job_requests.h"
#include "recording/reservation.h"
#include "recording/write_cancel.h"
#include "writers/writer_queues.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

constexpr const char* kCopyType = "C";

// Opens a tray once the copy is on its disc: a failure only reaches the log.
void openTray(const std::function<void()>& eject, const char* what) {
  try {
    eject();
  } catch (const std::exception& e) {
    theLog().log(2, String("CopyJob: ") + what + " after a good copy failed: " + e.what());
  }
}

}  // namespace

CopyJob::CopyJob(JobContext& context) : context_(context) {}

void CopyJob::burnCopy() {
  const int writerJob = context_.connectionNumber;
  // One connection has two jobs in the queues at once, so the reader's takes the negated number:
  // connection 7 queues as -7 for the reader and 7 for the writer.
  const int readerJob = -writerJob;
  const Config& config = context_.config;
  const SessionOptions& options = context_.options;
  WriterQueues& queues = context_.queues;
  JobChannel& channel = context_.channel;

  // Destroyed in reverse: the writer is given back first, then the writer's job and
  // last the reader's job leave the queues.
  LeaveQueues leaveReader(queues, readerJob);
  LeaveQueues leaveWriter(queues, writerJob);
  WriterState* reader = nullptr;
  WriterState* writer = nullptr;
  std::optional<WriterHold> hold;
  std::unique_ptr<DriveControl> readerDrive;
  std::unique_ptr<DriveControl> drive;
  try {
    queues.enqueue(readerJob, "CD", 1);
    readerIndex_ = Reservation::reserveDevice(context_, readerJob);
    context_.readerIndex = readerIndex_;
    reader = &context_.writers.at(readerIndex_);
    // The thread's one held writer must be the one reserved next.
    reader->owner = nullptr;
    readerDrive = std::make_unique<DriveControl>(config, readerIndex_, *reader, channel);
    readerDrive->setTiming(context_.timing);
    readerDrive->ejectReader(readerIndex_);

    queues.enqueue(writerJob, options.medium, options.speed);
    const int index = Reservation::reserveDevice(context_, writerJob);
    writer = &context_.writers.at(index);
    hold.emplace(*writer);
    drive = JobHooks::drive(context_, index, *writer);
    writer->startTime = std::time(nullptr);
    // Indexes count from 0, the numbers shown to the client from 1: reader index 2 is announced as
    // drive No. 3.
    channel.sendLine(
        "INFO", String("Please insert the master CD into the drive No. ") + (readerIndex_ + 1) +
                    " (" + config.writers[static_cast<std::size_t>(readerIndex_)].name + ")!");

    for (int copy = 1; copy <= options.copies; ++copy) {
      // A cancel between two copies: the next one is not begun.
      if (copy > 1 && channel.isCommandCancelled()) throw WriteCancelled();
      CopyOutcome outcome(channel, *drive, kCopyType, context_.counters);
      // A failure in here is recorded for this copy and rethrown, which ends the whole job. The
      // cancel test above lies outside, so a copy that was not begun gets no entry.
      try {
        Reservation::waitForDisc(context_, *drive);
        if (options.blankTOC) {
          channel.sendLine("HINT", "blanking TOC");
          JobHooks::blank(context_, *drive, "fast");
        }
        channel.sendLine("HINT", "cdrecord started");
        reader->activity = WriterState::kReading;
        if (settings::cdrdao(config)) {
          // Drive to drive; only a disc that begins with a data track has a file system
          // to compare.
          CdrdaoCopy(config, index, *writer, channel, context_.timing).run_cdrdaoCopy(readerIndex_, options);
          if (options.verify && writer->firstTrackData) JobHooks::verify(context_, *drive);
        } else {
          CdrecordRequest request = driveRequest(context_, index, *writer);
          request.readerRawDevice =
              config.writers[static_cast<std::size_t>(readerIndex_)].rawDevice;
          CdrecordWrite(config, index, *writer, channel, context_.timing).run_cdrecordCopy(request);
          if (options.verify) JobHooks::verify(context_, *drive);
        }
      } catch (const std::exception& e) {
        outcome.failed(e);
        throw;
      }
      // Kept out of the inner try, so an exception from here cannot record a good copy as failed
      // too.
      outcome.succeeded(copy, options.copies,
                        [&] { openTray([&] { drive->eject(); }, "opening the writer"); });
    }

    // The master stays in the reader until the last copy is done, since every pass of the loop
    // reads it again.
    openTray([&] { readerDrive->ejectReader(readerIndex_); }, "opening the reader");
    channel.sendOK("cdrecord success");
    writer->activity = WriterState::kFree;
    // The reader's owner was cleared at the start and the hold covers only the writer, so the
    // reader must be released explicitly.
    Reservation::releaseReader(*reader);
  } catch (...) {
    // Clean-up steps that fail must not keep the drives from being freed.
    if (writer != nullptr) {
      if (drive) {
        try {
          // A result of 0 means a disc is in the drive; an empty drive is left as it is.
          if (drive->noDiscWithoutWaiting(false) == 0) drive->eject();
        } catch (const std::exception& e) {
          theLog().log(3, String("CopyJob: eject after the failure failed: ") + e.what());
        }
      }
      writer->activity = WriterState::kFree;
    }
    if (reader != nullptr) {
      if (readerDrive) {
        try {
          readerDrive->ejectReader(readerIndex_);
        } catch (const std::exception& e) {
          theLog().log(3, String("CopyJob: opening the reader failed: ") + e.what());
        }
      }
      Reservation::releaseReader(*reader);
    }
    // The exceptions caught inside this handler are finished with, so this rethrows the one that
    // ended the job.
    throw;
  }
}

}  // namespace diduvuvir
