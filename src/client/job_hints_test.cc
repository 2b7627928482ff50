/*
 * Checks readJobHint against a table of lines, with the kind and the two figures each must give.
 */
#include "client/job_hints.h"

#include <gtest/gtest.h>

namespace diduvuvir::client {
namespace {

TEST(ReadJobHint, KnowsTheRankTheStagesAndTheThreeProgressForms) {
  // Rows without a figure expect 0 in value and total, the defaults of JobHint. The "capacity"
  // line is recognised by its prefix alone, so its numbers are not returned.
  const struct {
    const char* text;
    JobHint::Kind kind;
    double value;
    double total;
  } kCases[] = {
      {"rank 3", JobHint::kRank, 3, 0},
      {"writer reserved", JobHint::kStage, 0, 0},
      {"cdrecord started", JobHint::kStage, 0, 0},
      {"Medium detected. Reading TOC...", JobHint::kStage, 0, 0},
      {"percentDone 12.340000", JobHint::kPercent, 12.34, 0},
      {"percentDone 100", JobHint::kPercent, 100, 0},
      {"Track 01: 12 of 345", JobHint::kMegabytes, 12, 345},
      {"KByte 2000", JobHint::kKilobytes, 2000, 0},
      // Near misses are notes, not figures.
      {"rank 3 of 4", JobHint::kNote, 0, 0},
      {"percentDone", JobHint::kNote, 0, 0},
      {"capacity 719692 719692 696168", JobHint::kDetail, 0, 0},
      {"msinfo 0 0", JobHint::kDetail, 0, 0},
      {"CD was closed", JobHint::kStage, 0, 0},
      {"writer reserved!", JobHint::kNote, 0, 0},
  };
  // The text is streamed into each check because all rows share these lines, so a failure names
  // its row.
  for (const auto& c : kCases) {
    const JobHint h = readJobHint(c.text);
    EXPECT_EQ(h.kind, c.kind) << c.text;
    EXPECT_DOUBLE_EQ(h.value, c.value) << c.text;
    EXPECT_DOUBLE_EQ(h.total, c.total) << c.text;
  }
}

}  // namespace
}  // namespace diduvuvir::client
