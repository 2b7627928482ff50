// CdrecordBlank: blanking a rewritable disc in the held writer. cdrecord says
// nothing while it blanks, so every silent second the client and the status pages get an
// estimated percent instead, from the blank mode, the writer's speed and the disc size.
#pragma once

#include <functional>

#include "base/string_class.h"
#include "recording/cdrecord.h"
#include "recording/cdrecord_args.h"
#include "recording/mkisofs_run.h"

namespace diduvuvir {

class WriterState;

class CdrecordBlank {
 public:
  // Seconds since the blank started; a seam so that tests can fix the estimate's clock.
  using Elapsed = std::function<double()>;

  // Blanks in `mode` ("all", "fast", "session", "help") with `cdrecord`, which must be
  // constructed for the writer `writer` describes (the "dev=" word only) and not yet
  // started. Sets the writer's activity to blanking, its fifo to 100 and percent to 0;
  // sends every line as "CDRECORD" and after each silent second a "HINT"
  // "percentDone <percent>" (also stored, whole, as the writer's percent); on success
  // a last "percentDone 100", percent 100 and the writer's medium marked blank.
  // `elapsed` defaults to a steady clock started here.
  // Throws Exception "invalid blank mode" before anything runs, the message of the
  // first failing SCSI command or "unknown cdrecord error" when cdrecord fails, a
  // failure a line announces, and what starting cdrecord throws.
  static void blankCD(Cdrecord& cdrecord, const CdrecordRequest& request, const String& mode,
                      WriterState& writer, const TaggedLineSink& send, Elapsed elapsed = nullptr);
};

}  // namespace diduvuvir
