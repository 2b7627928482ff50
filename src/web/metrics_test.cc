// The /metrics text as a pure function of its snapshot: read back with the strict scrape
// reader (names, HELP and TYPE lines, escapes), the figures where a monitoring system
// finds them, label values of writers with odd names, and what is left out without a
// store or writers.
#include "web/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/metrics_parser.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

using testing::MetricFamily;
using testing::parseMetrics;
using testing::Scrape;

// Builds snapshots by hand, renders them with metricsText and checks the result in two ways:
// through parseMetrics, by family, labels and value, and in places against the raw text, where
// exact escaping or complete absence matters. busySnapshot supplies the full case with a store and
// two writers, while the last test starts from a default snapshot and changes it step by step.
// Escaping is also checked directly on metricsLabelValue. No server, spool or drive takes part, so
// each expected number can be worked out from the values set here.
WriterFigures writer(int index, const char* name, const char* device, int activity) {
  WriterFigures w;
  // The index counts from 0 while the scraped "writer" label counts from 1, so writer(1, ...) is
  // looked up below as writer "2".
  w.index = index;
  w.name = name;
  w.device = device;
  w.activity = activity;
  return w;
}

// Two writers, one of them busy, with a name that needs every escape.
MetricsSnapshot busySnapshot() {
  // Each figure has its own value where possible, so that two mixed-up fields show up as a wrong
  // number.
  MetricsSnapshot s;
  s.connections = {
      .openConnections = 3, .maxOpenConnections = 10, .openSessions = 2, .maxOpenSessions = 5};
  // The store is given in kilobytes and the session limit in megabytes, but the scrape is in
  // bytes: 2048 becomes 2097152, the 10 free kilobytes become 10240, and 700 becomes 734003200.
  s.store = {.present = true,
             .sessionsTotal = 4,
             .sizeInKBytes = 2048,
             .maxSizeInKBytes = 1048576,
             .diskFreeKBytes = 10,
             .waitingForSession = 1,
             .maxMBytesPerSession = 700};
  // This writer keeps the defaults for progress, fifo and queue; the tests expect a fifo of 100
  // and a queue length of 0 for it.
  s.writers.push_back(writer(0, "VDRIVE  CD-RW 48X  1.0", "0,0,0", WriterState::kFree));
  // The name holds double quotes, a backslash and a real line feed, which left unescaped would end
  // the label early or split the sample over two lines.
  WriterFigures odd = writer(1, "Odd \"Q\" C:\\drv\nnext", "ATAPI:0,1,0", WriterState::kWriting);
  odd.percent = 42;
  odd.fifo = 87;
  // The queue length counts entries, the one of rank 0 included, so these two jobs give 2.
  odd.queue = {{.job = 101, .rank = 0}, {.job = 202, .rank = 1}};
  s.writers.push_back(odd);
  // The byte count is beyond 32 bits, so a narrowing anywhere on the way to the text would change
  // it.
  s.counts = {
      .sessionsWritten = 7, .sessionsFailed = 2, .bytesWritten = 123456789012, .verifyErrors = 3};
  s.problemLevel = 50;
  return s;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    // The line feed is left out of the piece and the next search starts behind it, so "a\n\nb\n"
    // gives "a", an empty line and "b".
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool hasLine(const std::string& text, const std::string& line) {
  // Whole lines are compared, so an additional label or a longer number such as 870 for 87 does
  // not pass as a match.
  for (const std::string& l : linesOf(text))
    if (l == line) return true;
  return false;
}

// In the malformed cases each bad byte gives its own U+FFFD: two for the overlong form, three for
// the surrogate, four beyond U+10FFFF. A quote that cuts a sequence short is not swallowed with it
// but still comes out escaped.
TEST(Metrics, LabelValuesAreEscapedAndMadeUtf8) {
  // The stray byte literals are split before "b" because b is a hex digit and would otherwise be
  // read as part of the \x escape.
  struct Case {
    const char* what;
    std::string value;
    std::string expected;
  } cases[] = {
      {"plain", "VDRIVE  CD-RW 48X", "VDRIVE  CD-RW 48X"},
      {"backslash", "C:\\drv\\", "C:\\\\drv\\\\"},
      {"double quote", "say \"hi\"", "say \\\"hi\\\""},
      {"line feed", "a\nb", "a\\nb"},
      {"other control bytes stay", "a\tb\rc", "a\tb\rc"},
      {"escapes in a row", "\\\"\n", "\\\\\\\"\\n"},
      {"UTF-8 stays", "caf\xC3\xA9 \xF0\x9F\x92\xBF", "caf\xC3\xA9 \xF0\x9F\x92\xBF"},
      {"a stray byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a sequence cut short at the end", "a\xC3", "a\xEF\xBF\xBD"},
      {"a sequence cut short by a quote", "\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD\\\""},
      {"an overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metricsLabelValue(c.value).str(), c.expected) << c.what;
  }
}

TEST(Metrics, TheFamiliesHaveTheirNamesTypesAndHelp) {
  // The busy snapshot is needed here because families without samples are left out; with a store
  // and writers present, all of them appear.
  const Scrape scrape = parseMetrics(metricsText(busySnapshot()).str());
  // What dashboards and alerts are written against: a rename breaks them.
  const std::map<std::string, std::string> expected = {
      {"diduvuvir_build_info", "gauge"},
      {"diduvuvir_connections_open", "gauge"},
      {"diduvuvir_connections_max", "gauge"},
      {"diduvuvir_spool_available", "gauge"},
      {"diduvuvir_spool_sessions_open", "gauge"},
      {"diduvuvir_spool_sessions_max", "gauge"},
      {"diduvuvir_session_limit_bytes", "gauge"},
      {"diduvuvir_spool_sessions_waiting", "gauge"},
      {"diduvuvir_spool_sessions", "gauge"},
      {"diduvuvir_spool_used_bytes", "gauge"},
      {"diduvuvir_spool_limit_bytes", "gauge"},
      {"diduvuvir_spool_disk_free_bytes", "gauge"},
      {"diduvuvir_writer_activity", "gauge"},
      {"diduvuvir_writer_progress_percent", "gauge"},
      {"diduvuvir_writer_fifo_percent", "gauge"},
      {"diduvuvir_writer_queue_length", "gauge"},
      {"diduvuvir_sessions_written_total", "counter"},
      {"diduvuvir_sessions_failed_total", "counter"},
      {"diduvuvir_written_bytes_total", "counter"},
      {"diduvuvir_verify_errors_total", "counter"},
      {"diduvuvir_config_problem_level", "gauge"},
  };
  std::map<std::string, std::string> found;
  for (const MetricFamily& f : scrape.families) {
    found[f.name] = f.type;
    EXPECT_FALSE(f.help.empty()) << f.name;
  }
  // Comparing whole maps fails for a missing family and for an unexpected one alike, so a new
  // family must be added to the list above.
  EXPECT_EQ(found, expected);
}

TEST(Metrics, TheFiguresStandWhereAScraperLooks) {
  const Scrape scrape = parseMetrics(metricsText(busySnapshot()).str());
  // The labels given are just those that pick out one sample; the name and device labels also
  // present on writer samples need not be listed.
  const struct {
    const char* name;
    std::map<std::string, std::string> labels;
    double value;
  } cases[] = {
      {"diduvuvir_build_info", {{"version", HTTPResponse::kVersion}}, 1},
      {"diduvuvir_connections_open", {}, 3},
      {"diduvuvir_connections_max", {}, 10},
      {"diduvuvir_spool_available", {}, 1},
      {"diduvuvir_spool_sessions_open", {}, 2},
      {"diduvuvir_spool_sessions_max", {}, 5},
      {"diduvuvir_spool_sessions_waiting", {}, 1},
      {"diduvuvir_spool_sessions", {}, 4},
      {"diduvuvir_spool_used_bytes", {}, 2048.0 * 1024},
      {"diduvuvir_spool_limit_bytes", {}, 1048576.0 * 1024},
      {"diduvuvir_spool_disk_free_bytes", {}, 10240},
      {"diduvuvir_session_limit_bytes", {}, 700.0 * 1024 * 1024},
      {"diduvuvir_writer_activity", {{"writer", "2"}, {"activity", "writing"}}, 1},
      {"diduvuvir_writer_activity", {{"writer", "2"}, {"activity", "free"}}, 0},
      {"diduvuvir_writer_activity", {{"writer", "1"}, {"activity", "free"}}, 1},
      {"diduvuvir_writer_activity", {{"writer", "1"}, {"activity", "writing"}}, 0},
      {"diduvuvir_writer_progress_percent", {{"writer", "2"}}, 42},
      {"diduvuvir_writer_fifo_percent", {{"writer", "2"}}, 87},
      {"diduvuvir_writer_fifo_percent", {{"writer", "1"}}, 100},
      {"diduvuvir_writer_queue_length", {{"writer", "2"}}, 2},
      {"diduvuvir_writer_queue_length", {{"writer", "1"}}, 0},
      {"diduvuvir_sessions_written_total", {}, 7},
      {"diduvuvir_sessions_failed_total", {}, 2},
      {"diduvuvir_written_bytes_total", {}, 123456789012.0},
      {"diduvuvir_verify_errors_total", {}, 3},
      {"diduvuvir_config_problem_level", {}, 50},
  };
  for (const auto& c : cases) {
    // Exact comparison of doubles is fine here: all the figures are whole numbers below 2^53,
    // 123456789012 included.
    EXPECT_EQ(scrape.value(c.name, c.labels), c.value) << c.name;
  }
  // Each writer is in exactly one of the activities, each of which has its sample.
  for (const char* number : {"1", "2"}) {
    double sum = 0;
    std::set<std::string> activities;
    for (const auto& sample : scrape.family("diduvuvir_writer_activity")->samples) {
      if (sample.labels.at("writer") != number) continue;
      sum += sample.value;
      activities.insert(sample.labels.at("activity"));
    }
    // With samples of 0 or 1, a sum of 1 means a single active one. The set drops repeated names,
    // so its size of 8 asks for eight different activities.
    EXPECT_EQ(sum, 1) << number;
    EXPECT_EQ(activities.size(), 8u) << number;
  }
}

TEST(Metrics, AWriterWithAnOddNameKeepsItInItsLabels) {
  // The raw text is checked as well as the parsed one, since a writer and a reader that share the
  // same escaping mistake would still agree with each other.
  const std::string text = metricsText(busySnapshot()).str();
  // The line as it stands, escapes in place.
  EXPECT_TRUE(hasLine(text,
                      "diduvuvir_writer_fifo_percent{writer=\"2\",name=\"Odd \\\"Q\\\" "
                      "C:\\\\drv\\nnext\",device=\"ATAPI:0,1,0\"} 87"))
      << text;
  // Read back, the labels are the configuration's texts.
  const Scrape scrape = parseMetrics(text);
  for (const MetricFamily& f : scrape.families) {
    // rfind with position 0 tests for a prefix. It passes over diduvuvir_written_bytes_total,
    // which has no writer label and would make at() below throw.
    if (f.name.rfind("diduvuvir_writer_", 0) != 0) continue;
    for (const auto& sample : f.samples) {
      if (sample.labels.at("writer") != "2") continue;
      EXPECT_EQ(sample.labels.at("name"), "Odd \"Q\" C:\\drv\nnext") << f.name;
      EXPECT_EQ(sample.labels.at("device"), "ATAPI:0,1,0") << f.name;
    }
  }
}

TEST(Metrics, WithoutStoreOrWritersTheirFiguresAreLeftOut) {
  MetricsSnapshot s;
  s.connections.maxOpenConnections = 10;
  // The session limit is set although there is no store, because its family is expected even then,
  // unlike the other spool sizes.
  s.store.maxMBytesPerSession = 700;
  const std::string text = metricsText(s).str();
  const Scrape scrape = parseMetrics(text);
  EXPECT_EQ(scrape.value("diduvuvir_spool_available"), 0);
  EXPECT_EQ(scrape.value("diduvuvir_session_limit_bytes"), 700.0 * 1024 * 1024);
  for (const char* absent : {"diduvuvir_spool_sessions_open", "diduvuvir_spool_sessions",
                             "diduvuvir_spool_used_bytes", "diduvuvir_spool_disk_free_bytes",
                             "diduvuvir_writer_activity", "diduvuvir_writer_queue_length"}) {
    EXPECT_EQ(scrape.family(absent), nullptr) << absent;
    // Not even a HELP line of its own.
    EXPECT_EQ(text.find(std::string(absent) + " "), std::string::npos) << absent;
  }
  // Counters are there from the start, at 0.
  EXPECT_EQ(scrape.value("diduvuvir_sessions_written_total"), 0);

  // A free-space figure that cannot be told is left out, the others stay.
  s.store.present = true;
  // -1 stands for an unknown amount of free space; multiplied into bytes it would otherwise show
  // up as a negative size.
  s.store.diskFreeKBytes = -1;
  const Scrape withStore = parseMetrics(metricsText(s).str());
  EXPECT_EQ(withStore.family("diduvuvir_spool_disk_free_bytes"), nullptr);
  // Zero is a real figure, not a missing one: the used size was never set, yet its sample must be
  // there.
  EXPECT_EQ(withStore.value("diduvuvir_spool_used_bytes"), 0);
}

}  // namespace
}  // namespace diduvuvir
