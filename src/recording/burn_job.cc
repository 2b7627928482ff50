#include "recording/burn_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "base/exception.h"
#include "base/log.h"
#include "base/thread.h"
#include "config/config.h"
#include "recording/cdrecord_parser.h"
#include "recording/cdrecord_write.h"
#include "recording/copy_outcome.h"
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

bool ejectOnDone(const Config& config) { return settings::ejectOnDone(config); }

// Audio tracks exist on CDs only.
constexpr const char* kNoAudioOnDVD = "DVD media cannot hold audio tracks";
constexpr const char* kNoRoomForData = "no room for the data session of an enhanced CD";

// Sectors of 2352 bytes the audio track file at `path` takes on the disc, its header
// counted too (a little more rather than less); 0 when it cannot be examined.
long long audioSectors(const String& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  constexpr long long kAudioSector = 2352;
  return (static_cast<long long>(info.st_size) + kAudioSector - 1) / kAudioSector;
}

// Gives the image file's space back when it was made for one write only.
class ImageFileSpace {
 public:
  ImageFileSpace(DriveControl& drive, bool onlyForThisWrite)
      : drive_(drive), onlyForThisWrite_(onlyForThisWrite) {}
  ~ImageFileSpace() {
    if (!onlyForThisWrite_) return;
    try {
      drive_.emptyImageFile();
    } catch (const std::exception& e) {
      theLog().log(3, String("BurnJob: cannot empty the image file: ") + e.what());
    }
  }
  ImageFileSpace(const ImageFileSpace&) = delete;
  ImageFileSpace& operator=(const ImageFileSpace&) = delete;

 private:
  DriveControl& drive_;
  const bool onlyForThisWrite_;
};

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
    // A session no disc can take is refused before a writer is reserved.
    layout_ = SessionLayout::of(sessionTracks(context_));
  }
  if (options.medium.startsWith("DVD") && layout_->hasAudio()) throw Exception(kNoAudioOnDVD);

  const int writers = context_.queues.qualifyingWriters(options.medium, options.speed);
  const int jobs = JobRules::parallelJobs(writers, options.copies);
  const int firstJob = context_.connectionNumber * 100;
  // The connection's own job is queued before any worker starts: its copy answers the
  // command, so the first writer that comes free is its, and a worker that happens to
  // run first cannot take that writer and leave it another.
  enqueue(firstJob);
  try {
    startWorkers(firstJob, jobs);
  } catch (...) {
    // copyQueued would have given the place up; a place left behind would head the
    // queues of every qualifying writer for good.
    LeaveQueues leave(context_.queues, firstJob);
    throw;
  }

  std::exception_ptr failure;
  try {
    copyQueued(firstJob);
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

void BurnJob::startWorkers(int firstJob, int jobs) {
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
}

void BurnJob::copyJob(int job) {
  enqueue(job);
  copyQueued(job);
}

void BurnJob::enqueue(int job) {
  const SessionOptions options = JobHooks::options(context_);
  context_.queues.enqueue(job, options.medium, options.speed);
}

void BurnJob::copyQueued(int job) {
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
    const bool discIn = (failure ? drive.noDiscWithoutWaiting(false) : drive.noDisc(false)) == 0;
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
    CopyOutcome outcome(channel, drive, JobRules::sessionType(firstTrack, false),
                        context_.counters);
    try {
      Reservation::waitForDisc(context_, drive);
      if (writer.mediumType().startsWith("DVD")) {
        outcome.setType(JobRules::sessionType(firstTrack, true));
        // The session asked for a CD, but the disc in the drive is a DVD.
        if (layout_->hasAudio()) throw Exception(kNoAudioOnDVD);
        JobHooks::writeDVD(context_, drive);
      } else {
        writeCD(drive);
      }
      if (options.verify) JobHooks::verify(context_, drive);
    } catch (const std::exception& e) {
      if (outcome.failed(e)) cancelled_.store(true);
      theLog().logError(String(e.what()));
      throw;
    }
    outcome.succeeded(++copyCounter_, options.copies, [&] {
      if (!ejectOnDone(context_.config)) return;
      try {
        drive.eject();
      } catch (const std::exception& e) {
        theLog().log(2, String("BurnJob: eject after a good copy failed: ") + e.what());
      }
    });
  }
}

void BurnJob::writeCD(DriveControl& drive) {
  const SessionOptions& options = context_.options;
  WriterState& writer = drive.writer();
  JobChannel& channel = context_.channel;

  if (options.blankTOC) {
    channel.sendLine("HINT", "blanking TOC");
    try {
      JobHooks::blank(context_, drive, "fast");
    } catch (const Exception& e) {
      // A write-once disc cannot be blanked; its TOC is written over anyway.
      if (writer.erasable != 0) throw;
      theLog().log(3, String("BurnJob: blanking TOC failed on a write-once disc: ") + e.message);
    }
  }

  const SessionLayout::Kind kind = layout_->kind();
  if (layout_->needsBlankDisc()) {
    // Both layouts begin the disc: a mixed-mode CD's data must be its track 1, an enhanced
    // CD's audio its first session, the only one audio players read.
    drive.readTOC();
    if (writer.blank != 1) {
      throw Exception(kind == SessionLayout::Kind::kMixedMode
                          ? "a mixed-mode CD needs a blank disc"
                          : "an enhanced CD needs a blank disc");
    }
  }
  switch (kind) {
    case SessionLayout::Kind::kMixedMode:
      writeMixedMode(drive);
      break;
    case SessionLayout::Kind::kEnhanced:
      writeEnhanced(drive);
      break;
    case SessionLayout::Kind::kData:
      writeTracks(drive, true);
      break;
    case SessionLayout::Kind::kAudio:
    case SessionLayout::Kind::kImages:
      writeTracks(drive, false);
      break;
  }
}

MkisofsRequest BurnJob::makeImage(DriveControl& drive, ImageStep step, bool importPrevious) {
  WriterState& writer = drive.writer();
  const int index = drive.writerIndex();
  JobChannel& channel = context_.channel;
  const auto request = [&] {
    std::lock_guard guard(sharedLock_);
    MkisofsRequest image = imageRequest(context_, index, &writer);
    // The layout's data track is the image's root, also when audio tracks come first.
    if (!layout_->dataTrack().isEmpty()) image.sessionDirectory = layout_->dataTrack();
    if (step == ImageStep::kIntoFile) image.imageOnTheFly = false;
    if (step == ImageStep::kMeasure) image.imageOnTheFly = true;
    image.importPrevious = importPrevious;
    return image;
  };
  MkisofsRequest image = request();
  if (image.writer && Mkisofs::needsMsinfo(*image.writer)) {
    // The image of a further session must know where the disc's sessions start.
    drive.readMsinfo();
    image = request();
  }
  channel.sendLine("HINT", "making image");
  image.toolLogName = channel.nextToolLogName();
  const String volumeID =
      MkisofsRun::run_mkisofs(settings::toolPath(context_.config, settings::Tool::kMkisofs), image,
                              writer, JobHooks::sink(context_), context_.timing.imageToolSilence);
  // The image written on the fly must be the one measured: same volume ID.
  image.volumeID = volumeID;
  {
    std::lock_guard guard(sharedLock_);
    context_.options.volumeID = volumeID;
  }
  channel.sendLine("HINT", "image ready");
  image.toolLogName = channel.nextToolLogName();
  return image;
}

CdrecordRequest BurnJob::cdrecordRequest(DriveControl& drive) {
  // Built after the image step, which measured the image's size.
  std::lock_guard guard(sharedLock_);
  return writeRequest(context_, drive.writerIndex(), drive.writer());
}

void BurnJob::writeTracks(DriveControl& drive, bool directory) {
  const MkisofsRequest image =
      directory ? makeImage(drive, ImageStep::kConfigured, true) : MkisofsRequest();
  CdrecordRequest request = cdrecordRequest(drive);
  context_.channel.sendLine("HINT", "cdrecord started");
  CdrecordWrite write(context_.config, drive.writerIndex(), drive.writer(), context_.channel,
                      context_.timing);
  write.writeSession(request, image);
  if (request.closeCD) {
    std::lock_guard guard(sharedLock_);
    context_.options.closeCD = true;
  }
}

void BurnJob::writeMixedMode(DriveControl& drive) {
  WriterState& writer = drive.writer();
  // The disc is blank: the image starts at its first sector, whatever an earlier disc
  // in this writer left in the session starts.
  writer.lastSessionStart = 0;
  writer.nextSessionStart = 0;
  // cdrecord takes the data track from a file, which also makes the audio tracks after
  // it independent of the image tool's pace.
  ImageFileSpace space(drive, context_.config.imageOnTheFly);
  makeImage(drive, ImageStep::kIntoFile, true);
  CdrecordRequest request = cdrecordRequest(drive);
  request.mixedMode = true;
  request.firstTrackIsDirectory = false;
  request.totalExtents = writer.imageKB / 2;
  request.trackFiles = layout_->trackFiles();
  context_.channel.sendLine("HINT", "cdrecord started");
  CdrecordWrite write(context_.config, drive.writerIndex(), writer, context_.channel,
                      context_.timing);
  write.writeSession(request, MkisofsRequest());
  if (request.closeCD) {
    std::lock_guard guard(sharedLock_);
    context_.options.closeCD = true;
  }
}

void BurnJob::writeEnhanced(DriveControl& drive) {
  WriterState& writer = drive.writer();
  JobChannel& channel = context_.channel;

  // The data session's size decides before anything is written whether it will fit
  // behind the audio: the image measures the same wherever it is placed.
  makeImage(drive, ImageStep::kMeasure, false);
  const int dataSectors = std::max<int>(writer.totalExtents, CdrecordArgs::kMinimumTrackSectors);
  // The blank disc's size against the audio, the lead-out and lead-in between the two
  // sessions, and the data. cdrecord's own figures at its last chance to quit check it
  // once more, but stopping it there races with the write on a fast drive.
  const long long capacity = drive.readLeadOut();
  if (capacity > 0) {
    long long needed = CdrecordParser::kFirstSessionOverhead + dataSectors;
    for (const String& track : layout_->trackFiles()) needed += audioSectors(track);
    if (needed > capacity) throw Exception(kNoRoomForData);
  }

  CdrecordRequest audio = cdrecordRequest(drive);
  audio.reservedBlocks = dataSectors;
  audio.firstTrackIsDirectory = false;
  audio.trackFiles = layout_->trackFiles();
  // The data session goes behind the audio, so the audio session stays open whatever the
  // session's close option says; that option closes the data session.
  audio.closeCD = false;
  channel.sendLine("HINT", "cdrecord started");
  {
    CdrecordWrite write(context_.config, drive.writerIndex(), writer, channel, context_.timing);
    try {
      write.writeTracks(audio, MkisofsRequest());
    } catch (const RestartWithoutMulti&) {
      // cdrecord stops before writing when the disc would have no room for a further
      // session; closing the disc instead would lose the data session.
      throw Exception(kNoRoomForData);
    }
  }
  writer.blank = 0;
  // The data session starts where the disc now says; its image imports nothing, since
  // the session before it is audio.
  drive.readMsinfo();
  const MkisofsRequest image = makeImage(drive, ImageStep::kConfigured, false);
  CdrecordRequest data = cdrecordRequest(drive);
  data.firstTrackIsDirectory = true;
  data.trackFiles.clear();
  channel.sendLine("HINT", "cdrecord started");
  CdrecordWrite write(context_.config, drive.writerIndex(), writer, channel, context_.timing);
  write.writeSession(data, image);
  if (data.closeCD) {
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
