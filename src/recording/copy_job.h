// CopyJob: the "burnCopy" command. A reader (any drive that reads CDs) and a writer are
// reserved one after the other; the client puts the master disc into the reader, and
// the writer copies it "setCopies" times, each copy on a disc of its own.
//
// The reader is held differently from a writer: right after its reservation its record's
// owner is cleared again, so that the drive queries of the job find the writer reserved
// next as the thread's one writer. The job keeps the reader's index itself, leaves the
// reader's record reserved (reading while a copy runs) and frees it at the end.
#pragma once

#include "recording/job_context.h"

namespace diduvuvir {

class CopyJob {
 public:
  explicit CopyJob(JobContext& context);
  // The "burnCopy" command: reserve a reader and a writer, copy the master disc
  // "setCopies" times, "OK cdrecord success". Every copy leaves a sessions-log entry of
  // type "C"; the first failing copy ends the job. Both drives are freed, both trays
  // opened, and both jobs out of the queues whatever happened. With the configuration
  // item cdrdao on, cdrdao copies from drive to drive, and a copy is verified ("setVerify")
  // only when it begins with a data track; otherwise cdrecord copies the reader's ISO 9660
  // volume.
  void burnCopy();

 private:
  JobContext& context_;
  int readerIndex_ = -1;
};

}  // namespace diduvuvir
