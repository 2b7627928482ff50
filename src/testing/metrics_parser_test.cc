// The scrape reader the /metrics tests rely on: it must take apart good text as a
// scraper does and refuse each kind of text a scraper would refuse, or the tests that
// parse the server's scrape would pass on broken output.
#include "testing/metrics_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace diduvuvir::testing {
namespace {

// A complete header for one counter family, with no samples yet. Refusal cases append to it, so
// that the fault lies in what follows.
constexpr const char* kHead =
    "# HELP x_total Things.\n"
    "# TYPE x_total counter\n";

TEST(MetricsParser, TakesApartFamiliesSamplesLabelsAndValues) {
  // Escapes are doubled here, once for C++ and once for the format: four backslashes in the source
  // are two in the text and one after parsing. The second family puts TYPE before HELP, as either
  // order is allowed.
  const Scrape scrape = parseMetrics(
      "# a comment\n"
      "# HELP a_bytes Bytes, with a \\\\ and a\\nline feed.\n"
      "# TYPE a_bytes gauge\n"
      "a_bytes{w=\"1\",name=\"q\\\"b\\\\n\\n\"} 1.5e3\n"
      "a_bytes{w=\"2\", name=\"\xC3\xA9\"} -Inf 1700000000000\n"
      "\n"
      "# TYPE n:x untyped\n"
      "# HELP n:x Not a number.\n"
      "n:x NaN\n");
  // ASSERT rather than EXPECT, because the indexing below would run past the vector if the count
  // were wrong.
  ASSERT_EQ(scrape.families.size(), 2u);
  const MetricFamily& a = scrape.families[0];
  EXPECT_EQ(a.name, "a_bytes");
  EXPECT_EQ(a.type, "gauge");
  EXPECT_EQ(a.help, "Bytes, with a \\ and a\nline feed.");
  ASSERT_EQ(a.samples.size(), 2u);
  // The text holds an escaped quote, b, an escaped backslash, a plain n and an escaped line feed;
  // the n after the backslash pair must stay a letter.
  EXPECT_EQ(a.samples[0].labels.at("name"), "q\"b\\n\n");
  // One label is enough to pick the sample, though it carries two: value() asks only that the
  // given labels be included.
  EXPECT_EQ(scrape.value("a_bytes", {{"w", "1"}}), 1500);
  EXPECT_EQ(scrape.value("a_bytes", {{"name", "\xC3\xA9"}}), -INFINITY);
  // NaN is unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(scrape.value("n:x")));
  EXPECT_THROW(scrape.value("a_bytes"), std::runtime_error);  // two samples
  EXPECT_THROW(scrape.value("missing"), std::runtime_error);
  EXPECT_EQ(scrape.family("missing"), nullptr);
}

// Each row is a text that must be refused. Only the exception's type is checked, not its message,
// so a new row should break a single rule; otherwise it could pass because of another one.
TEST(MetricsParser, RefusesWhatBreaksTheFormat) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"no final line feed", std::string(kHead) + "x_total 1"},
      {"sample without HELP and TYPE", "x_total 1\n"},
      {"sample without TYPE", "# HELP x_total Things.\nx_total 1\n"},
      {"sample without HELP", "# TYPE x_total counter\nx_total 1\n"},
      {"sample of another family", std::string(kHead) + "y_total 1\n"},
      {"TYPE after the samples", std::string(kHead) + "x_total 1\n# TYPE x_total counter\n"},
      {"second HELP", std::string(kHead) + "# HELP x_total Again.\nx_total 1\n"},
      {"family twice", std::string(kHead) + "x_total 1\n# HELP y Y.\n# TYPE y gauge\ny 1\n" +
                           kHead + "x_total 2\n"},
      {"unknown type", "# HELP x X.\n# TYPE x meter\nx 1\n"},
      {"counter not named _total", "# HELP x X.\n# TYPE x counter\nx 1\n"},
      {"negative counter", std::string(kHead) + "x_total -1\n"},
      {"metric name with a digit first", "# HELP 1x X.\n# TYPE 1x gauge\n1x 1\n"},
      {"metric name with a dash", "# HELP x-y X.\n# TYPE x-y gauge\nx-y 1\n"},
      {"label name with a colon", std::string(kHead) + "x_total{a:b=\"1\"} 1\n"},
      {"reserved label name", std::string(kHead) + "x_total{__a=\"1\"} 1\n"},
      {"label twice", std::string(kHead) + "x_total{a=\"1\",a=\"2\"} 1\n"},
      {"unquoted label value", std::string(kHead) + "x_total{a=1} 1\n"},
      {"unknown escape", std::string(kHead) + "x_total{a=\"\\t\"} 1\n"},
      {"unclosed label value", std::string(kHead) + "x_total{a=\"1} 1\n"},
      {"bare quote ends the value early", std::string(kHead) + "x_total{a=\"x\"y\"} 1\n"},
      {"label value not UTF-8", std::string(kHead) + "x_total{a=\"\xFF\"} 1\n"},
      {"trailing comma", std::string(kHead) + "x_total{a=\"1\",} 1\n"},
      {"unknown escape in HELP", "# HELP x A \\\" quote.\n# TYPE x gauge\nx 1\n"},
      {"value that is no number", std::string(kHead) + "x_total one\n"},
      {"hexadecimal value", std::string(kHead) + "x_total 0x10\n"},
      {"no value", std::string(kHead) + "x_total\n"},
      {"bad timestamp", std::string(kHead) + "x_total 1 soon\n"},
      {"text after the timestamp", std::string(kHead) + "x_total 1 2 3\n"},
      {"the same sample twice", std::string(kHead) + "x_total{a=\"1\"} 1\nx_total{a=\"1\"} 2\n"},
      {"carriage return", std::string(kHead) + "x_total 1\r\n"},
  };
  // EXPECT_THROW lets the loop go on after a failure, so one run shows every row that was wrongly
  // accepted, each with its label and text.
  for (const Case& c : cases) {
    EXPECT_THROW(parseMetrics(c.text), MetricsFormatError) << c.what << "\n" << c.text;
  }
}

}  // namespace
}  // namespace diduvuvir::testing
