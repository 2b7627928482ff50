// Tests of the status client's summary: every part of a full status, the parts a
// status lacks, and texts that try to reach the terminal.
#include "status_summary.h"

#include <gtest/gtest.h>

namespace diduvuvir::client {
namespace {

using nlohmann::json;

// Compares the whole text, so a change to wording, spacing or line order in summarize shows up
// here. The three writers take the three paths through writer: progress, reservation and nothing
// extra.
TEST(StatusSummary, FullStatus) {
  const json status = json::parse(R"({
    "server": {"name": "DIDuvuvir", "version": "2.6.7"},
    "connections": {"open": 2, "max": 10},
    "projects": {"open": 1, "max": 3, "waiting": 1},
    "store": {"projects": 4, "usedKB": 10240, "maxKB": 4096000, "freeKB": 4085760,
              "diskFreeKB": 2048000, "maxMBPerProject": 800},
    "sessions": {"sinceStart": {"ok": 1, "mb": 2}, "total": {"ok": 3, "mb": 5},
                 "recent": [{"number": 7, "date": "20231114", "time": "10:00:00",
                             "user": "anna", "kilobytes": 2048, "result": "OK", "ok": true}]},
    "writers": [
      {"number": 1, "name": "ACME RW-9", "media": "CD-R, CD-RW", "activity": "writing",
       "activityCode": 4, "percent": 42, "fifo": 97, "medium": "CD-RW", "queue": [{"rank": 0, "job": 100}]},
      {"number": 2, "name": "ACME RW-7", "media": "CD-R", "activity": "reserved",
       "activityCode": 1, "percent": 0, "fifo": 100, "medium": "CD-R",
       "reservedBy": "bo@10.0.0.8", "secondsLeft": 3725, "queue": []},
      {"number": 3, "name": "ACME RW-5", "media": "CD-R", "activity": "free",
       "activityCode": 0, "percent": 0, "fifo": 100, "medium": "CD-R", "queue": []}],
    "problem": {"level": 50, "error": false, "text": "check the spool", "help": ""}
  })");
  // 10240, 4096000 and 2048000 KB divided by 1024 give 10, 4000 and 2000 MB, and 3725 seconds are
  // 1 hour, 2 minutes and 5 seconds. Writer 2 has percent and fifo values, yet neither appears,
  // because a reservation replaces the progress.
  EXPECT_EQ(summarize(status),
            "DIDuvuvir 2.6.7\n"
            "Connections: 2 of 10; projects: 1 of 3 (1 waiting)\n"
            "Store: 4 projects, 10 of 4000 MB used, 2000 MB free on disk\n"
            "Sessions: 1 OK since start (2 MB), 3 OK in all (5 MB)\n"
            "Writer 1: ACME RW-9 [CD-R, CD-RW]: writing 42% (fifo 97%, CD-RW); 1 in its queue\n"
            "Writer 2: ACME RW-7 [CD-R]: reserved by bo@10.0.0.8, 01:02:05 left\n"
            "Writer 3: ACME RW-5 [CD-R]: free\n"
            "Recent sessions:\n"
            "  7  20231114 10:00:00  anna  2048 KB  OK\n"
            "Configuration warning: check the spool\n");
}

TEST(StatusSummary, MissingPartsAndHostileTexts) {
  const json status = json::parse(R"({
    "server": {"name": "DIDuvuvir", "version": "2.6.7"},
    "connections": {"open": 0, "max": 10},
    "projects": {"open": null, "max": 3, "waiting": 0},
    "store": null,
    "sessions": {"sinceStart": {"ok": 0, "mb": 0}, "total": {"ok": 0, "mb": 0},
                 "recent": [{"number": 1, "date": "d", "time": "t", "kilobytes": 1,
                             "result": "\u001b]0;owned\u0007\u001b[2J\nfake line", "ok": false}]},
    "writers": [],
    "problem": null
  })");
  const std::string text = summarize(status);
  // The line feed in the pattern also proves that a waiting count of 0 adds no suffix.
  EXPECT_NE(text.find("projects: ? of 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Store: ?\n"), std::string::npos) << text;
  // ESC, BEL, ESC and line feed each become one '?', so "fake line" cannot start a line of its
  // own. The entry has no user, so the size follows the time directly.
  EXPECT_NE(text.find("  1  d t  1 KB  ?]0;owned??[2J?fake line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // A null problem must print neither form of the configuration line.
  EXPECT_EQ(text.find("Configuration"), std::string::npos);
}

}  // namespace
}  // namespace diduvuvir::client
