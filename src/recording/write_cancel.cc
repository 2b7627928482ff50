#include "recording/write_cancel.h"

#include "base/log.h"
#include "base/process.h"
#include "recording/job_channel.h"

namespace diduvuvir {

void stopForCancel(Process& tool) {
  theLog().log(3, "write cancelled: stopping " + tool.getArg(0));
  const int result = tool.terminate();
  theLog().log(4, String("write cancelled: the tool ended with ") + result);
  throw WriteCancelled();
}

const char* nextLineUnlessCancelled(Process& tool, JobChannel& channel, int timeout) {
  for (int silent = 0;;) {
    if (channel.isCommandCancelled()) stopForCancel(tool);
    try {
      return tool.nextLine(kCancelCheckSeconds);
    } catch (const Exception& e) {
      if (e.message != "timeout") throw;
    }
    // The line reader keeps a line begun before the time-out; the next call completes it.
    if (timeout > 0 && ++silent >= timeout) throw Exception("timeout");
  }
}

}  // namespace diduvuvir
