// A strict reader of the plain text exposition format (version 0.0.4) that monitoring
// systems scrape, for the tests of the server's /metrics: it takes apart what a scraper
// would and refuses everything the format's rules forbid, so a test that parses a scrape
// has checked its form.
//
// The rules checked: metric names match [a-zA-Z_:][a-zA-Z0-9_:]*, label names
// [a-zA-Z_][a-zA-Z0-9_]* and do not begin with "__"; every family has one "# HELP" and
// one "# TYPE" line (counter, gauge, histogram, summary or untyped), both before its first
// sample; a family's lines stand together, and no family comes twice; a sample's name is
// its family's (histograms and summaries: with their _bucket, _sum and _count); label
// values are quoted, with only \\, \" and \n as escapes, and are UTF-8; HELP texts use
// only \\ and \n; no label twice in a sample, no sample twice (the same name and labels);
// values parse as floating-point numbers (NaN, +Inf and -Inf included), a timestamp as a
// whole number; counters are named ..._total and are never negative. Blank lines and
// other comment lines are allowed, as the format allows them; the text must end with a
// line feed.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace diduvuvir::testing {

struct MetricSample {
  std::string name;
  std::map<std::string, std::string> labels;  // unescaped
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string type;
  std::string help;  // unescaped
  std::vector<MetricSample> samples;
};

struct Scrape {
  std::vector<MetricFamily> families;  // in the order of the text

  // The family `name`, or null.
  const MetricFamily* family(const std::string& name) const;
  // The value of the one sample named `name` whose labels include all of `labels`;
  // throws std::runtime_error when there is no such sample or more than one.
  double value(const std::string& name,
               const std::map<std::string, std::string>& labels = {}) const;
};

// Thrown for text that breaks a rule, with the line number and the rule in what().
class MetricsFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Scrape parseMetrics(std::string_view text);

}  // namespace diduvuvir::testing
