/*
 * Runs cdrdao to copy a disc between two drives and readcd to probe the disc in the held writer.
 * Both runs take their settings from the configuration first, then start the tool and read its
 * output to the end before asking for its exit code, which alone decides between success and an
 * exception. During a copy, each line goes to the client through the channel, and progress lines
 * also update the shared writer record.
 */
#include "recording/cdrdao_copy.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "base/split_words.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "recording/cdrdao.h"
#include "recording/job_channel.h"
#include "recording/session_options.h"
#include "recording/tool_run.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

// A tool line as a protocol line may carry it: cdrdao puts a tab before a drive's
// revision and prints a drive's inquiry bytes as they come, control characters and
// all, which a client would take for a broken reply.
String printable(const char* line) {
  std::string text(line);
  for (char& c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and so be
    // blanked too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return String(text.c_str());
}

}  // namespace

namespace {

// Configuration words are the owner's, taken literally.
void addWords(std::vector<String>& args, const String& words) {
  for (const std::string& word : splitWords(words.view())) args.emplace_back(word);
}

// Returns a reference into `config`, not a copy. The negative check has to come before the cast,
// which would turn -1 into a huge index.
const WriterRecord& writerRecord(const Config& config, int writer) {
  if (writer < 0 || writer >= Config::kMaxWriters) throw Exception("invalid writer index");
  return config.writers[static_cast<std::size_t>(writer)];
}

}  // namespace

CdrdaoCopy::CdrdaoCopy(const Config& config, int writerIndex, WriterState& writer,
                       JobChannel& channel, const Timing& timing)
    : config_(config),
      writerIndex_(writerIndex),
      writer_(writer),
      channel_(channel),
      timing_(timing) {}

std::vector<String> CdrdaoCopy::copyArguments(const CdrdaoRequest& request) {
  std::vector<String> args{"copy", "-n", "--on-the-fly"};
  addWords(args, request.cdrdaoArgs);
  if (request.dummy) args.emplace_back("--simulate");
  args.emplace_back("--speed");
  // A session speed of 16 beats a default of 8; with 0 or less, 8 is used.
  const int speed = request.sessionSpeed > 0 ? request.sessionSpeed : request.defaultSpeed;
  args.emplace_back(std::to_string(speed));
  args.emplace_back("-v");
  args.emplace_back("2");
  args.emplace_back("--source-device");
  args.push_back(request.readerDevice);
  args.emplace_back("--device");
  args.push_back(request.writerDevice);
  return args;
}

void CdrdaoCopy::run_cdrdaoCopy(int readerIndex, const SessionOptions& options) {
  // Set before the configuration is read, so a copy that fails early still leaves the record at
  // writing and 0 percent; nothing here puts it back.
  writer_.startTime = std::time(nullptr);
  writer_.fifo = 100;
  writer_.percent = 0;
  writer_.activity = WriterState::kWriting;
  theLog().log(4, "Server::run_cdrdaoCopy");

  CdrdaoRequest request;
  request.cdrdaoArgs = settings::cdrdaoArgs(config_);
  // Either switch is enough: a session cannot turn the laser on when the configuration has it off.
  request.dummy = options.laserOff || !config_.laser;
  request.sessionSpeed = options.speed;
  // Looked up only when needed, so a bad default cannot fail a copy that has its own speed.
  if (options.speed <= 0) request.defaultSpeed = settings::defaultSpeed(config_);
  request.readerDevice = writerRecord(config_, readerIndex).device;
  request.writerDevice = writerRecord(config_, writerIndex_).device;

  Cdrdao cdrdao(settings::toolPath(config_, settings::Tool::kCdrdao), &writer_);
  for (const String& arg : copyArguments(request)) cdrdao.addArg(arg);
  cdrdao.logArgs();
  cdrdao.setLogFile(channel_.nextToolLogName());
  cdrdao.start(nullptr);
  // cdrdao says why it failed on a line of its own; the first one is the reason.
  String firstError;
  ToolRun run(cdrdao, ToolLimits{}, &channel_);
  while (const char* line = run.nextLine()) {
    channel_.sendLine("CDRECORD", printable(line));
    // Matches the raw line and skips the 7 characters of the prefix: "ERROR: Unit not ready,
    // giving up." gives "Unit not ready, giving up."
    if (firstError.isEmpty() && std::strncmp(line, "ERROR: ", 7) == 0) firstError = line + 7;
    if (!cdrdao.progressLine()) continue;
    char text[64];
    std::snprintf(text, sizeof text, "Track 01: %d of %d", cdrdao.writtenMB(), cdrdao.totalMB());
    channel_.sendLine("HINT", text);
    // "Wrote 35 of 700 MB (Buffer  98%)." gives percent 5 and fifo 98.
    writer_.percent = cdrdao.parser().percent();
    writer_.fifo = cdrdao.fifo();
  }
  // A copy cdrdao could not make must not pass for a written disc.
  const int result = cdrdao.getResult();
  // An "ERROR: " line followed by exit code 0 does not fail the copy.
  if (result != 0) {
    theLog().logf(2, "Server::run_cdrdaoCopy: cdrdao ended with %d", result);
    throw Exception(firstError.isEmpty() ? String("cdrdao failed") : firstError);
  }
}

void CdrdaoCopy::run_readcd() {
  if (settings::simulation(config_)) return;
  theLog().log(2, "Server::run_readcd");
  const WriterRecord& record = writerRecord(config_, writerIndex_);
  const int speed = settings::writerSpeed(config_, record.key, "CD");
  Process readcd(settings::toolPath(config_, settings::Tool::kReadcd));
  readcd.addArg("dev=%s", record.device.c_str());
  readcd.addArg("speed=%d", speed);
  readcd.addArg("sectors=0-1");
  // The index in the name keeps writers from overwriting each other's output.
  readcd.addArg("f=/tmp/CD-%d-S0", writerIndex_);
  readcd.logArgs();
  readcd.setLogFile(channel_.nextToolLogName());
  readcd.start(nullptr);
  ToolRun run(readcd, ToolLimits{.silence = timing_.readcdSilence});
  // The lines are dropped, but reading them is what applies the silence limit and reaches the end
  // of the output.
  while (run.nextLine() != nullptr) {
  }
  if (readcd.getResult() != 0) throw Exception("readcd failed");
}

}  // namespace diduvuvir
