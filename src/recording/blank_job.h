// BlankJob: the "blank" command. Reserves a writer, waits for a disc, reads what is on
// it, blanks it in the mode the command line names and frees the writer again.
#pragma once

#include "base/string_class.h"
#include "recording/job_context.h"

namespace diduvuvir {

class BlankJob {
 public:
  explicit BlankJob(JobContext& context);
  static constexpr const char* kMissingMode = "missing blank mode (all, fast, session)";

  // The "blank" command: `line` is the whole command line; its mode word ("all",
  // "fast", "session", see JobRules::blankMode) decides the blanking. Ends with "OK
  // cdrecord success". Throws kMissingMode for a line without a mode word, before any
  // writer is reserved; the queue and disc-wait failures and the blanking's message; the
  // writer is freed and the job out of the queues in every case.
  void blankDisc(const String& line);

 private:
  JobContext& context_;
};

}  // namespace diduvuvir
