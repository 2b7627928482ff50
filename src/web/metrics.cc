/*
 * Turns the server's current figures into the Prometheus text format for an HTTP reply. A snapshot
 * is gathered from the services first, and the text is then made from that snapshot alone, so
 * formatting never touches live state. The families are appended one by one to a single string, in
 * the order of the calls. The request check stands apart: building the response does not repeat
 * it, so the caller has to ask first.
 */
#include "web/metrics.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "config/config.h"
#include "recording/recording_counters.h"
#include "services/services.h"
#include "web/http_request.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// The value is already text, so integers of different widths fit one sample type. Label names are
// bare pointers and must outlive the sample; the ones used here are string literals.
struct Sample {
  Labels labels;
  std::string value;
};

// Writes the families one after the other, each with its HELP and TYPE lines first.
class Exposition {
 public:
  // Without samples nothing is written, not even HELP and TYPE, as happens to the per-writer
  // families when there are no writers. A sample line looks like name{writer="1",device="x"} 40.
  // Name and help go out unescaped, so they must hold no line break or backslash; label values are
  // escaped here and should be passed in raw.
  void family(const char* name, const char* type, const char* help,
              const std::vector<Sample>& samples) {
    if (samples.empty()) return;
    text_ += std::string("# HELP ") + name + " " + help + "\n";
    text_ += std::string("# TYPE ") + name + " " + type + "\n";
    for (const Sample& sample : samples) {
      text_ += name;
      if (!sample.labels.empty()) {
        text_ += '{';
        for (std::size_t i = 0; i < sample.labels.size(); ++i) {
          if (i > 0) text_ += ',';
          text_ += sample.labels[i].first;
          text_ += "=\"";
          text_ += metricsLabelValue(sample.labels[i].second).view();
          text_ += '"';
        }
        text_ += '}';
      }
      text_ += ' ';
      text_ += sample.value;
      text_ += '\n';
    }
  }
  // A family of one sample without labels.
  template <typename Number>
  void single(const char* name, const char* type, const char* help, Number value) {
    family(name, type, help, {Sample{{}, std::to_string(value)}});
  }

  // Moves the text out, so call it last: what the object holds afterwards is unspecified.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// These labels identify a writer in each per-writer family, so keep them the same to let queries
// join the families. The number starts at 1: index 0 becomes writer="1".
Labels writerLabels(const WriterFigures& w) {
  return {
      {"writer", std::to_string(w.index + 1)}, {"name", w.name.str()}, {"device", w.device.str()}};
}

// The figure is a plain function pointer, so a lambda passed here must capture nothing. Callers
// name Number explicitly because it cannot be deduced from a lambda.
template <typename Number>
std::vector<Sample> perWriter(const std::vector<WriterFigures>& writers,
                              Number (*figure)(const WriterFigures&)) {
  std::vector<Sample> samples;
  for (const WriterFigures& w : writers) {
    samples.push_back({writerLabels(w), std::to_string(figure(w))});
  }
  return samples;
}

constexpr long long kBytesPerKB = 1024;
constexpr long long kBytesPerMB = 1024 * 1024;

}  // namespace

// Escapes backslash, quote and line break, which would otherwise end or garble the quoted value,
// and keeps the result valid UTF-8. A value of a"b becomes a\"b.
String metricsLabelValue(std::string_view value) {
  std::string out;
  // A starting size only; escapes and replacements can make the result longer.
  out.reserve(value.size());
  for (std::size_t at = 0; at < value.size();) {
    const char c = value[at];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (const std::size_t length = utf8::sequenceLength(value, at); length == 0) {
      // Only this one byte is given up and the scan resumes at the next, so two bad bytes in a row
      // give two replacements and a valid character after them survives.
      out += utf8::kReplacement;
    } else {
      // A whole character is copied at once, and the continue skips the single-byte step below.
      out.append(value.substr(at, length));
      at += length;
      continue;
    }
    ++at;
  }
  return String(out);
}

String metricsText(const MetricsSnapshot& s) {
  Exposition out;
  out.family("diduvuvir_build_info", "gauge", "The server's version in its label; always 1.",
             {Sample{{{"version", HTTPResponse::kVersion}}, "1"}});

  out.single("diduvuvir_connections_open", "gauge", "Command connections open now.",
             s.connections.openConnections);
  out.single("diduvuvir_connections_max", "gauge",
             "Command connections served at once at most (maxOpenConnections).",
             s.connections.maxOpenConnections);

  out.single("diduvuvir_spool_available", "gauge",
             "1 while the spool store can be used, 0 when it could not be made.",
             s.store.present ? 1 : 0);
  // When the count is not known the family is left out, since a 0 would read as no open sessions.
  if (s.connections.openSessions) {
    out.single("diduvuvir_spool_sessions_open", "gauge", "Sessions open now.",
               *s.connections.openSessions);
  }
  out.single("diduvuvir_spool_sessions_max", "gauge",
             "Sessions open at once at most (maxOpenSessions).", s.connections.maxOpenSessions);
  // Widened before multiplying: 4096 MB is 4294967296 bytes, more than a 32-bit int holds.
  out.single("diduvuvir_session_limit_bytes", "gauge",
             "Size one session may have at most (maxMBytesPerSession).",
             static_cast<long long>(s.store.maxMBytesPerSession) * kBytesPerMB);
  if (s.store.present) {
    out.single("diduvuvir_spool_sessions_waiting", "gauge",
               "Connections waiting for a place among the open sessions.",
               s.store.waitingForSession);
    out.single("diduvuvir_spool_sessions", "gauge", "Sessions the spool holds, open or kept.",
               s.store.sessionsTotal);
    out.single("diduvuvir_spool_used_bytes", "gauge", "Bytes the spool's sessions take.",
               s.store.sizeInKBytes * kBytesPerKB);
    out.single("diduvuvir_spool_limit_bytes", "gauge", "Bytes the spool may take at most.",
               s.store.maxSizeInKBytes * kBytesPerKB);
    // A negative figure means there is no value to report; 0 is a real one, a full disk, and is
    // written.
    if (s.store.diskFreeKBytes >= 0) {
      out.single("diduvuvir_spool_disk_free_bytes", "gauge",
                 "Bytes free for the spool on its file system.",
                 s.store.diskFreeKBytes * kBytesPerKB);
    }
  }

  // One sample per writer and activity, so that a query can pick or count the writers
  // by what they do without knowing the activities' codes.
  std::vector<Sample> activities;
  for (const WriterFigures& w : s.writers) {
    // Relies on the activity codes running without gaps from kFree to kReading. A code added
    // outside that range would leave its writer with 0 in every sample.
    for (int activity = WriterState::kFree; activity <= WriterState::kReading; ++activity) {
      Labels labels = writerLabels(w);
      labels.emplace_back("activity", activityName(activity));
      // The labels are built afresh on each pass, so they can be moved into the sample.
      activities.push_back({std::move(labels), w.activity == activity ? "1" : "0"});
    }
  }
  out.family("diduvuvir_writer_activity", "gauge",
             "1 for the activity the writer is in now, 0 for the others.", activities);
  out.family("diduvuvir_writer_progress_percent", "gauge",
             "Progress of the writer's current activity.",
             perWriter<int>(s.writers, [](const WriterFigures& w) { return w.percent; }));
  out.family("diduvuvir_writer_fifo_percent", "gauge",
             "Fill of the writer's buffer during a write.",
             perWriter<int>(s.writers, [](const WriterFigures& w) { return w.fifo; }));
  out.family(
      "diduvuvir_writer_queue_length", "gauge",
      "Jobs in the writer's queue, the one it serves included.",
      perWriter<std::size_t>(s.writers, [](const WriterFigures& w) { return w.queue.size(); }));

  out.single("diduvuvir_sessions_written_total", "counter",
             "Copies written since the server started.", s.counts.sessionsWritten);
  out.single("diduvuvir_sessions_failed_total", "counter",
             "Copies that failed since the server started, cancelled ones included.",
             s.counts.sessionsFailed);
  out.single("diduvuvir_written_bytes_total", "counter",
             "Bytes of the copies written since the server started.", s.counts.bytesWritten);
  out.single("diduvuvir_verify_errors_total", "counter",
             "Differences and failures the verifier reported since the server started.",
             s.counts.verifyErrors);
  out.single("diduvuvir_config_problem_level", "gauge",
             "Level of the configuration problem: 0 none, 100 or more an error.", s.problemLevel);
  return String(out.take());
}

// The groups are gathered one after the other, so they may describe slightly different moments.
MetricsSnapshot takeMetricsSnapshot(const Services& services) {
  MetricsSnapshot snapshot;
  snapshot.connections = gatherConnections(services);
  snapshot.store = gatherStore(services);
  snapshot.writers = gatherWriters(services, std::time(nullptr));
  const RecordingCounters& counters = services.recordingCounters;
  // Each counter is loaded by itself, so a copy finishing in between may show in one figure and
  // not yet in another. The designated names must stay in the order the struct declares them.
  snapshot.counts = {.sessionsWritten = counters.sessionsWritten.load(),
                     .sessionsFailed = counters.sessionsFailed.load(),
                     .bytesWritten = counters.bytesWritten.load(),
                     .verifyErrors = counters.verifyErrors.load()};
  snapshot.problemLevel = services.config.problem().snapshot().level;
  return snapshot;
}

bool isMetricsRequest(const HTTPRequest& request) {
  if (!request.method.equalsIgnoreCase("GET") && !request.method.equalsIgnoreCase("HEAD")) {
    return false;
  }
  const std::string_view uri = request.uri.view();
  // Without a '?' find gives npos and substr keeps the whole URI. A query is ignored, so the path
  // followed by ?x=1 matches, but the path with more text before the '?' does not.
  return uri.substr(0, uri.find('?')) == kMetricsPath;
}

// The method is not looked at, so a HEAD request gets the full text set as content too.
HTTPResponse metricsResponse(const Services& services) {
  HTTPResponse response;
  response.setContent(metricsText(takeMetricsSnapshot(services)), kMetricsContentType);
  return response;
}

}  // namespace diduvuvir
