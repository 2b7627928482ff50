#include "recording/copy_outcome.h"

#include <utility>

#include "base/log.h"
#include "recording/drive_control.h"
#include "recording/job_channel.h"
#include "recording/write_cancel.h"

namespace diduvuvir {

CopyOutcome::CopyOutcome(JobChannel& channel, DriveControl& drive, String type)
    : channel_(channel), drive_(drive), type_(std::move(type)) {}

bool CopyOutcome::failed(const std::exception& failure) {
  const String message(failure.what());
  try {
    drive_.readTOC();
  } catch (const std::exception&) {
  }
  channel_.writeSessionsLog(type_, message);
  return dynamic_cast<const WriteCancelled*>(&failure) != nullptr;
}

void CopyOutcome::succeeded(int copy, int copies, const std::function<void()>& openTray) {
  // Nothing after this point can spoil the copy.
  channel_.writeSessionsLog(type_, "OK");
  if (openTray) openTray();
  if (copies > 1) {
    theLog().logf(3, "cdrecord success (copy %d)", copy);
  } else {
    theLog().log(3, "cdrecord success");
  }
}

}  // namespace diduvuvir
