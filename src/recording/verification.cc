#include "recording/verification.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "config/config_item.h"
#include "recording/cdrdao_copy.h"
#include "recording/cdrecord_parser.h"
#include "recording/drive_control.h"
#include "recording/job_channel.h"
#include "recording/job_context.h"
#include "recording/recording_counters.h"
#include "recording/tool_run.h"
#include "spool/session.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

constexpr const char* kTag = "DIDazozod";

const WriterRecord& recordOf(const Config& config, int index) {
  if (index < 0 || index >= Config::kMaxWriters) throw Exception("invalid writer index");
  return config.writers[static_cast<std::size_t>(index)];
}

bool isDirectory(const String& path) {
  struct stat st {};
  return !path.isEmpty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int cutToInt(long long value) {
  if (value < INT_MIN) return INT_MIN;
  if (value > INT_MAX) return INT_MAX;
  return static_cast<int>(value);
}

}  // namespace

Verification::Verification(Config& config, int writerIndex, WriterState& writer,
                           JobChannel& channel, std::atomic<bool>& reloadBeforeVerify,
                           RecordingCounters* counters)
    : config_(config),
      writerIndex_(writerIndex),
      writer_(writer),
      channel_(channel),
      reloadBeforeVerify_(reloadBeforeVerify),
      counters_(counters) {}

bool Verification::verifiesTrack(const String& firstTrack) {
  return isDirectory(firstTrack) || firstTrack.indexOf(".iso") >= 0;
}

int Verification::percentDone(long long mb, int sectorSize, int blocksCurrent,
                              int blocksRemaining) {
  long long written = 0;
  if (blocksCurrent > blocksRemaining) {
    written = static_cast<long long>(sectorSize / 512) *
              (static_cast<long long>(blocksCurrent) - blocksRemaining) / 2;
  }
  if (written <= 0) written = kUnknownWrittenKB;
  // mb fits an int (the scan takes no more), so the product fits 64 bits.
  return cutToInt(mb * 102400 / written);
}

std::vector<String> Verification::verifierArguments(const String& source,
                                                    const String& defaultsDir) const {
  const WriterRecord& record = recordOf(config_, writerIndex_);
  std::vector<String> args;
  const String speedItem = record.key + ".CD";
  if (config_.find(speedItem) < 0) {
    // The drive detection makes the item; a writer it never saw gets one now, so that the
    // editor shows where the speed is set. A full table only costs that item: the disc is
    // still compared, at the drive's own speed.
    try {
      config_.addItem(ConfigItem::makeInteger(speedItem, 0));
    } catch (const Exception& e) {
      theLog().log(2, "Server::verify(): " + e.message);
    }
  } else if (const int speed = config_.getActiveInt(speedItem); speed > 0) {
    args.push_back(String("maxSpeed=") + speed);
  }
  if (!defaultsDir.isEmpty()) args.push_back("defaults=" + defaultsDir);
  args.push_back(source);
  args.push_back(record.rawDevice);
  return args;
}

void Verification::judge(int errors, bool directorySource, bool cancelled, int exitCode,
                         const String& lastError) {
  // A data session's differences are counted file by file; an image's or a copy's
  // comparison reports its own summary as the last error.
  if (errors > 0 && directorySource) throw Exception(String() + errors + " verify errors");
  if (cancelled) return;
  if (exitCode != 0) throw Exception(lastError);
}

String Verification::defaultsFor(const String& source) const {
  if (!isDirectory(source)) return String();
  const String dir = settings::defaultFilesDir(config_);
  return isDirectory(dir) ? dir : String();
}

VerifyRequest Verification::request(const JobContext& context) {
  VerifyRequest request;
  std::unique_lock<std::mutex> guard;
  if (context.sharedLock != nullptr) guard = std::unique_lock(*context.sharedLock);
  request.laserOff = context.options.laserOff;
  request.readerIndex = context.readerIndex;
  if (context.session != nullptr) {
    request.withSession = true;
    const std::optional<Path> track = context.session->firstTrack();
    if (track) request.firstTrack = track->text();
  }
  return request;
}

std::function<void(const JobContext&, DriveControl&)> Verification::hook(
    Config& config, std::atomic<bool>& reloadBeforeVerify) {
  return [&config, &reloadBeforeVerify](const JobContext& context, DriveControl& drive) {
    Verification(config, drive.writerIndex(), drive.writer(), context.channel, reloadBeforeVerify,
                 context.counters)
        .verify(drive, request(context));
  };
}

void Verification::verify(DriveControl& drive, const VerifyRequest& request) {
  theLog().log(3, "Server::verify()");
  // A simulated write leaves nothing to compare.
  if (request.laserOff || !config_.laser) return;
  if (request.withSession && !verifiesTrack(request.firstTrack)) return;
  const bool directory = request.withSession && isDirectory(request.firstTrack);

  writer_.percent = 0;
  writer_.activity = WriterState::kVerifying;
  channel_.sendLine("HINT", "verifying");

  if (reloadBeforeVerify_) {
    // The drive may still hold what it read before the write; a closed and reopened tray
    // makes it read the new disc.
    drive.eject();
    drive.loadTray();
  } else {
    reloadBeforeVerify_ = true;
  }

  try {
    CdrdaoCopy(config_, writerIndex_, writer_, channel_, drive.timing()).run_readcd();
  } catch (const std::exception& e) {
    theLog().log(2, String("run_readcd(): ") + e.what());
  }

  const String source =
      request.withSession ? request.firstTrack : recordOf(config_, request.readerIndex).rawDevice;
  Process verifier(settings::toolPath(config_, settings::Tool::kVerify));
  for (const String& arg : verifierArguments(source, directory ? defaultsFor(source) : String()))
    verifier.addArg(arg);
  verifier.logArgs();
  verifier.setLogFile(channel_.nextToolLogName());
  verifier.start(nullptr);

  int errors = 0;
  String lastError;
  bool cancelled = false;
  ToolRun run(verifier, ToolLimits{});
  while (!cancelled) {
    const char* line = run.nextLine();
    if (line == nullptr) break;
    if (*line != '\0') channel_.sendLine(kTag, String(line));
    const std::vector<long long> progress = scanLine(line, "%d MB, %d");
    if (progress.size() == 2) {
      const int percent = percentDone(progress[0], writer_.sectorSize, writer_.blocksCurrent,
                                      writer_.blocksRemaining);
      channel_.sendLine("HINT", String("percentDone ") + percent);
      writer_.percent = percent;
    } else if (String(line).startsWith("error:")) {
      if (config_.logLevel <= 4) theLog().log(2, String(line));
      lastError = line;
      ++errors;
    }
    if (channel_.isCommandCancelled()) {
      theLog().log(5, "cancelling DIDazozod...");
      verifier.kill();
      cancelled = true;
    }
  }
  // After a cancel the rest of the output is not waited for: getResult reads and drops
  // it for the stop's grace time and then ends a verifier that ignores the request.
  const int exitCode = verifier.getResult();
  // Counted before the judgement, which throws for them: every difference the verifier
  // reported, whatever becomes of the job.
  if (counters_ != nullptr) counters_->verifyErrors += static_cast<std::uint64_t>(errors);
  judge(errors, directory, cancelled, exitCode, lastError);
}

}  // namespace diduvuvir
