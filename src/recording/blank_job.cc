#include "recording/blank_job.h"

#include <exception>
#include <memory>
#include <optional>

#include "base/exception.h"
#include "base/log.h"
#include "config/config.h"
#include "recording/drive_control.h"
#include "recording/job_channel.h"
#include "recording/job_rules.h"
#include "recording/reservation.h"
#include "writers/writer_queues.h"
#include "writers/writer_state.h"

namespace diduvuvir {

BlankJob::BlankJob(JobContext& context) : context_(context) {}

void BlankJob::blankDisc(const String& line) {
  const int job = context_.connectionNumber;
  // Without a mode word there is nothing to do: the blanking tool would only print its
  // help and end well, and the disc would pass for blanked.
  const std::optional<String> found = JobRules::blankMode(line);
  if (!found) throw Exception(kMissingMode);
  const String mode = *found;
  context_.queues.enqueue(job, context_.options.medium, context_.options.speed);
  // Declared in this order so that the writer is given back before the job leaves the
  // queues (which lets the next job claim it).
  LeaveQueues leave(context_.queues, job);
  WriterState* writer = nullptr;
  std::optional<WriterHold> hold;
  std::unique_ptr<DriveControl> drive;
  try {
    const int index = Reservation::reserveDevice(context_, job);
    writer = &context_.writers.at(index);
    hold.emplace(*writer);
    drive = JobHooks::drive(context_, index, *writer);

    Reservation::waitForDisc(context_, *drive);
    drive->readATIP();
    drive->readTOC();
    context_.channel.sendLine("HINT", "cdrecord started");
    JobHooks::blank(context_, *drive, mode);
    writer->percent = 100;
    // The TOC read afterwards only refreshes the status; the blank itself succeeded.
    try {
      drive->readTOC();
    } catch (const std::exception& e) {
      theLog().log(3, String("BlankJob: readTOC after blanking failed: ") + e.what());
    }
    if (settings::ejectOnDone(context_.config)) drive->eject();
    theLog().log(3, "cdrecord success");
    context_.channel.sendOK("cdrecord success");
    writer->activity = WriterState::kFree;
  } catch (...) {
    if (drive) {
      try {
        if (drive->noDiscWithoutWaiting(false) == 0 && settings::ejectOnDone(context_.config)) {
          drive->eject();
        }
      } catch (const std::exception& e) {
        theLog().log(3, String("BlankJob: eject after the failure failed: ") + e.what());
      }
    }
    if (writer != nullptr) writer->activity = WriterState::kFree;
    throw;
  }
}

}  // namespace diduvuvir
