// CopyOutcome: how one copy of a burn ("burnSession") or of a disc copy ("burnCopy")
// ends, the same for both: its sessions-log entry, the disc's state after a failure, and
// the log line of a good copy.
//
// A failed copy gets its TOC read (the status pages and the entry show the disc as the
// failure left it; a read that fails too is ignored) and an entry with the failure's
// message; a good one gets the entry "OK", then its tray opened as the job says (a tray
// that does not open is the operator's trouble, not the copy's failure: the job logs it),
// then the log line "cdrecord success", with "(copy N)" when the job makes more than one.
//
// An object lives for one copy, on the thread of the job that writes it.
#pragma once

#include <exception>
#include <functional>

#include "base/string_class.h"

namespace diduvuvir {

class DriveControl;
class JobChannel;
struct RecordingCounters;

class CopyOutcome {
 public:
  // `channel` and `drive` (the held writer's) must outlive the object; `type` is the
  // entry's session type until setType changes it. `counters` (may be null: nothing is
  // counted) gets the copy's outcome, and must outlive the object too.
  CopyOutcome(JobChannel& channel, DriveControl& drive, String type, RecordingCounters* counters);

  // The entry's type once the disc in the drive is known (a DVD where a CD was asked).
  void setType(const String& type) { type_ = type; }

  // The copy failed with `failure`: the TOC read, the entry with the failure's message,
  // one failed copy counted. Returns true when the failure is the client's cancel (WriteCancelled).
  // Throws nothing of the TOC read.
  bool failed(const std::exception& failure);

  // The copy is written (and checked when asked): one written copy counted with its
  // bytes (the writer's figures, as its entry gives them), the entry "OK", `openTray` (which
  // handles its own failures; may be empty), the log line for copy `copy` of `copies`.
  void succeeded(int copy, int copies, const std::function<void()>& openTray);

 private:
  JobChannel& channel_;
  DriveControl& drive_;
  String type_;
  RecordingCounters* counters_;
};

}  // namespace diduvuvir
