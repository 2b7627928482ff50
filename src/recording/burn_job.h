// BurnJob: the "burnSession" command. The session is written "setCopies" times, spread
// over all writers that can take the medium: the connection's own job and one worker
// thread per further writer each reserve a writer and take copies from the shared pool
// until none is left, so a faster writer writes more of them.
//
// Threads: the connection's thread runs burnSession; the workers (Thread objects it
// starts) run copyJob and are waited for by polling their done flags once a second, so
// the object outlives them. The workers send nothing the client sees (the channel drops
// it). The connection's options and session are shared by all jobs of the burn: every
// read and change of them goes through the burn's lock.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/string_class.h"
#include "recording/job_context.h"
#include "recording/job_rules.h"
#include "recording/mkisofs.h"
#include "recording/session_layout.h"

namespace diduvuvir {

class DriveControl;
struct CdrecordRequest;

class BurnJob {
 public:
  explicit BurnJob(JobContext& context);
  // Waits for workers still running (only after a failure inside burnSession itself).
  ~BurnJob();
  BurnJob(const BurnJob&) = delete;
  BurnJob& operator=(const BurnJob&) = delete;

  // The "burnSession" command: all copies over all fitting writers; "OK cdrecord
  // success" when the connection's own job succeeds (a worker's failure only reaches
  // the log and the sessions log). Throws "no open session", "empty session", a track
  // order no disc layout takes and audio tracks for a DVD (both before a writer is
  // reserved), the queue and disc-wait failures and the tools' messages of the
  // connection's own job, and WriteCancelled when the client's cancel stopped any
  // copy, a worker's too, or kept copies from being begun (every job stops at its next
  // line or copy).
  void burnSession();

  // One job's part: enqueue, then copyQueued. Runs in a worker for the copies after the
  // connection's own.
  void copyJob(int job);
  // Puts `job` into the queues of the writers that qualify for the session's medium and
  // speed as they are now (a worker starts while the connection's own job may be serving
  // the client's wait commands, which change the medium).
  void enqueue(int job);
  // The rest of a queued job's part: reserve, burnReserved, and leave the queues
  // whatever happened (after giving the writer back).
  void copyQueued(int job);

  // When the current burn started.
  std::time_t burnStartTime() const { return burnStartTime_; }

 private:
  class Worker;

  // Starts a worker thread for each of the jobs after `firstJob`, up to `jobs` in all.
  void startWorkers(int firstJob, int jobs);

  // Writes copies on the held writer and cleans up after them: the tray opened when a
  // disc is in and ejectOnDone is on, the writer free, the image file's space given
  // back; failures of the clean-up are ignored.
  void burnReserved(DriveControl& drive);
  // Writes copies on the held writer until none is left; each gets its own disc wait
  // and its sessions-log entry, success or failure.
  void burnCopies(DriveControl& drive);
  // One CD write of the session in its layout: the TOC blanked on request, then the
  // write the layout asks for. Throws the layout's refusal when the disc is not blank
  // for a mixed-mode or enhanced CD, before anything is written.
  void writeCD(DriveControl& drive);
  // One cdrecord run of the session's tracks as they are: the image made first when the
  // first track is a `directory` of files (a data session).
  void writeTracks(DriveControl& drive, bool directory);
  // A mixed-mode CD: the data track's image made into the writer's image file, then one
  // cdrecord run of it and the audio tracks.
  void writeMixedMode(DriveControl& drive);
  // An enhanced CD: the audio session left open, then the data session behind it.
  void writeEnhanced(DriveControl& drive);
  // How makeImage runs the image tool: as the configuration says (into the image file,
  // or only measuring for a write on the fly), into the image file whatever it says, or
  // only measuring.
  enum class ImageStep { kConfigured, kIntoFile, kMeasure };
  // The image of the data track for the held writer, made as `step` says; `importPrevious`
  // as in MkisofsRequest. Stores the volume ID the image got in the options. Returns the
  // request a write on the fly makes the image from again.
  MkisofsRequest makeImage(DriveControl& drive, ImageStep step, bool importPrevious);
  // The cdrecord request for the held writer, under the burn's lock.
  CdrecordRequest cdrecordRequest(DriveControl& drive);
  // A worker's job failed: after the client's cancel (it stopped waiting for its
  // writer or its disc, or its write), the burn counts as cancelled.
  void workerFailed();
  // Waits (polling) until every started worker is done; with `watchClient` it looks for
  // the client's cancel meanwhile (the connection's thread, whose own job is over).
  void waitForWorkers(bool watchClient = false);

  JobContext& context_;
  std::time_t burnStartTime_ = 0;
  // How the session's tracks go onto the disc; set by burnSession before any job runs.
  std::optional<SessionLayout> layout_;
  CopyPool copies_;
  // The client's cancel stopped a write or kept a copy from being begun. (A cancelled
  // verification is not among them: its copy counts as written.)
  std::atomic<bool> cancelled_{false};
  // Copies finished so far, only for the log lines.
  std::atomic<int> copyCounter_{0};
  // One per parallel job; index 0 (the connection's own) stays unused.
  std::vector<std::unique_ptr<std::atomic<bool>>> doneFlags_;
  // Guards context_.options and context_.session while the jobs of a burn share them: the
  // context's own lock when it brings one (the connection's, which its wait commands take
  // too), otherwise ownLock_.
  std::mutex ownLock_;
  std::mutex* const previousLock_;
  std::mutex& sharedLock_;
};

}  // namespace diduvuvir
