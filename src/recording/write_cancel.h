// The client's cancel of a write: how a tool run notices it and what it throws.
//
// A write follows its tool's output for minutes. The client may send "cancel" meanwhile;
// the run asks its JobChannel between lines, and at least once a second while the tool is
// silent (ToolRun does the asking), so a cancel takes effect while the tool still writes
// or fixates. The tool is
// then ended (SIGTERM, SIGKILL after the grace time, always collected) before the run
// throws WriteCancelled, which the job reports as the command's failure and enters in
// the sessions log like any other.
#pragma once

#include "base/exception.h"

namespace diduvuvir {

class Process;

// Thrown by a write that the client cancelled, after its tool was stopped. A type of its
// own, so that a job can tell a cancel from the tool's failures without comparing texts.
class WriteCancelled : public Exception {
 public:
  static constexpr const char* kMessage = "write cancelled";
  WriteCancelled() : Exception(kMessage) {}
};

// Ends `tool` for a cancel (terminate: the child is collected, no zombie is left) and
// throws WriteCancelled.
[[noreturn]] void stopForCancel(Process& tool);

}  // namespace diduvuvir
