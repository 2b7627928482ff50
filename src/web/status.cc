/*
 * Turns finished sessions into ready-made table rows and raw records, kept in two parallel rings
 * under one mutex. Old sessions parsed from a log file and new ones arriving through the sink take
 * the same path, addSession, which renders first and locks only to number, count and store.
 * start() belongs before the first live session, because loadHistory ends by moving the running
 * totals into the earlier ones. Readers walk the ring backwards from the newest entry and return
 * copies, so nothing they hold depends on the lock.
 */
#include "web/status.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "base/number.h"
#include "base/unique_handle.h"
#include "config/config.h"
#include "services/activity_log.h"
#include "base/html.h"

namespace diduvuvir {

namespace {

// Inserts `content` as it stands, so text from clients or the log has to go through htmlEscape
// before it gets here.
String cell(const String& content) {
  return String(Status::kCellOpen) + content + Status::kCellClose;
}

// The fields of a sessions-log line, split at blanks and tabs.
std::vector<std::string_view> splitFields(std::string_view line) {
  // The views point into the caller's buffer and die with its contents. Runs of separators count
  // as one, and a blank line gives an empty vector.
  std::vector<std::string_view> fields;
  constexpr std::string_view kSeparators = " \t\r\n";
  std::size_t pos = line.find_first_not_of(kSeparators);
  while (pos != std::string_view::npos) {
    const std::size_t end = line.find_first_of(kSeparators, pos);
    fields.push_back(line.substr(pos, end == std::string_view::npos ? end : end - pos));
    pos = end == std::string_view::npos ? end : line.find_first_not_of(kSeparators, end);
  }
  return fields;
}

}  // namespace

Status::Status(const Config& config) : config_(config) { theLog().log(4, "Status::Status()"); }

void Status::start() {
  loadHistory(activityLogPath(config_, "sessions"));
  // The status server on statusPortNo is the daemon's: it opens the port with the main
  // port, while it may still bind a privileged one (see StatusPort).
}

SessionEntrySink Status::entrySink() {
  return [this](const String& date, const String& time, const String& who, long long kilobytes,
                const String& result, const std::array<String, 4>& projectInfo) {
    addSession(date, time, who, kilobytes, result, projectInfo);
  };
}

void Status::loadHistory(const String& path) {
  // When the file cannot be opened the loop is skipped, but the counters below are still moved
  // over.
  UniqueFile file(std::fopen(path.c_str(), "re"));
  if (file) {
    char line[kMaxLogLineLength + 1];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
      const std::vector<std::string_view> f = splitFields(line);
      // A line without a plain byte count is not a session entry.
      const std::optional<std::int64_t> bytes =
          f.size() >= 6 ? parseNumber<std::int64_t>(f[5]) : std::nullopt;
      if (!bytes) continue;
      auto field = [&f](std::size_t i, bool underscores) {
        const String text = i < f.size() ? String(f[i]) : String::EMPTY;
        return underscores ? text.replace('_', ' ') : text;
      };
      const std::array<String, 4> projectInfo{field(8, true), field(9, true), field(10, true),
                                              field(11, true)};
      // Whole kilobytes only: 1500000 bytes become 1464 KB, which addSession then counts as 1 MB.
      addSession(field(0, false), field(1, false), field(2, false),
                 static_cast<long long>(*bytes / 1024), field(7, true), projectInfo);
    }
  }
  // Locked only now because addSession takes the same non-recursive mutex for each line.
  // sessionNumber is not reset, so live sessions continue the numbering of the loaded ones.
  std::lock_guard guard(lock_);
  counters_.earlierOkSessions = counters_.okSessions;
  counters_.earlierMbWritten = counters_.mbWritten;
  counters_.okSessions = 0;
  counters_.mbWritten = 0;
}

void Status::addSession(const String& date, const String& time, const String& user,
                        long long kilobytes, const String& result,
                        const std::array<String, 4>& projectInfo) {
  // Both settings are read before anything changes, so a getter that throws leaves ring and
  // counters untouched.
  const bool showUsers = settings::showUsers(config_);
  const bool withProjectInfo = settings::askForProjectInfo(config_);

  // 1024 still shows as "1024 KB"; 1025 shows as "1 MB", since the division drops the remainder.
  String size = kilobytes <= 1024 ? String::EMPTY + kilobytes + " KB"
                                  : String::EMPTY + kilobytes / 1024 + " MB";
  // Everything but the numbers came from a client or from the sessions log.
  String cells = cell(htmlEscape(date)) + cell(htmlEscape(time)) +
                 "<td align=\"center\" bgcolor=" + kCellColour + ">" +
                 (showUsers ? htmlEscape(user) : String("<i18n>anonymous</i18n>")) + "</td>" +
                 "<td align=\"right\" bgcolor=" + kCellColour + " nowrap=\"nowrap\">" + size +
                 "</td>" + cell(htmlEscape(result));
  if (withProjectInfo) {
    for (const String& text : projectInfo) cells += cell(htmlEscape(text));
  }

  std::lock_guard guard(lock_);
  if (result.indexOf("OK") >= 0) {
    ++counters_.okSessions;
    // Rounded down per session, so two OK sessions of 1000 KB add 0 MB together.
    counters_.mbWritten += static_cast<int>(kilobytes / 1024);
  }
  ++counters_.sessionNumber;
  // The number is known only under the lock, so its cell is put in front of the cells rendered
  // earlier.
  const String row = cell(String::EMPTY + counters_.sessionNumber) + cells;
  // held + dropped is the number of rows added so far. With 100 held and 3 dropped, 103 % 100
  // gives slot 3, the oldest row, which is overwritten.
  const auto position =
      static_cast<std::size_t>((counters_.held + counters_.dropped) % kHistorySize);
  history_[position] = row;
  // Keeps the real user and project texts whatever the settings say; code that outputs records
  // must apply showUsers and askForProjectInfo itself.
  records_[position] = SessionRecord{.number = counters_.sessionNumber,
                                     .date = date,
                                     .time = time,
                                     .user = user,
                                     .kilobytes = kilobytes,
                                     .result = result,
                                     .projectInfo = projectInfo};
  if (counters_.held == kHistorySize) {
    ++counters_.dropped;
  } else {
    ++counters_.held;
  }
}

Status::Counters Status::counters() const {
  std::lock_guard guard(lock_);
  return counters_;
}

std::vector<String> Status::recentRows(int limit) const {
  std::lock_guard guard(lock_);
  std::vector<String> rows;
  const int count = std::min(limit, counters_.held);
  for (int i = 1; i <= count; ++i) {
    // i never exceeds held, so the sum stays non-negative. With 100 held and 3 dropped, i = 1
    // gives slot 2, the newest, and i = 100 gives slot 3, the oldest.
    const int position = (counters_.held + counters_.dropped - i) % kHistorySize;
    rows.push_back(history_[static_cast<std::size_t>(position)]);
  }
  return rows;
}

std::vector<Status::SessionRecord> Status::recentSessions(int limit) const {
  std::lock_guard guard(lock_);
  std::vector<SessionRecord> records;
  const int count = std::min(limit, counters_.held);
  for (int i = 1; i <= count; ++i) {
    const int position = (counters_.held + counters_.dropped - i) % kHistorySize;
    records.push_back(records_[static_cast<std::size_t>(position)]);
  }
  return records;
}

std::vector<String> Status::shownRows() const {
  return recentRows(settings::historyLength(config_));
}

}  // namespace diduvuvir
