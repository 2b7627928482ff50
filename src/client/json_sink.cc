/*
 * Turns an event into one JSON object, writes it to the stream as a single line and flushes. The
 * event's type picks the fields, and progress figures are added only where known.
 */
#include "client/json_sink.h"

#include <nlohmann/json.hpp>

namespace diduvuvir::client {

namespace {

using nlohmann::json;

void addProgress(json& j, const ProgressSnapshot& s) {
  // Negative means not known, so a known 0, such as the percent at the start, is still written.
  if (s.percent >= 0) j["percent"] = s.percent;
  if (s.mbDone >= 0) j["mb"] = s.mbDone;
  if (s.mbTotal >= 0) j["mbTotal"] = s.mbTotal;
  if (s.mbPerSecond >= 0) j["rate"] = s.mbPerSecond;
  if (s.secondsLeft >= 0) j["secondsLeft"] = s.secondsLeft;
}

}  // namespace

void JsonSink::onEvent(const JobEvent& e) {
  json j;
  switch (e.type) {
    case JobEvent::kStage:
      j = {{"event", "stage"}, {"stage", e.stage}};
      break;
    case JobEvent::kRank:
      j = {{"event", "rank"}, {"rank", e.rank}};
      break;
    case JobEvent::kProgress:
      j = {{"event", "progress"}, {"stage", e.stage}};
      addProgress(j, e.progress);
      break;
    case JobEvent::kUpload:
      j = {{"event", "upload"}, {"name", e.text}};
      addProgress(j, e.progress);
      break;
    case JobEvent::kMessage:
      j = {{"event", "message"}, {"message", e.text}};
      break;
    case JobEvent::kDiscCheck:
      j = {{"event", "disc"}, {"code", e.code}, {"message", e.text}};
      break;
    case JobEvent::kAnswer:
      j = {{"event", "answer"}, {"message", e.text}};
      break;
    case JobEvent::kToolLine:
      // Leaves before the write below, so a hidden tool line does not even give an empty line.
      if (!verbose_) return;
      j = {{"event", "tool"}, {"tag", e.stage}, {"message", e.text}};
      break;
    case JobEvent::kResult:
      j = {{"event", "result"}, {"ok", e.ok}, {"message", e.text}};
      if (!e.stage.empty()) j["stage"] = e.stage;
      break;
  }
  // An indent of -1 keeps the object on one line, and line feeds inside texts are escaped. With
  // the default strict handler, dump would throw on invalid UTF-8.
  out_ << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  out_.flush();
}

}  // namespace diduvuvir::client
