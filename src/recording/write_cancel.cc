/*
 * Ends the tool and logs its result before it throws, so control never comes back to the caller.
 */
#include "recording/write_cancel.h"

#include "base/log.h"
#include "base/process.h"

namespace diduvuvir {

void stopForCancel(Process& tool) {
  theLog().log(3, "write cancelled: stopping " + tool.getArg(0));
  const int result = tool.terminate();
  theLog().log(4, String("write cancelled: the tool ended with ") + result);
  throw WriteCancelled();
}

}  // namespace diduvuvir
