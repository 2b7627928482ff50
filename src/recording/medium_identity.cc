#include "recording/medium_identity.h"

#include <strings.h>

#include <cstdio>
#include <string_view>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "recording/cdrecord.h"
#include "recording/job_channel.h"
#include "recording/session_options.h"
#include "recording/tool_run.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {
constexpr std::string_view kKeyPrefix = "Key: ";
constexpr std::string_view kPreparerLine = "preparer ID = ";
}  // namespace

// What the client accepts, copied at the start of a check.
struct MediumIdentity::Wanted {
  // Empty accepts whatever medium type is found.
  String medium;
  String acceptKey;
  bool rejectEmptyCD = false;
  bool rejectWithoutUserID = false;
};

MediumIdentity::MediumIdentity(const Config& config, int writerIndex, WriterState& writer,
                               JobChannel& channel, const SessionOptions& options,
                               std::mutex* sharedLock)
    : DriveControl(config, writerIndex, writer, channel),
      options_(options),
      sharedLock_(sharedLock) {}

// Returning copies keeps the lock held only for the copying, not while the drive tools run. One
// check also judges by one set of options, even if they change midway.
MediumIdentity::Wanted MediumIdentity::wanted() const {
  std::unique_lock<std::mutex> guard;
  if (sharedLock_ != nullptr) guard = std::unique_lock(*sharedLock_);
  return Wanted{options_.medium, options_.acceptKey, options_.rejectEmptyCD,
                options_.rejectWithoutUserID};
}

void MediumIdentity::readTOC() {
  Log& log = theLog();
  log.log(5, "ServerPro::readTOC() start");
  WriterState& state = writer();
  Cdrecord cdrecord(config(), writerIndex(), &state);
  // Cleared before the run, so that the start from an earlier disc cannot survive a TOC without
  // numbered tracks.
  state.lastSessionStart = -1;
  bool blank = true;
  run(cdrecord, {"-toc"}, true, [&](const char* line) {
    const std::string_view text(line);
    if (text.starts_with("track:")) {
      blank = false;
      // The lead-out line ("track:lout ...") holds no track number and is skipped.
      int track = 0;
      int lba = 0;
      // Each match overwrites the one before, so the last numbered track wins: tracks at lba 0 and
      // 31456 leave 31456.
      if (std::sscanf(line, "track: %d lba: %d", &track, &lba) == 2) state.lastSessionStart = lba;
    } else if (text.starts_with("Driver flags")) {
      // Without a "Driver flags" line the flag keeps its earlier value.
      state.burnFree = text.find("BURNFREE") != std::string_view::npos;
    }
  });
  // A DVD's blank state comes from the DVD inquiry, which knows better than a TOC; only
  // where it told nothing (in simulation it does not run) the TOC is all there is, or a
  // blank DVD would never count as blank.
  if (!state.mediumType().startsWith("DVD") || state.blank.load() == -1)
    state.blank = blank ? 1 : 0;
  log.logf(5, "ServerPro::readTOC() isBlank = %d", state.blank.load() == 1 ? 1 : 0);
}

void MediumIdentity::readISOHeader() {
  Log& log = theLog();
  log.log(5, "Server::readISOHeader() start");
  WriterState& state = writer();
  Process verifier(settings::toolPath(config(), settings::Tool::kVerify));
  verifier.setLogFile(channel().nextToolLogName());
  verifier.addArg("-readISOHeader");
  verifier.addArg("%d", state.lastSessionStart.load());
  verifier.addArg(config().writers.at(static_cast<std::size_t>(writerIndex())).rawDevice);
  verifier.logArgs();
  verifier.start(nullptr);
  ToolRun run(verifier, ToolLimits{});
  while (const char* line = run.nextLine()) {
    const std::string_view text(line);
    if (text.starts_with(kPreparerLine))
      state.setMediumKey(String(text.substr(kPreparerLine.size())));
  }
  verifier.getResult();
  log.log(5, "Server::readISOHeader() end");
}

String MediumIdentity::keyOf(const String& preparer) {
  const int p1 = preparer.indexOf(": ");
  const int p2 = preparer.indexOf(", ");
  // In "Key: K123, x" p1 is 3 and p2 is 9, so characters 5 to 8 are the key. In "Key: , x" p2 is
  // 5, equal to p1 + 2, and the key is empty; a missing ", " gives a negative p2 and fails the
  // same test.
  if (p1 < 0 || p2 <= p1 + 2) return String();
  return preparer.substring(p1 + 2, p2);
}

// Returns false in every case, so a check can end with it directly. The code goes out before the
// eject, so it is sent even if ejecting throws.
bool MediumIdentity::refuse(int code, const String& text) {
  // The connection logs the code line itself.
  channel().sendCode(code, text);
  eject();
  return false;
}

bool MediumIdentity::isMediumOK(bool /*rejectWithoutUserID*/) {
  Log& log = theLog();
  WriterState& state = writer();
  Wanted want = wanted();
  if (settings::DVDSupport(config())) {
    DvdWrite(config(), writerIndex(), state, channel(), timing())
        .run_DVDplusRW_mediainfo(want.medium);
  }
  const String type = state.mediumType();
  if (!want.medium.isEmpty() && !want.medium.equals(type)) {
    channel().sendCodeUnlogged(kWrongMedium, type);
    return refuse(kWrongMedium, want.medium + " expected, " + type + " found -> eject");
  }
  if (!settings::writeProtection(config())) {
    return DriveControl::isMediumOK(want.rejectWithoutUserID);
  }
  log.log(5, "ServerPro::isMediumOK()");
  channel().sendLine("HINT", "Medium detected. Reading TOC...");
  readTOC();
  if (state.blank.load() == 1) {
    log.log(5, "medium is blank");
    if (want.rejectEmptyCD) return refuse(kBlank, "medium is blank -> eject");
    return true;
  }
  const String notEmpty = "Medium not empty. Reading user ID...";
  log.log(5, notEmpty);
  channel().sendLine("HINT", notEmpty);
  readISOHeader();
  const String preparer = state.mediumKey();
  if (preparer.length() < static_cast<int>(kKeyPrefix.size()) ||
      strncasecmp(preparer.c_str(), kKeyPrefix.data(), kKeyPrefix.size()) != 0) {
    log.log(5, "medium has no user ID");
    if (want.rejectWithoutUserID) return refuse(kNoUserID, "no user ID -> eject");
    return true;
  }
  const String key = keyOf(preparer);
  if (!key.isEmpty()) channel().sendCodeUnlogged(kUserID, key);
  log.log(5, "medium has user ID \"" + key + "\"");
  if (key.equalsIgnoreCase(want.acceptKey.view())) return true;
  log.log(5, "user ID \"" + key + "\" != \"" + want.acceptKey + "\"");
  return refuse(kInvalidUserID, "invalid user ID \"" + key + "\" -> eject");
}

}  // namespace diduvuvir
