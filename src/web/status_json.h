// The machine-readable status: the figures of the status page as one JSON object, for
// scripts and the command-line status client.
//
// The object (all sizes in KB unless a name says MB):
//   "server":      {"name", "version"}
//   "connections": {"open", "max"}
//   "projects":    {"open" (null without a store), "max", "waiting" (queued without a place)}
//   "writers":     [{"number" (from 1), "name", "media", "activity" (a name as the writer
//                    report gives it), "activityCode", "percent", "fifo", "medium",
//                    "reservedBy" ("name@host", only while reserved and with showUsers),
//                    "secondsLeft" (only while reserved), "queue": [{"rank", "job"}]}]
//   "sessions":    {"sinceStart": {"ok", "mb"}, "total": {"ok", "mb"},
//                   "recent": [{"number", "date", "time", "user" (only with showUsers),
//                               "kilobytes", "result", "ok",
//                               "project": {...} (only with askForProjectInfo)}]}
//   "store":       null without a store, else {"projects", "usedKB", "maxKB", "freeKB",
//                   "diskFreeKB" (null when unknown), "maxMBPerProject"}
//   "problem":     null, or {"level", "error" (level 100 or more), "text", "help"}
//   "time":        seconds since the epoch when the figures were taken
//
// Texts from clients and tools pass as JSON strings; bytes that are not UTF-8 are
// replaced by U+FFFD, so any input gives a valid document.
#pragma once

#include "base/string_class.h"
#include "web/http_response.h"
#include "web/status_snapshot.h"

namespace diduvuvir {

class HTTPRequest;

// `snapshot` as the JSON text above, without a line end.
String statusJson(const StatusSnapshot& snapshot);

// The path the machine-readable status is served at.
constexpr const char* kStatusJsonPath = "/status.json";

// True for a GET or HEAD of kStatusJsonPath (a query string is ignored).
bool isStatusJsonRequest(const HTTPRequest& request);

// The response to such a request: the status now, as application/json. Throws as
// takeSnapshot.
HTTPResponse statusJsonResponse(const Services& services, const Status& status);

}  // namespace diduvuvir
