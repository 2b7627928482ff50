#include "recording/dvd_write.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "recording/drive_control.h"
#include "recording/dvd_media.h"
#include "recording/job_channel.h"
#include "recording/job_context.h"
#include "recording/job_requests.h"
#include "recording/tool_run.h"
#include "spool/scratch_dir.h"
#include "spool/session.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

// The name of a blank's empty directory in the spool, before mkdtemp's characters. Its
// two '-' keep it apart from every session directory a client can name.
constexpr std::string_view kBlankPrefix = ".DIDuvuvir-blank-";

bool isDirectory(const String& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The next line of `run`, or null at its end; after its silence limit the tool is
// stopped (ToolRun does that) and `onSilence` decides: it throws, or returns to end the
// output. A cancel, where the run has a channel, stops the tool too (WriteCancelled).
const char* nextLineOrStop(ToolRun& run, const std::function<void()>& onSilence) {
  try {
    return run.nextLine();
  } catch (const ToolTimeout&) {
  }
  onSilence();
  return nullptr;
}

// Holds the context's shared lock, when it has one, for as long as it lives.
class SharedGuard {
 public:
  explicit SharedGuard(const JobContext& context) {
    if (context.sharedLock != nullptr) lock_ = std::unique_lock<std::mutex>(*context.sharedLock);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Names the configured image maker to the growisofs `process` will run: upstream's
// growisofs reads MKISOFS, Debian's (whose image maker is genisoimage) reads GENISOIMAGE
// and ignores MKISOFS.
void setImageMaker(Process& process, const Config& config) {
  const String mkisofs = settings::toolPath(config, settings::Tool::kMkisofs);
  process.setEnvironment("MKISOFS", mkisofs);
  process.setEnvironment("GENISOIMAGE", mkisofs);
}

GrowisofsRequest blankRequest(const JobContext& context, int writerIndex) {
  if (writerIndex < 0 || writerIndex >= Config::kMaxWriters)
    throw Exception("invalid writer index");
  GrowisofsRequest request;
  request.rawDevice = context.config.writers[static_cast<std::size_t>(writerIndex)].rawDevice;
  request.dryRun = context.options.laserOff || !context.config.laser;
  request.speed = context.options.speed;
  return request;
}

}  // namespace

DvdWrite::DvdWrite(const Config& config, int writerIndex, WriterState& writer, JobChannel& channel,
                   const Timing& timing)
    : config_(config),
      writerIndex_(writerIndex),
      writer_(writer),
      channel_(channel),
      timing_(timing) {}

String DvdWrite::rawDevice() const {
  if (writerIndex_ < 0 || writerIndex_ >= Config::kMaxWriters) {
    throw Exception("invalid writer index");
  }
  return config_.writers[static_cast<std::size_t>(writerIndex_)].rawDevice;
}

void DvdWrite::startRun(int activity) {
  writer_.fifo = 100;
  writer_.percent = 0;
  writer_.activity = activity;
  writer_.startTime = std::time(nullptr);
}

String DvdWrite::writeDVD(const GrowisofsRequest& request, const MkisofsRequest& image) {
  const String medium = writer_.mediumType();
  if (request.format) {
    run_DVDplusRW_format(true);
  } else if (writer_.blank == 1 && (medium.equals("DVD+RW") || medium.equals("DVD-RW"))) {
    // A new rewritable disc is formatted before its first session.
    run_DVDplusRW_format(false);
  }
  for (int run = 1;; ++run) {
    try {
      return growisofs(request, image);
    } catch (const DriveNotOpened& e) {
      // The drive is still busy for a moment after the tool before, or reloading.
      if (run >= kOpenTries) throw;
      theLog().log(3, "ServerPro::writeDVD: " + e.message + ", trying again");
    }
  }
}

String DvdWrite::growisofs(const GrowisofsRequest& request, const MkisofsRequest& image) {
  startRun(WriterState::kWriting);
  writer_.blocksTotal = Growisofs::kDvdBlocks;
  writer_.blocksCurrent = Growisofs::kDvdBlocks;
  channel_.sendLine("HINT", "growisofs started");
  theLog().log(3, "ServerPro::growisofs " + request.firstTrack);

  Process process(settings::toolPath(config_, settings::Tool::kGrowisofs));
  for (const String& arg : GrowisofsArgs::write(request)) process.addArg(arg);
  // growisofs runs the image maker itself: the configured one, and only for this child.
  setImageMaker(process, config_);
  String volumeID;
  if (request.firstTrackIsDirectory) {
    MkisofsRequest imageRequest = image;
    if (imageRequest.toolLogName.isEmpty()) imageRequest.toolLogName = channel_.nextToolLogName();
    MkisofsCommand command = Mkisofs::buildArguments(imageRequest);
    // growisofs's lines and mkisofs's come through one pipe, in the order they were said.
    command.separateStderr = false;
    volumeID = command.volumeID;
    Mkisofs::startMkisofs(process, imageRequest, command);
  } else {
    process.logArgs();
    process.setLogFile(channel_.nextToolLogName());
    process.start(nullptr);
  }

  Growisofs parser(writer_, request.rawDevice, static_cast<int>(timing_.growisofsSilence.count()),
                   static_cast<int>(timing_.growisofsFixationSilence.count()));
  bool stoppedWhileFixating = false;
  auto onSilence = [&parser, &stoppedWhileFixating] {
    if (!parser.timeoutEndsOutput()) throw Exception("growisofs timeout");
    stoppedWhileFixating = true;
  };
  ToolRun run(process, ToolLimits{}, &channel_);
  for (;;) {
    // The limit grows once growisofs begins to close the session.
    run.setSilenceLimit(std::chrono::seconds(parser.timeoutSeconds()));
    const char* line = nextLineOrStop(run, onSilence);
    if (line == nullptr) break;
    channel_.sendLine("MKISOFS", line);
    const GrowisofsLine what = parser.onLine(line);
    for (const String& hint : what.hints) channel_.sendLine("HINT", hint);
    if (!what.log.isEmpty()) theLog().log(what.logLevel, what.log);
    if (what.trayReloaded && onTrayReloaded_) onTrayReloaded_();
  }
  channel_.sendLine("HINT", parser.capacityHint());
  theLog().log(4, parser.capacityLog());

  const int code = process.getResult();
  if (code != 0) theLog().log(1, String("result of growisofs = ") + code);
  // Every exit code but 0 is a disc not written: growisofs exits with errno, 128 added
  // when it refused before the first byte.
  if (const std::optional<String> failure = parser.failure(code, stoppedWhileFixating)) {
    if (parser.driveNotOpened()) throw DriveNotOpened(*failure);
    throw Exception(*failure);
  }
  return volumeID;
}

void DvdWrite::run_DVDplusRW_format(bool force) {
  startRun(WriterState::kWriting);
  channel_.sendLine("HINT", "dvd-format started");
  theLog().log(3, "ServerPro::run_DVDplusRW_format");
  Process process(settings::toolPath(config_, settings::Tool::kDvdRwFormat));
  if (force) process.addArg("-force");
  process.addArg(rawDevice());
  process.logArgs();
  process.setLogFile(channel_.nextToolLogName());
  process.start(nullptr);
  auto onSilence = [] { throw Exception("run_DVDplusRW_format timeout"); };
  ToolRun run(process, ToolLimits{.silence = timing_.growisofsSilence},
              &channel_);
  while (const char* line = nextLineOrStop(run, onSilence)) {
    channel_.sendLine("MKISOFS", line);
    if (const std::optional<double> percent = DvdMedia::formatPercent(line)) {
      char text[64];
      std::snprintf(text, sizeof text, "%s %f", "percentDone", *percent);
      channel_.sendLine("HINT", text);
      writer_.percent = wholePercent(*percent);
    }
  }
  // A disc formatted before refuses a format without "-force"; growisofs writes it all
  // the same.
  if (const int code = process.getResult(); code != 0) {
    theLog().log(1, String("result of dvd+rw-format = ") + code);
  }
}

void DvdWrite::run_DVDplusRW_mediainfo(const String& sessionMedium) {
  // In simulation the disc is still asked about: whether it is blank decides between a
  // first session ("-Z", after formatting a new rewritable disc) and a further one
  // ("-M"), and the simulated writing tools refuse the wrong one just as the real ones
  // do. A simulated setup points the tool's path at its virtual drive.
  theLog().log(3, "ServerPro::run_DVDplusRW_mediainfo");
  Process process(settings::toolPath(config_, settings::Tool::kDvdRwMediainfo));
  process.setLogFile(channel_.nextToolLogName());
  process.addArg(rawDevice());
  process.logArgs();
  process.start(nullptr);
  auto onSilence = [] { throw Exception("run_DVDplusRW_mediainfo timeout"); };
  // A disc query is short: no cancel.
  ToolRun run(process, ToolLimits{.silence = timing_.growisofsSilence});
  while (const char* line = nextLineOrStop(run, onSilence)) {
    DvdMedia::mediainfoLine(line, writer_);
  }
  if (const int code = process.getResult(); code != 0) {
    theLog().log(1, String("result of dvd+rw-mediainfo = ") + code);
  }
  // A simulated disc is of the type the session wants, whatever the tool said.
  if (settings::simulation(config_) && !sessionMedium.isEmpty()) {
    writer_.setMediumType(sessionMedium);
  }
}

void DvdWrite::blankDVD(const GrowisofsRequest& request, const String& mode) {
  startRun(WriterState::kBlanking);
  writer_.blocksTotal = Growisofs::kDvdBlocks;
  writer_.blocksCurrent = Growisofs::kDvdBlocks;
  channel_.sendLine("HINT", "growisofs started");
  theLog().log(3, "DVDplusRW::run_cdrecordBlank " + mode);
  // The empty session comes from a directory of this blank's own, in the spool: one at a
  // fixed place anybody may write to would be whoever made it first's, with his files in
  // it (onto every blanked disc) or closed to the server. It outlives the tool's run.
  std::optional<ScratchDir> empty;
  if (!mode.equals("all")) empty.emplace(settings::spoolDir(config_), kBlankPrefix);

  Process process(settings::toolPath(config_, settings::Tool::kGrowisofs));
  for (const String& arg : GrowisofsArgs::blank(request, mode, empty ? empty->path() : String()))
    process.addArg(arg);
  // The empty session is made by the configured image maker too.
  setImageMaker(process, config_);
  process.logArgs();
  process.setLogFile(channel_.nextToolLogName());
  process.start(nullptr);
  auto onSilence = [] { throw Exception("growisofs timeout"); };
  std::optional<String> complaint;
  // No cancel: a blank stopped halfway would leave a disc neither blank nor written.
  ToolRun run(process, ToolLimits{.silence = timing_.growisofsSilence});
  while (const char* line = nextLineOrStop(run, onSilence)) {
    channel_.sendLine("MKISOFS", line);
    if (!complaint) complaint = Growisofs::complaintOf(line, request.rawDevice);
    if (const std::optional<GrowisofsBytes> bytes = GrowisofsBytes::parse(line)) {
      channel_.sendLine("HINT", bytes->hintText());
      writer_.percent = bytes->percent;
    }
  }
  const int code = process.getResult();
  if (code == 0) return;
  theLog().log(1, String("result of growisofs = ") + code);
  // Zeros are written up to the disc's end, where the drive refuses the next sector
  // (sense 5h/21h, a block address out of range): that ends a blank "all" as done. Any
  // other failure, and every failure of an empty session, is a disc not blanked.
  if (mode.equals("all") && complaint && complaint->indexOf("/ASC=21h/") >= 0) return;
  throw Exception(Growisofs::failureMessage(complaint));
}

GrowisofsRequest DvdWrite::request(const JobContext& context, int writerIndex,
                                   const WriterState& writer) {
  if (context.session == nullptr) throw Exception("no open session");
  const std::optional<Path> track = context.session->firstTrack();
  if (!track) throw Exception("empty session");
  GrowisofsRequest request = blankRequest(context, writerIndex);
  request.firstTrack = track->text();
  request.firstTrackIsDirectory = isDirectory(request.firstTrack);
  request.blankTOC = context.options.blankTOC;
  request.format = context.options.format;
  request.writerBlank = writer.blank;
  request.overburn = settings::overburnSupport(context.config);
  request.dvdVideo = context.options.DVDVideo;
  return request;
}

DvdHooks DvdWrite::hooks(const JobContext& context, std::function<void()> onTrayReloaded) {
  DvdHooks hooks;
  hooks.writeDVD = [&context, onTrayReloaded](DriveControl& drive) {
    WriterState& writer = drive.writer();
    const int index = drive.writerIndex();
    GrowisofsRequest request;
    MkisofsRequest image;
    {
      SharedGuard guard(context);
      request = DvdWrite::request(context, index, writer);
      if (request.firstTrackIsDirectory) image = imageRequest(context, index, &writer);
    }
    DvdWrite run(context.config, index, writer, context.channel, context.timing);
    run.setTrayReloaded(onTrayReloaded);
    const String volumeID = run.writeDVD(request, image);
    if (!volumeID.isEmpty()) {
      // Later images of the session (another copy) carry the same volume ID.
      SharedGuard guard(context);
      context.options.volumeID = volumeID;
    }
  };
  hooks.blankDVD = [&context](DriveControl& drive, const String& mode) {
    GrowisofsRequest request;
    {
      SharedGuard guard(context);
      request = blankRequest(context, drive.writerIndex());
    }
    DvdWrite run(context.config, drive.writerIndex(), drive.writer(), context.channel,
                 context.timing);
    run.blankDVD(request, mode);
  };
  return hooks;
}

}  // namespace diduvuvir
