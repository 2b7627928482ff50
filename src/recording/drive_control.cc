#include "recording/drive_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/open_for_owner.h"
#include "base/process.h"
#include "base/unique_handle.h"
#include "config/config.h"
#include "recording/cdrecord.h"
#include "recording/cdrecord_parser.h"
#include "recording/job_channel.h"
#include "recording/tool_run.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

constexpr const char* kNoDiscCategory = "Server::noDisc()";

// The medium a session asks for when it named none.
String mediumText(const String& medium) { return medium.isEmpty() ? String("CD-R") : medium; }

// The message a failed tray command reports: the drive's own words when it gave any.
String trayFailure(const Cdrecord& cdrecord, const char* arg) {
  std::optional<String> message = cdrecord.firstErrorMessage();
  if (message && !message->isEmpty()) return *message;
  return String("cdrecord ") + arg + " failed";
}

// The configuration's record of writer `index`; throws as the Cdrecord runs do.
const WriterRecord& writerRecord(const Config& config, int index) {
  if (index < 0 || index >= Config::kMaxWriters) throw Exception("invalid writer index");
  return config.writers[static_cast<std::size_t>(index)];
}

}  // namespace

SessionStarts parseMsinfo(std::string_view firstLine) {
  const std::vector<long long> values = scanLine(firstLine, "%d,%d");
  if (values.size() < 2) return SessionStarts{};
  SessionStarts starts{static_cast<int>(values[0]), static_cast<int>(values[1])};
  if (starts.last > starts.next) throw Exception("invalid session offset");
  return starts;
}

String fillReservationLine(std::string_view line, int minutes, int writerNo,
                           const String& writerType, const String& medium) {
  struct Place {
    std::size_t at;
    std::string_view name;
    String value;
  };
  const String minutesText = String("") + minutes;
  std::vector<Place> places;
  auto add = [&](std::string_view name, const String& value) {
    const std::size_t at = line.find(name);
    if (at != std::string_view::npos) places.push_back({at, name, value});
  };
  add("%d", minutesText);
  add("$reservedMinutes", minutesText);
  add("$writerNo", String("") + writerNo);
  add("$writerType", writerType);
  if (medium.startsWith("DVD")) add("CD-R(W)", medium);
  // No two placeholders can overlap in the file's text, so filling them in from left to
  // right in one pass is the same as replacing them one after the other, except that
  // what is inserted is never searched again.
  std::sort(places.begin(), places.end(),
            [](const Place& a, const Place& b) { return a.at < b.at; });
  std::string out;
  std::size_t from = 0;
  for (const Place& place : places) {
    if (place.at < from) continue;  // cannot happen with these names; kept safe anyway
    out.append(line.substr(from, place.at - from));
    out.append(place.value.view());
    from = place.at + place.name.size();
  }
  out.append(line.substr(from));
  return String(std::move(out));
}

DriveControl::DriveControl(const Config& config, int writerIndex, WriterState& writer,
                           JobChannel& channel)
    : config_(config), writerIndex_(writerIndex), writer_(writer), channel_(channel) {}

void DriveControl::setSleep(Sleep sleep) { sleep_ = std::move(sleep); }

void DriveControl::sleep(int seconds) const {
  if (sleep_) {
    sleep_(seconds);
  } else {
    ::sleep(static_cast<unsigned>(seconds));
  }
}

bool DriveControl::waitBetweenInquiries(int seconds, const Pause& pause) const {
  if (pause) return pause(seconds);
  sleep(seconds);
  return false;
}

int DriveControl::run(Cdrecord& cdrecord, std::initializer_list<const char*> args, bool toolLog,
                      const std::function<void(const char*)>& onLine) {
  const String query = String("cdrecord ") + (args.size() > 0 ? *args.begin() : "");
  if (wedged_) {
    theLog().log(3, query + " not run: " + *wedged_);
    throw QueryTimeout(*wedged_);
  }
  for (const char* arg : args) cdrecord.addArg(String(arg));
  if (toolLog) cdrecord.setLogFile(channel_.nextToolLogName());
  cdrecord.logArgs();
  cdrecord.start(nullptr);
  // The limit is on the whole run, not on the silence between two lines: a drive that
  // keeps saying something without ever ending holds the writer as surely.
  ToolRun tool(cdrecord, ToolLimits{.overall = timing_.queryTimeout});
  try {
    while (const char* line = tool.nextLine()) {
      if (onLine) onLine(line);
    }
  } catch (const ToolTimeout&) {
    // The run has stopped the tool (the stop grace at most) and collected it: no child
    // is left.
    wedged_ =
        query + " did not answer in " + static_cast<int>(timing_.queryTimeout.count()) + " seconds";
    theLog().logError(*wedged_);
    throw QueryTimeout(*wedged_);
  }
  return cdrecord.getResult();
}

int DriveControl::noDisc(bool ejectIfEmpty, const Pause& pause) {
  Log& log = theLog();
  for (int attempt = 0; attempt < kMaxInquiries; ++attempt) {
    Cdrecord cdrecord(config_, writerIndex_, &writer_);
    const int result = run(cdrecord, {"-inq", "-V"}, false);
    log.debug(kNoDiscCategory, "1 %d", result);
    if (result == 0 && cdrecord.unitReady()) return 0;

    log.debug(kNoDiscCategory, "2");
    if (cdrecord.mediumAbsent() && cdrecord.trayClosed()) {
      // A drive that has just closed its tray may still report it empty: ask once more
      // before opening it for the user.
      if (attempt == 0) {
        log.debug(kNoDiscCategory, "5");
        if (waitBetweenInquiries(1, pause)) return 1;
        continue;
      }
      if (ejectIfEmpty) {
        try {
          eject();
        } catch (const QueryTimeout&) {
          throw;
        } catch (const Exception&) {
          // The drive stays closed; the answer is the same.
        }
      }
    }

    log.debug(kNoDiscCategory, "3");
    if (!cdrecord.becomingReady()) return 1;
    log.debug(kNoDiscCategory, "4");
    // The client is heard between every two inquiries: a drive that stays "becoming
    // ready" keeps this loop busy for a minute or more.
    if (waitBetweenInquiries(static_cast<int>(timing_.becomingReadyPause.count()), pause)) return 1;
  }
  return 1;
}

void DriveControl::trayCommand(int index, WriterState* medium, const char* arg) {
  Cdrecord cdrecord(config_, index, medium);
  if (run(cdrecord, {arg}, false) != 0) throw Exception(trayFailure(cdrecord, arg));
}

void DriveControl::eject() {
  bool openAndEmpty = false;
  try {
    Cdrecord inquiry(config_, writerIndex_, &writer_);
    run(inquiry, {"-inq", "-V"}, false);
    openAndEmpty = inquiry.trayOpenNoMedium();
  } catch (const QueryTimeout&) {
    throw;
  } catch (const Exception&) {
    // Not knowing the tray's state, open it: that is what the caller asked for.
  }
  // Ejecting an open tray would close it on some drives, and a closed tray is what the
  // user who must insert a disc does not want.
  if (openAndEmpty) return;
  trayCommand(writerIndex_, &writer_, "-eject");
}

void DriveControl::ejectReader(int readerIndex) {
  // Nobody keeps what the reader's run reports about its disc.
  trayCommand(readerIndex, nullptr, "-eject");
}

void DriveControl::loadTray() { trayCommand(writerIndex_, &writer_, "-load"); }

void DriveControl::readATIP() {
  // The parser stores erasable and the manufacturer in the writer's record as the lines
  // come; a disc without ATIP (pressed, or none) simply leaves them.
  Cdrecord cdrecord(config_, writerIndex_, &writer_);
  run(cdrecord, {"-atip"}, true);
}

long long DriveControl::readLeadOut() {
  Cdrecord cdrecord(config_, writerIndex_, &writer_);
  long long leadOut = -1;
  run(cdrecord, {"-atip"}, true, [&](const char* line) {
    const std::vector<long long> values = scanLine(line, " ATIP start of lead out: %d");
    if (!values.empty()) leadOut = values[0];
  });
  return leadOut;
}

void DriveControl::readMsinfo() {
  Cdrecord cdrecord(config_, writerIndex_, &writer_);
  String firstLine;
  bool first = true;
  run(cdrecord, {"-msinfo"}, true, [&](const char* line) {
    if (first) firstLine = line;
    first = false;
  });
  const SessionStarts starts = parseMsinfo(firstLine.view());
  writer_.lastSessionStart = starts.last;
  writer_.nextSessionStart = starts.next;
  // Sectors of 2048 bytes to kilobytes; wide enough that no number read can overflow.
  char hint[64];
  std::snprintf(hint, sizeof hint, "msinfo %lld %lld", 2LL * starts.last, 2LL * starts.next);
  channel_.sendLine("HINT", hint);
}

void DriveControl::readTOC() {
  Log& log = theLog();
  log.log(5, "Server::readTOC() start");
  Cdrecord cdrecord(config_, writerIndex_, &writer_);
  // An empty disc has no TOC: cdrecord then fails, and only the absence of track lines
  // counts, whatever else it prints.
  bool blank = true;
  run(cdrecord, {"-toc"}, true, [&](const char* line) {
    const std::string_view text(line);
    if (text.starts_with("track:")) {
      blank = false;
    } else if (text.starts_with("Driver flags")) {
      writer_.burnFree = text.find("BURNFREE") != std::string_view::npos;
    }
  });
  writer_.blank = blank ? 1 : 0;
  log.logf(5, "Server::readTOC() isBlank = %d", blank ? 1 : 0);
}

bool DriveControl::isMediumOK(bool rejectWithoutUserID) {
  Log& log = theLog();
  log.log(5, "Server::isMediumOK()");
  if (!rejectWithoutUserID) return true;
  try {
    readTOC();
  } catch (const QueryTimeout&) {
    throw;
  } catch (const Exception&) {
    // What the record says from before decides.
  }
  if (writer_.blank == 1) return true;
  log.log(5, "not empty -> eject");
  channel_.sendLine("HINT", "not empty -> eject");
  eject();
  return false;
}

void DriveControl::askForMedium(const String& medium) {
  const String wanted = mediumText(medium);
  UniqueFile file(std::fopen(config_.waitForCDFile.c_str(), "re"));
  if (!file) {
    channel_.sendLine("INFO", String("Please insert a ") + wanted + "!");
    return;
  }
  const String& writerName = writerRecord(config_, writerIndex_).name;
  std::array<char, kMaxMessagePiece + 1> piece{};
  // A line of exactly the piece size leaves its line feed for the next read; that is
  // the end of the line just sent, not an empty line of the file.
  bool cut = false;
  while (std::fgets(piece.data(), static_cast<int>(piece.size()), file.get()) != nullptr) {
    std::string_view text(piece.data());
    const bool complete = text.ends_with('\n');
    if (complete) text.remove_suffix(1);
    const bool remainder = cut && complete && text.empty();
    cut = !complete;
    if (remainder) continue;
    channel_.sendLine(
        "INFO", fillReservationLine(text, config_.waitForCD, writerIndex_ + 1, writerName, wanted));
  }
}

void DriveControl::truncateImage() {
  if (!config_.removeSessions || config_.imageOnTheFly) return;
  emptyImageFile();
}

void DriveControl::emptyImageFile() {
  const String& image = writerRecord(config_, writerIndex_).imageFile;
  if (image.isEmpty()) return;
  // The image lies in the spool directory, which tools and users of the machine may
  // reach: a name planted there must not make the server empty another file. The open
  // takes only a regular file of ours with a single name, never blocks on a FIFO, and
  // empties it through the descriptor it checked; closing that is all that is left.
  openForOwner(image.str(), O_WRONLY | O_TRUNC, 0);
}

}  // namespace diduvuvir
