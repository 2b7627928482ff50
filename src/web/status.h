// Status: the process-wide history of finished sessions that the status page lists, with
// the session counters its statistics show.
//
// The history is a ring of the newest kHistorySize rows, each already rendered as the
// table cells of one row (without the enclosing row tags); text that came from clients
// is HTML-escaped in the row. At start the history is filled from the sessions log; after
// that the sessions log hands every new entry to addSession (see entrySink).
//
// Sharing: addSession runs on the thread of the connection whose copy ended, the readers
// on the threads of HTTP requests; one mutex guards the ring and every counter.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include "base/string_class.h"
#include "services/activity_log.h"

namespace diduvuvir {

class Config;

class Status {
 public:
  // Rows the history keeps; older ones are dropped.
  static constexpr int kHistorySize = 100;
  // Longest line read from the sessions log; longer lines are read in pieces.
  static constexpr int kMaxLogLineLength = 4095;

  // Rendering texts shared by the status tables. Colours are message-table keys.
  static constexpr const char* kCellColour = "\"<i18n>colorTableCellBackground</i18n>\"";
  static constexpr const char* kCellOpen = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
  static constexpr const char* kCellClose = "</td>";
  static constexpr const char* kRowOpen = "<tr>";
  static constexpr const char* kRowClose = "</tr>";

  // The counters, copied under the lock.
  struct Counters {
    int held = 0;               // rows in the ring, at most kHistorySize
    int dropped = 0;            // rows overwritten so far; the oldest sits at dropped % 100
    int sessionNumber = 0;      // number of the last row added, counting from 1
    int okSessions = 0;         // sessions with "OK" in their result since the history loaded
    int mbWritten = 0;          // their megabytes
    int earlierOkSessions = 0;  // OK sessions the sessions log held at start
    int earlierMbWritten = 0;   // their megabytes
  };

  // One finished session as it was added, with its texts as the client gave them (not
  // escaped): the machine-readable status lists these.
  struct SessionRecord {
    int number = 0;
    String date;
    String time;
    String user;
    long long kilobytes = 0;
    String result;
    std::array<String, 4> projectInfo;
  };

  // An empty history that reads its items from `config`, which must outlive it. Logs
  // "Status::Status()" at level 4.
  explicit Status(const Config& config);
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // Loads the history from logDir/sessions. Called once at start-up, after the log is
  // open and before command connections are served. Throws as the configuration getters
  // (logDir and the items addSession reads).
  void start();

  // A receiver of sessions-log entries that adds each to this history (addSession), for
  // the bundle's sessionEntries. Valid as long as this object lives.
  SessionEntrySink entrySink();

  // Adds one row per line of the sessions log at `path` whose sixth field reads as a
  // 64-bit decimal number (the size in bytes); other lines are skipped. '_' in the
  // result and the project texts turns back into a blank. Afterwards the OK and MB
  // counters gathered become the earlier counters and the running ones restart at 0. A
  // file that cannot be read adds nothing. Throws as addSession.
  void loadHistory(const String& path);

  // Adds one finished session: the counters (a result containing "OK" counts, with
  // kilobytes / 1024 MB), the next session number and the rendered row, which replaces
  // the oldest when the ring is full. Reads the items showUsers (else the user shows as
  // anonymous) and askForProjectInfo (adds a cell per project text); throws as their
  // getters, and then adds nothing.
  void addSession(const String& date, const String& time, const String& user, long long kilobytes,
                  const String& result, const std::array<String, 4>& projectInfo);

  Counters counters() const;

  // The newest rows first, at most `limit` of them (none for a limit below 1).
  std::vector<String> recentRows(int limit) const;
  // The records of the newest sessions, newest first, as recentRows.
  std::vector<SessionRecord> recentSessions(int limit) const;

  // recentRows of the item historyLength: the rows the sessions table shows. Throws as
  // the getter of historyLength.
  std::vector<String> shownRows() const;

 private:
  const Config& config_;
  mutable std::mutex lock_;
  std::array<String, kHistorySize> history_;
  // The same sessions as history_, at the same positions.
  std::array<SessionRecord, kHistorySize> records_;
  Counters counters_;
};

}  // namespace diduvuvir
