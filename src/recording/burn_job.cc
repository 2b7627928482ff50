#include "recording/burn_job.h"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "base/exception.h"
#include "base/log.h"
#include "base/thread.h"
#include "config/config.h"
#include "recording/cdrecord_write.h"
#include "recording/drive_control.h"
#include "recording/job_channel.h"
#include "recording/job_requests.h"
#include "recording/mkisofs.h"
#include "recording/mkisofs_run.h"
#include "recording/reservation.h"
#include "recording/write_cancel.h"
#include "spool/session.h"
#include "writers/writer_queues.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

// The connection thread looks at its workers this often.
constexpr auto kWorkerPoll = std::chrono::seconds(1);

bool ejectOnDone(const Config& config) { return config.getActiveBoolean("ejectOnDone"); }

}  // namespace

// One further copy job of a burn on a thread of its own. A failure is only logged: the
// copy's sessions-log entry already tells it, and the command's answer follows the
// connection's own job. Once the done flag is set the burn may be gone, so nothing of it
// is touched after that.
class BurnJob::Worker : public Thread {
 public:
  Worker(BurnJob& burn, int job, std::atomic<bool>& done) : burn_(burn), job_(job), done_(done) {}

  void run() override {
    try {
      burn_.copyJob(job_);
    } catch (const std::exception& e) {
      burn_.workerFailed();
      theLog().log(5, String("worker ") + job_ + ": " + e.what());
    } catch (...) {
      burn_.workerFailed();
      theLog().log(5, String("worker ") + job_ + ": unknown failure");
    }
    done_.store(true);
    theLog().log(5, String("worker ") + job_ + " ready");
  }

 private:
  BurnJob& burn_;
  const int job_;
  std::atomic<bool>& done_;
};

BurnJob::BurnJob(JobContext& context)
    : context_(context),
      previousLock_(context.sharedLock),
      sharedLock_(context.sharedLock != nullptr ? *context.sharedLock : ownLock_) {
  // The DVD hooks read the session and the options too, from every job of the burn.
  context_.sharedLock = &sharedLock_;
}

BurnJob::~BurnJob() {
  waitForWorkers();
  context_.sharedLock = previousLock_;
}

void BurnJob::burnSession() {
  burnStartTime_ = std::time(nullptr);
  if (context_.onBurnStart) context_.onBurnStart(burnStartTime_);
  copyCounter_ = 0;
  const SessionOptions& options = context_.options;
  copies_.reset(options.copies);
  if (context_.session == nullptr) throw Exception("no open session");
  {
    std::lock_guard guard(sharedLock_);
    if (!context_.session->firstTrack()) throw Exception("empty session");
  }

  const int writers = context_.queues.qualifyingWriters(options.medium, options.speed);
  const int jobs = JobRules::parallelJobs(writers, options.copies);
  const int firstJob = context_.connectionNumber * 100;
  doneFlags_.clear();
  for (int i = 0; i < jobs; ++i) doneFlags_.push_back(std::make_unique<std::atomic<bool>>(true));
  for (int i = 1; i < jobs; ++i) {
    std::atomic<bool>& done = *doneFlags_[static_cast<std::size_t>(i)];
    done = false;
    std::unique_ptr<Thread> worker = std::make_unique<Worker>(*this, firstJob + i, done);
    if (const int error = Thread::start(worker); error != 0) {
      // Its copies are left to the jobs that did start.
      done = true;
      theLog().logError(String("BurnJob: cannot start worker ") + (firstJob + i) + ": error " +
                        error);
    }
  }

  std::exception_ptr failure;
  try {
    copyJob(firstJob);
  } catch (...) {
    failure = std::current_exception();
  }
  // The connection's thread reads the client while the workers still write: they stop
  // on a cancel it reads.
  waitForWorkers(true);
  if (failure) std::rethrow_exception(failure);
  // The client's cancel stopped a worker's copy or the copies still to come: the
  // command failed, even though the connection's own copy succeeded.
  if (cancelled_.load()) throw WriteCancelled();
  context_.channel.sendOK("cdrecord success");
}

void BurnJob::copyJob(int job) {
  // A worker starts while the connection's own job may be serving the client's wait
  // commands, which change the medium.
  const SessionOptions options = JobHooks::options(context_);
  context_.queues.enqueue(job, options.medium, options.speed);
  // Declared first, so the writer is given back before the job leaves the queues: the
  // next job in the queue may claim it from then on.
  LeaveQueues leave(context_.queues, job);
  const int index = Reservation::reserveDevice(context_, job);
  WriterState& writer = context_.writers.at(index);
  WriterHold hold(writer);
  std::unique_ptr<DriveControl> drive = JobHooks::drive(context_, index, writer);
  burnReserved(*drive);
}

void BurnJob::burnReserved(DriveControl& drive) {
  WriterState& writer = drive.writer();
  writer.startTime = std::time(nullptr);
  std::exception_ptr failure;
  try {
    burnCopies(drive);
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever happened, the writer is freed and its image's space given back; a clean-up
  // step that fails must not stop the others.
  try {
    const bool discIn = drive.noDisc(false) == 0;
    if (discIn && ejectOnDone(context_.config)) drive.eject();
  } catch (const std::exception& e) {
    theLog().log(3, String("BurnJob: eject after the job failed: ") + e.what());
  }
  writer.activity = WriterState::kFree;
  try {
    drive.truncateImage();
  } catch (const std::exception& e) {
    theLog().log(3, String("BurnJob: truncateImage failed: ") + e.what());
  }
  if (failure) std::rethrow_exception(failure);
}

void BurnJob::burnCopies(DriveControl& drive) {
  String firstTrack;
  {
    std::lock_guard guard(sharedLock_);
    std::optional<Path> track = context_.session->firstTrack();
    if (!track) throw Exception("empty session");
    firstTrack = track->text();
  }
  const SessionOptions& options = context_.options;
  WriterState& writer = drive.writer();
  JobChannel& channel = context_.channel;

  while (copies_.take()) {
    // A cancel before a copy begins: it and the ones after it are not made.
    if (channel.isCommandCancelled()) {
      cancelled_.store(true);
      return;
    }
    String type = JobRules::sessionType(firstTrack, false);
    try {
      Reservation::waitForDisc(context_, drive);
      if (writer.mediumType().startsWith("DVD")) {
        type = JobRules::sessionType(firstTrack, true);
        JobHooks::writeDVD(context_, drive);
      } else {
        writeCD(drive, type == "S");
      }
      if (options.verify) JobHooks::verify(context_, drive);
      channel.writeSessionsLog(type, "OK");
      if (ejectOnDone(context_.config)) drive.eject();
      if (options.copies > 1) {
        const int copy = ++copyCounter_;
        theLog().logf(3, "cdrecord success (copy %d)", copy);
      } else {
        theLog().log(3, "cdrecord success");
      }
    } catch (const std::exception& e) {
      if (dynamic_cast<const WriteCancelled*>(&e) != nullptr) cancelled_.store(true);
      const String message(e.what());
      // The TOC read leaves the disc's state for the status pages and the sessions log.
      try {
        drive.readTOC();
      } catch (const std::exception&) {
      }
      channel.writeSessionsLog(type, message);
      theLog().logError(message);
      throw;
    }
  }
}

void BurnJob::writeCD(DriveControl& drive, bool directory) {
  const SessionOptions& options = context_.options;
  WriterState& writer = drive.writer();
  const int index = drive.writerIndex();
  JobChannel& channel = context_.channel;
  const TaggedLineSink send = JobHooks::sink(context_);

  if (options.blankTOC) {
    channel.sendLine("HINT", "blanking TOC");
    try {
      JobHooks::run_cdrecordBlank(context_, drive, "fast");
    } catch (const Exception& e) {
      // A write-once disc cannot be blanked; its TOC is written over anyway.
      if (writer.erasable != 0) throw;
      theLog().log(3, String("BurnJob: blanking TOC failed on a write-once disc: ") + e.message);
    }
  }

  MkisofsRequest image;
  if (directory) {
    std::lock_guard guard(sharedLock_);
    image = imageRequest(context_, index, &writer);
  }
  if (directory && image.writer && Mkisofs::needsMsinfo(*image.writer)) {
    // The image of a further session must know where the disc's sessions start.
    drive.readMsinfo();
    std::lock_guard guard(sharedLock_);
    image = imageRequest(context_, index, &writer);
  }
  if (directory) {
    channel.sendLine("HINT", "making image");
    image.toolLogName = channel.nextToolLogName();
    const String volumeID =
        MkisofsRun::run_mkisofs(context_.config.getToolPath("mkisofs"), image, writer, send);
    // The image written on the fly must be the one measured: same volume ID.
    image.volumeID = volumeID;
    {
      std::lock_guard guard(sharedLock_);
      context_.options.volumeID = volumeID;
    }
    channel.sendLine("HINT", "image ready");
    image.toolLogName = channel.nextToolLogName();
  }

  CdrecordRequest request;
  {
    // Built after the image step, which measured the image's size.
    std::lock_guard guard(sharedLock_);
    request = writeRequest(context_, index, writer);
  }
  channel.sendLine("HINT", "cdrecord started");
  CdrecordWrite write(context_.config, index, writer, channel);
  write.run_cdrecord(request, image);
  if (request.closeCD) {
    std::lock_guard guard(sharedLock_);
    context_.options.closeCD = true;
  }
}

void BurnJob::workerFailed() {
  // On a worker's thread the channel only tells what the connection's thread read.
  if (context_.channel.isCommandCancelled()) cancelled_.store(true);
}

void BurnJob::waitForWorkers(bool watchClient) {
  for (std::size_t i = 1; i < doneFlags_.size(); ++i) {
    while (!doneFlags_[i]->load()) {
      // A cancel read here reaches the workers through the channel.
      if (watchClient) context_.channel.isCommandCancelled();
      std::this_thread::sleep_for(kWorkerPoll);
    }
  }
}

}  // namespace diduvuvir
