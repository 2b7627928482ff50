// Progress of one stage of a job, from the figures the server sends: percent, megabytes
// of a total, or kilobytes made so far; plus the rate and the time left, measured from
// the stage's first figure. Time is passed in (seconds on any steady clock), so the
// arithmetic is a pure function of its inputs.
#pragma once

#include <string>

#include "client/job_events.h"

namespace diduvuvir::client {

class ProgressTracker {
 public:
  // The rate and the time left are given once figures span at least this long.
  static constexpr double kMinimumSeconds = 1.0;

  // `expectedMB`: what the client knows the stage's whole amount to be (the megabytes
  // it uploaded), used where the server gives only a percent; -1 when unknown.
  explicit ProgressTracker(double expectedMB = -1) : expectedMB_(expectedMB) {}

  void setExpectedMB(double mb) { expectedMB_ = mb; }
  // A new stage: the rate and the time left start again from its first figure.
  void startStage(double now);

  ProgressSnapshot percent(double percent, double now);
  ProgressSnapshot megabytes(double done, double total, double now);
  ProgressSnapshot kilobytes(double kilobytes, double now);
  ProgressSnapshot bytes(double done, double total, double now);

 private:
  ProgressSnapshot finish(ProgressSnapshot s, double now);

  double expectedMB_;
  // Time and amount of the stage's first figure; -1 before it.
  double firstAt_ = -1;
  double firstMB_ = 0;
  double firstPercent_ = 0;
};

}  // namespace diduvuvir::client
