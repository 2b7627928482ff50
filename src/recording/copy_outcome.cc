/*
 * Both endings of a copy update the counters first, when there are any, and write the sessions-log
 * entry second, before a tray is opened or the log line is written.
 */
#include "recording/copy_outcome.h"

#include <utility>

#include "base/log.h"
#include "recording/drive_control.h"
#include "recording/job_channel.h"
#include "recording/recording_counters.h"
#include "recording/write_cancel.h"
#include "writers/writer_state.h"

namespace diduvuvir {

CopyOutcome::CopyOutcome(JobChannel& channel, DriveControl& drive, String type,
                         RecordingCounters* counters)
    : channel_(channel), drive_(drive), type_(std::move(type)), counters_(counters) {}

bool CopyOutcome::failed(const std::exception& failure) {
  // Taken before the TOC read, so the entry carries the copy's own failure whatever that read runs
  // into.
  const String message(failure.what());
  try {
    drive_.readTOC();
  } catch (const std::exception&) {
  }
  if (counters_ != nullptr) ++counters_->sessionsFailed;
  channel_.writeSessionsLog(type_, message);
  // A cancel has been counted and logged like any other failure by now; the result only lets the
  // caller tell it apart.
  return dynamic_cast<const WriteCancelled*>(&failure) != nullptr;
}

void CopyOutcome::succeeded(int copy, int copies, const std::function<void()>& openTray) {
  // Nothing after this point can spoil the copy.
  if (counters_ != nullptr) {
    const WriterState& writer = drive_.writer();
    ++counters_->sessionsWritten;
    counters_->bytesWritten += static_cast<std::uint64_t>(
        writtenBytes(writer.blocksCurrent, writer.blocksRemaining, writer.sectorSize));
  }
  channel_.writeSessionsLog(type_, "OK");
  if (openTray) openTray();
  if (copies > 1) {
    theLog().logf(3, "cdrecord success (copy %d)", copy);
  } else {
    theLog().log(3, "cdrecord success");
  }
}

}  // namespace diduvuvir
