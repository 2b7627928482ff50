/*
 * Renders a StatusSnapshot as one JSON document and recognises the requests that ask for it.
 * statusJsonResponse takes a fresh snapshot for each call and passes it to statusJson, which reads
 * nothing but that snapshot and so needs no lock. Writers and sessions are built as separate
 * objects by helpers and then moved into the document. Values that are not available appear as
 * null, while fields that are withheld or do not apply are left out.
 */
#include "web/status_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "web/http_request.h"
#include "web/http_response.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

using nlohmann::json;

std::string text(const String& s) { return s.str(); }

json writerJson(const WriterFigures& w) {
  // Starts as an explicit array so that a writer nobody waits for gives [] and not null; the same
  // holds for the writers and recent lists below.
  json queue = json::array();
  for (const WriterFigures::Job& job : w.queue) {
    queue.push_back({{"rank", job.rank}, {"job", job.job}});
  }
  // Indexes count from 0, the published numbers from 1: index 0 is writer 1.
  json writer = {{"number", w.index + 1},
                 {"name", text(w.name)},
                 {"media", text(w.media)},
                 {"activity", activityName(w.activity)},
                 {"activityCode", w.activity},
                 {"percent", w.percent},
                 {"fifo", w.fifo},
                 {"medium", text(w.mediumType)},
                 {"queue", std::move(queue)}};
  if (w.activity == WriterState::kReserved) {
    writer["secondsLeft"] = w.secondsLeft;
    // gatherWriters fills reservedBy only when showUsers is on, so the empty text also stands for
    // a withheld name, and the key is then left out.
    if (!w.reservedBy.isEmpty()) writer["reservedBy"] = text(w.reservedBy);
  }
  return writer;
}

// The "ok" flag uses the same test as addSession, "OK" anywhere in the result, so it agrees with
// what the counters counted.
json sessionJson(const Status::SessionRecord& r, const StatusSnapshot& s) {
  json session = {{"number", r.number},       {"date", text(r.date)},
                  {"time", text(r.time)},     {"kilobytes", r.kilobytes},
                  {"result", text(r.result)}, {"ok", r.result.indexOf("OK") >= 0}};
  // The record holds the user whatever the setting was when the session was added; the setting in
  // the snapshot decides here, for old sessions as well.
  if (s.showUsers) session["user"] = text(r.user);
  if (s.askForProjectInfo) {
    session["project"] = {{"initiator", text(r.projectInfo[0])},
                          {"addressee", text(r.projectInfo[1])},
                          {"project", text(r.projectInfo[2])},
                          {"contents", text(r.projectInfo[3])}};
  }
  return session;
}

}  // namespace

String statusJson(const StatusSnapshot& s) {
  // Starts as null and becomes an object with the first key assigned. The library sorts object
  // keys by default, so the order of the assignments does not show in the output.
  json doc;
  doc["server"] = {{"name", HTTPResponse::kProduct}, {"version", HTTPResponse::kVersion}};
  doc["time"] = static_cast<long long>(s.takenAt);
  doc["connections"] = {{"open", s.connections.openConnections},
                        {"max", s.connections.maxOpenConnections}};
  doc["projects"] = {{"open", nullptr},
                     {"max", s.connections.maxOpenSessions},
                     {"waiting", s.store.waitingForSession}};
  // Replaces the null set above only when a store supplied the number, which keeps "no store"
  // apart from 0 open projects.
  if (s.connections.openSessions) doc["projects"]["open"] = *s.connections.openSessions;

  json writers = json::array();
  for (const WriterFigures& w : s.writers) writers.push_back(writerJson(w));
  doc["writers"] = std::move(writers);

  json recent = json::array();
  for (const Status::SessionRecord& r : s.sessions) recent.push_back(sessionJson(r, s));
  const Status::Counters& c = s.counters;
  // The total adds what the log held at start to the running counters: 3 OK sessions since start
  // and 40 earlier ones give 43.
  doc["sessions"] = {
      {"sinceStart", {{"ok", c.okSessions}, {"mb", c.mbWritten}}},
      {"total",
       {{"ok", c.okSessions + c.earlierOkSessions}, {"mb", c.mbWritten + c.earlierMbWritten}}},
      {"recent", std::move(recent)}};

  if (s.store.present) {
    // Free space never goes below 0: with 1200 KB used of at most 1000 KB, freeKB is 0.
    doc["store"] = {{"projects", s.store.sessionsTotal},
                    {"usedKB", s.store.sizeInKBytes},
                    {"maxKB", s.store.maxSizeInKBytes},
                    {"freeKB", std::max(0LL, s.store.maxSizeInKBytes - s.store.sizeInKBytes)},
                    {"diskFreeKB", nullptr},
                    {"maxMBPerProject", s.store.maxMBytesPerSession}};
    // A negative figure means the file system could not be asked and leaves the null; 0 is a real
    // answer, a full disk.
    if (s.store.diskFreeKBytes >= 0) doc["store"]["diskFreeKB"] = s.store.diskFreeKBytes;
  } else {
    doc["store"] = nullptr;
  }

  if (s.problemLevel > 0) {
    doc["problem"] = {{"level", s.problemLevel},
                      {"error", s.problemLevel >= 100},
                      {"text", text(s.problemText)},
                      {"help", text(s.problemHelp)}};
  } else {
    doc["problem"] = nullptr;
  }
  // Client texts need not be UTF-8; replacing what is not keeps the document valid
  // instead of failing the request.
  return String(doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The method is compared without regard to case, the path exactly.
bool isStatusJsonRequest(const HTTPRequest& request) {
  if (!request.method.equalsIgnoreCase("GET") && !request.method.equalsIgnoreCase("HEAD")) {
    return false;
  }
  const std::string_view uri = request.uri.view();
  // Without a '?' find gives npos and substr keeps the whole URI. "/status.json?x=1" matches,
  // "/status.json/" does not.
  const std::string_view path = uri.substr(0, uri.find('?'));
  return path == kStatusJsonPath;
}

// The full content is built without looking at the method, so GET and HEAD are not told apart
// here.
HTTPResponse statusJsonResponse(const Services& services, const Status& status) {
  HTTPResponse response;
  response.setContent(statusJson(takeSnapshot(services, status)), "application/json");
  return response;
}

}  // namespace diduvuvir
