/*
 * Checks the figures ProgressTracker works out and how they are shown, as text and by
 * TerminalSink. The times are plain numbers handed in, so no test waits. The sink tests feed
 * events to a sink over a string stream and compare the whole output.
 */
#include "client/progress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "client/terminal_sink.h"

namespace diduvuvir::client {
namespace {

TEST(ProgressTracker, MeasuresRateAndTimeLeftFromTheStagesFirstFigure) {
  ProgressTracker t;
  t.startStage(100);
  // This figure is only the starting point: finish stores 10 MB at time 100 and returns before
  // working out a rate.
  const ProgressSnapshot first = t.megabytes(10, 110, 100);
  EXPECT_DOUBLE_EQ(first.percent, 100.0 * 10 / 110);
  EXPECT_LT(first.mbPerSecond, 0);  // one figure gives no rate yet
  EXPECT_LT(first.secondsLeft, 0);
  // 20 MB in 10 s after the first figure: 2 MB/s, 80 MB to go.
  const ProgressSnapshot later = t.megabytes(30, 110, 110);
  EXPECT_DOUBLE_EQ(later.mbPerSecond, 2);
  EXPECT_EQ(later.secondsLeft, 40);
  // A new stage starts measuring again.
  t.startStage(200);
  // Without the restart, the rate would be measured against 10 MB at time 100 and come out as 0
  // instead of unknown.
  EXPECT_LT(t.megabytes(1, 10, 200).mbPerSecond, 0);
}

TEST(ProgressTracker, EstimatesMegabytesFromAPercentWhenTheAmountIsKnown) {
  ProgressTracker known(200);
  known.startStage(0);
  known.percent(0, 0);
  // 25 percent of 200 MB is 50 MB; made in 10 s that is 5 MB/s, and the other 150 MB take 30 s.
  const ProgressSnapshot s = known.percent(25, 10);
  EXPECT_DOUBLE_EQ(s.mbDone, 50);
  EXPECT_DOUBLE_EQ(s.mbTotal, 200);
  EXPECT_DOUBLE_EQ(s.mbPerSecond, 5);
  EXPECT_EQ(s.secondsLeft, 30);

  ProgressTracker unknown;
  unknown.startStage(0);
  unknown.percent(10, 0);
  const ProgressSnapshot u = unknown.percent(40, 30);
  EXPECT_LT(u.mbDone, 0);
  EXPECT_EQ(u.secondsLeft, 60);  // 30 percent in 30 s, 60 to go
  // Percents outside 0..100 (a tool's rounding) are held to the range.
  EXPECT_DOUBLE_EQ(unknown.percent(100.4, 40).percent, 100);
}

TEST(ProgressTracker, KilobytesOfAnImageCountAgainstTheUploadedAmount) {
  ProgressTracker t(4);
  t.startStage(0);
  // 2048 kilobytes are 2 MB, half of the 4 expected.
  const ProgressSnapshot s = t.kilobytes(2048, 0);
  EXPECT_DOUBLE_EQ(s.mbDone, 2);
  EXPECT_DOUBLE_EQ(s.percent, 50);
  // The image may outgrow the files (directories, the volume's own sectors).
  EXPECT_DOUBLE_EQ(t.kilobytes(8192, 1).percent, 100);
}

TEST(ProgressText, ShowsWhatIsKnownAndLeavesOutTheRest) {
  ProgressSnapshot all{50, 12, 24, 2, 6};
  EXPECT_EQ(progressText(all, 10), "[#####-----]  50%  12.0/24.0 MB  2.0 MB/s  0:06 left");
  ProgressSnapshot percentOnly{100, -1, -1, -1, -1};
  EXPECT_EQ(progressText(percentOnly, 4), "[####] 100%");
  // Without a percent there is no bar, and 3700 seconds are shown as 1:01:40.
  ProgressSnapshot mbOnly{-1, 3.25, -1, -1, 3700};
  EXPECT_EQ(progressText(mbOnly, 4), "3.2 MB  1:01:40 left");
}

}  // namespace
}  // namespace diduvuvir::client

namespace diduvuvir::client {
namespace {

std::string shown(bool terminal, const std::vector<JobEvent>& events) {
  std::ostringstream out;
  {
    // The inner block destroys the sink before the stream is read, so output from its destructor
    // would be part of the result.
    TerminalSink sink(out, terminal, false, false);
    for (const JobEvent& e : events) sink.onEvent(e);
  }
  return out.str();
}

// Only the percent is set; the other figures stay at -1, so the expected bars hold no megabytes,
// rate or time.
JobEvent at(double percent) {
  ProgressSnapshot s;
  s.percent = percent;
  return JobEvent::of(JobEvent::kProgress).setStage("cdrecord started").setProgress(s);
}

TEST(TerminalSink, RedrawsOneLineOnATerminalAndWritesATenthAtATimeElsewhere) {
  // Off a terminal, 4 percent is left out, being in the same tenth as 0, while 12 reaches the next
  // one.
  const std::vector<JobEvent> events{
      JobEvent::of(JobEvent::kStage).setText("cdrecord started"), at(0), at(4), at(12), at(100),
      JobEvent::of(JobEvent::kStage).setText("fixating"),
      // A server's text cannot smuggle a terminal escape through.
      JobEvent::of(JobEvent::kMessage).setText("bad \033]0;title\a name"),
      JobEvent::of(JobEvent::kResult).setText("cdrecord success").setOk(true)};
  const std::string bar0 = "writing " + progressText(at(0).progress);
  const std::string bar4 = "writing " + progressText(at(4).progress);
  const std::string bar12 = "writing " + progressText(at(12).progress);
  const std::string bar100 = "writing " + progressText(at(100).progress);
  // Each bar starts with a carriage return to draw over the last one, and ESC [K clears what a
  // longer line left behind. The line feed comes only when the next stage is shown.
  EXPECT_EQ(shown(true, events),
            "cdrecord started\n\r" + bar0 + "\033[K\r" + bar4 + "\033[K\r" + bar12 + "\033[K\r" +
                bar100 + "\033[K\nfixating\nbad ?]0;title? name\ndone: cdrecord success\n");
  EXPECT_EQ(shown(false, events), "cdrecord started\n" + bar0 + "\n" + bar12 + "\n" + bar100 +
                                      "\nfixating\nbad ?]0;title? name\ndone: cdrecord success\n");
}

TEST(TerminalSink, QuietShowsOnlyAFailure) {
  // The result leaves ok at its default, false, which makes it a failure; the stage and the
  // progress must leave no trace.
  const std::vector<JobEvent> events{
      JobEvent::of(JobEvent::kStage).setText("writer reserved"), at(50),
      JobEvent::of(JobEvent::kResult).setText("reservation timeout")};
  std::ostringstream out;
  TerminalSink sink(out, true, true, false);
  for (const JobEvent& e : events) sink.onEvent(e);
  EXPECT_EQ(out.str(), "failed: reservation timeout\n");
}

}  // namespace
}  // namespace diduvuvir::client
