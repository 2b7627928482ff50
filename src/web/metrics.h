// The server's figures for a monitoring system that scrapes them: GET /metrics in the
// plain text exposition format (version 0.0.4) on the main port.
//
// Every family has its "# HELP" and "# TYPE" lines before its samples; names carry the
// prefix "diduvuvir_", counters end in "_total", sizes are in bytes ("_bytes") and
// progress in percent ("_percent"). A family without samples is left out (the spool's
// figures without a store, the writer families without writers). The families:
//   diduvuvir_build_info{version}                     gauge, always 1
//   diduvuvir_connections_open, _max                  gauge, command connections
//   diduvuvir_spool_available                         gauge, 1 with a spool store
//   diduvuvir_spool_sessions_open, _max, _waiting     gauge, open sessions against their
//                                                     limit, connections queued for one
//   diduvuvir_spool_sessions                          gauge, sessions the spool holds
//   diduvuvir_spool_used_bytes, _limit_bytes, _disk_free_bytes, diduvuvir_session_limit_bytes
//   diduvuvir_writer_activity{writer,name,device,activity}   gauge, 1 for the activity the
//                                                     writer is in, 0 for the others
//   diduvuvir_writer_progress_percent, _fifo_percent, _queue_length{writer,name,device}
//   diduvuvir_sessions_written_total, _failed_total  counter, copies since start
//   diduvuvir_written_bytes_total                     counter, bytes of the written copies
//   diduvuvir_verify_errors_total                     counter, differences the verifier reported
//   diduvuvir_config_problem_level                    gauge, 0 without a problem
// The writer labels: "writer" its number from 1, "name" and "device" as the configuration
// has them; label values are escaped (backslash, double quote, line feed), and bytes that
// are not UTF-8 become U+FFFD, so any name gives a valid scrape.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_class.h"
#include "web/http_response.h"
#include "web/status_snapshot.h"

namespace diduvuvir {

class HTTPRequest;
struct RecordingCounters;
struct Services;

// The figures of one scrape, copied out of the shared objects.
struct MetricsSnapshot {
  // The recording counters at the moment of the scrape.
  struct Counts {
    std::uint64_t sessionsWritten = 0;
    std::uint64_t sessionsFailed = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t verifyErrors = 0;
  };

  ConnectionFigures connections;
  StoreFigures store;
  std::vector<WriterFigures> writers;
  Counts counts;
  // The configuration problem's level; 0 when there is none.
  int problemLevel = 0;
};

// The figures now. Throws as gatherConnections, gatherStore and gatherWriters.
MetricsSnapshot takeMetricsSnapshot(const Services& services);

// The scrape text of `snapshot` as described above; every line ends with a line feed.
// A pure function of its argument.
String metricsText(const MetricsSnapshot& snapshot);

// `value` as it stands between the quotes of a label: '\' as "\\", '"' as "\"", a line
// feed as "\n", bytes that are not UTF-8 as U+FFFD; everything else as it is.
String metricsLabelValue(std::string_view value);

// The path the figures are served at, and their content type.
constexpr const char* kMetricsPath = "/metrics";
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// True for a GET or HEAD of kMetricsPath (a query string is ignored).
bool isMetricsRequest(const HTTPRequest& request);

// The response to such a request: the figures now. Throws as takeMetricsSnapshot.
HTTPResponse metricsResponse(const Services& services);

}  // namespace diduvuvir
