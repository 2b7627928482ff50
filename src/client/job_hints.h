// The HINT lines of a job, read for what they tell the client: the queue rank, the
// stages, and the three progress forms the server uses (percent done of a tool, the
// megabytes of a write, the kilobytes of an image made so far).
#pragma once

#include <string>
#include <string_view>

namespace diduvuvir::client {

struct JobHint {
  enum Kind {
    kRank,       // number: jobs ahead ("rank 2")
    kStage,      // a stage keyword ("writer reserved", "cdrecord started", "verifying")
    kPercent,    // value: percent done ("percentDone 12.5", "percentDone 100")
    kMegabytes,  // value: written, total: of ("Track 01: 12 of 345")
    kKilobytes,  // value: kilobytes of the image made so far ("KByte 2048")
    kDetail,     // figures for the status pages ("capacity ...", "msinfo ..."), not the user
    kNote,       // anything else, shown as a message
  };
  Kind kind = kNote;
  double value = 0;
  double total = 0;
};

// Reads the text of one HINT line. Throws nothing.
JobHint readJobHint(std::string_view text);

}  // namespace diduvuvir::client
