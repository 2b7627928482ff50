// The client's cancel of a write: how a tool run notices it and what it throws.
//
// A write follows its tool's output for minutes. The client may send "cancel" meanwhile;
// the run asks its JobChannel between lines, and at least once a second while the tool is
// silent, so a cancel takes effect while the tool still writes or fixates. The tool is
// then ended (SIGTERM, SIGKILL after the grace time, always collected) before the run
// throws WriteCancelled, which the job reports as the command's failure and enters in
// the sessions log like any other.
#pragma once

#include "base/exception.h"

namespace diduvuvir {

class JobChannel;
class Process;

// Thrown by a write that the client cancelled, after its tool was stopped. A type of its
// own, so that a job can tell a cancel from the tool's failures without comparing texts.
class WriteCancelled : public Exception {
 public:
  static constexpr const char* kMessage = "write cancelled";
  WriteCancelled() : Exception(kMessage) {}
};

// How long a run waits for its tool's output before it looks at the client again.
inline constexpr int kCancelCheckSeconds = 1;

// Ends `tool` for a cancel (terminate: the child is collected, no zombie is left) and
// throws WriteCancelled.
[[noreturn]] void stopForCancel(Process& tool);

// The next line of `tool` (as its nextLine interprets it), or null at the end of its
// output. Asks `channel` before every line and after every silent second whether the
// client cancelled; then stops the tool and throws WriteCancelled. With `timeout` > 0,
// throws Exception "timeout" after that many seconds in which the tool said nothing, as
// Process::nextLine does (the tool still runs then); 0 waits for ever. Throws what the
// tool's nextLine throws otherwise.
const char* nextLineUnlessCancelled(Process& tool, JobChannel& channel, int timeout);

}  // namespace diduvuvir
