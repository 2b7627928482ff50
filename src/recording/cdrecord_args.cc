#include "recording/cdrecord_args.h"

#include <string>
#include <string_view>

#include "base/exception.h"
#include "base/split_words.h"

namespace diduvuvir {
namespace {

// Configuration words are the owner's, taken literally.
void addWords(std::vector<String>& args, const String& words) {
  for (const std::string& word : splitWords(words.view())) args.emplace_back(word);
}

String speedWord(const CdrecordRequest& request) {
  int speed = request.sessionSpeed > 0 ? request.sessionSpeed : request.defaultSpeed;
  return String("speed=" + std::to_string(speed));
}

// The words every write and copy starts with, after "dev=".
CdrecordCommand commonWords(const CdrecordRequest& request, bool withOverburn) {
  CdrecordCommand command;
  std::vector<String>& args = command.arguments;
  addWords(args, request.cdrecordArgs);
  if (withOverburn && request.overburn) {
    addWords(args, request.overburnSupportArgs);
    command.allowOverburn = true;
  }
  // Needs both the configuration's consent and a medium that reports support.
  if (request.useBurnFree && request.writerBurnFree) args.emplace_back("driveropts=burnfree");
  if (request.dummy) args.emplace_back("-dummy");
  // Zero is a real value and is passed on; only a negative one leaves the word out.
  if (request.gracetime >= 0) {
    args.emplace_back("gracetime=" + std::to_string(request.gracetime));
  }
  if (!request.closeCD) args.emplace_back("-multi");
  args.push_back(speedWord(request));
  args.emplace_back("-v");
  return command;
}

// A data track shorter than drives take is padded up to their minimum.
void addMinimumPad(std::vector<String>& args, int sectors) {
  if (sectors < CdrecordArgs::kMinimumTrackSectors) {
    args.emplace_back("padsize=" + std::to_string(CdrecordArgs::kMinimumTrackSectors - sectors) +
                      "s");
  }
}

// What audio tracks are written with: padded to whole sectors, at once when asked, with
// the client's track texts when it sent them.
void addAudioWords(std::vector<String>& args, const CdrecordRequest& request) {
  args.emplace_back("-pad");
  if (request.dao) args.emplace_back("-dao");
  if (request.trackInfo) {
    args.emplace_back("-text");
    args.emplace_back("-useinfo");
  }
}

}  // namespace

String CdrecordArgs::fileWord(const String& path) {
  if (path.startsWith("/")) return path;
  return String("./" + path.str());
}

CdrecordCommand CdrecordArgs::write(const CdrecordRequest& request) {
  CdrecordCommand command = commonWords(request, true);
  std::vector<String>& args = command.arguments;
  if (request.mixedMode) {
    // Track options hold for the tracks after them: the data track first, then audio.
    args.emplace_back("-data");
    addMinimumPad(args, request.totalExtents);
    args.push_back(fileWord(request.imageFile));
    args.emplace_back("-audio");
    addAudioWords(args, request);
    for (const String& track : request.trackFiles) args.push_back(fileWord(track));
    return command;
  }
  if (request.firstTrackIsDirectory) {
    if (request.imageOnTheFly) {
      args.emplace_back("tsize=" + std::to_string(request.totalExtents) + "s");
      // cdrecord must not start the drive before mkisofs sends its first bytes.
      args.emplace_back("-waiti");
      addMinimumPad(args, request.totalExtents);
      args.emplace_back("-data");
      args.emplace_back("-");
    } else {
      args.emplace_back("-data");
      args.push_back(fileWord(request.imageFile));
    }
    return command;
  }
  bool audio = !request.trackFiles.empty() && request.trackFiles.front().indexOf(".wav") >= 0;
  if (audio) {
    addAudioWords(args, request);
  } else {
    args.emplace_back("-data");
    args.emplace_back("-pad");
  }
  for (const String& track : request.trackFiles) args.push_back(fileWord(track));
  return command;
}

CdrecordCommand CdrecordArgs::blank(const CdrecordRequest& request, const String& mode) {
  if (mode != "all" && mode != "fast" && mode != "session" && mode != "help") {
    throw Exception("invalid blank mode");
  }
  // Only the grace time and the speeds are read from the request here; the configured extra words
  // and the dummy flag have no effect on blanking.
  CdrecordCommand command;
  std::vector<String>& args = command.arguments;
  args.emplace_back("blank=" + mode.str());
  if (request.gracetime >= 0) {
    args.emplace_back("gracetime=" + std::to_string(request.gracetime));
  }
  args.push_back(speedWord(request));
  args.emplace_back("-v");
  return command;
}

CdrecordCommand CdrecordArgs::copy(const CdrecordRequest& request) {
  // Passing false keeps allowOverburn off even when the request asks for overburning.
  CdrecordCommand command = commonWords(request, false);
  command.arguments.emplace_back("-isosize");
  command.arguments.push_back(fileWord(request.readerRawDevice));
  return command;
}

}  // namespace diduvuvir
