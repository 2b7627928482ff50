/*
 * Turns a figure of any form into a snapshot: each public method fills in the amounts it can work
 * out, and finish adds the rate and the time left, measured from the stage's first figure. Call
 * startStage between stages, or the new one is measured from the old one's start.
 */
#include "client/progress.h"

#include <algorithm>
#include <cmath>

namespace diduvuvir::client {

namespace {
constexpr double kMB = 1024.0 * 1024.0;
}

// The first amounts need no reset, as finish overwrites both while firstAt_ is negative. Times
// passed in must therefore not be negative.
void ProgressTracker::startStage(double) { firstAt_ = -1; }

ProgressSnapshot ProgressTracker::percent(double percent, double now) {
  ProgressSnapshot s;
  s.percent = std::clamp(percent, 0.0, 100.0);
  if (expectedMB_ > 0) {
    s.mbTotal = expectedMB_;
    s.mbDone = expectedMB_ * s.percent / 100.0;
  }
  return finish(s, now);
}

ProgressSnapshot ProgressTracker::megabytes(double done, double total, double now) {
  ProgressSnapshot s;
  s.mbDone = std::max(0.0, done);
  if (total > 0) {
    s.mbTotal = total;
    s.percent = std::clamp(done * 100.0 / total, 0.0, 100.0);
  }
  return finish(s, now);
}

ProgressSnapshot ProgressTracker::kilobytes(double kilobytes, double now) {
  const double mb = std::max(0.0, kilobytes) / 1024.0;
  // An image larger than expected is held to the expected amount, so it shows 100 percent and no
  // more.
  if (expectedMB_ > 0) return megabytes(std::min(mb, expectedMB_), expectedMB_, now);
  ProgressSnapshot s;
  s.mbDone = mb;
  return finish(s, now);
}

ProgressSnapshot ProgressTracker::bytes(double done, double total, double now) {
  return megabytes(done / kMB, total > 0 ? total / kMB : -1, now);
}

ProgressSnapshot ProgressTracker::finish(ProgressSnapshot s, double now) {
  if (firstAt_ < 0) {
    firstAt_ = now;
    firstMB_ = std::max(0.0, s.mbDone);
    firstPercent_ = std::max(0.0, s.percent);
    return s;
  }
  // A rate over less than a second says more about the clock than about the work.
  const double elapsed = now - firstAt_;
  if (elapsed < kMinimumSeconds) return s;
  if (s.mbDone >= 0) {
    s.mbPerSecond = std::max(0.0, s.mbDone - firstMB_) / elapsed;
    if (s.mbTotal > 0 && s.mbPerSecond > 0) {
      s.secondsLeft = std::lround(std::max(0.0, s.mbTotal - s.mbDone) / s.mbPerSecond);
    }
  }
  // Where megabytes gave no time left, the percent does: from 10 to 40 in 30 s is 1 a second, so
  // 60 s are left.
  if (s.secondsLeft < 0 && s.percent > firstPercent_) {
    const double perSecond = (s.percent - firstPercent_) / elapsed;
    s.secondsLeft = std::lround((100.0 - s.percent) / perSecond);
  }
  return s;
}

}  // namespace diduvuvir::client
