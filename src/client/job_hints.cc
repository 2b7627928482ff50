/*
 * Sorts the text of one HINT line into a kind with up to two figures. Exact stage keywords are
 * tried first, then the numeric forms through sscanf, then two prefixes; whatever is left keeps
 * the default kind, kNote. No state is kept between calls.
 */
#include "client/job_hints.h"

#include <array>
#include <cstdio>
#include <string>

namespace diduvuvir::client {

namespace {

// The stage keywords the jobs send between their steps.
constexpr std::array<std::string_view, 13> kStages = {"writer reserved",
                                                      "CD detected",
                                                      "making image",
                                                      "image ready",
                                                      "cdrecord started",
                                                      "fixating",
                                                      "verifying",
                                                      "blanking TOC",
                                                      "growisofs started",
                                                      "dvd-format started",
                                                      "CD was closed",
                                                      "Medium detected. Reading TOC...",
                                                      "Medium not empty. Reading user ID..."};

}  // namespace

JobHint readJobHint(std::string_view text) {
  JobHint hint;
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string line(text);
  for (std::string_view stage : kStages) {
    if (text == stage) {
      // Only the kind is returned, so the caller must take the stage's name from its own text.
      hint.kind = JobHint::kStage;
      return hint;
    }
  }
  // One ordered table of the numeric forms; the first whose format reads fully wins.
  int n = 0;
  double a = 0;
  double b = 0;
  // Filled by %n, which sscanf does not count in its result. Comparing it with the line's length
  // turns away trailing text: "rank 3 of 4" reads 6 of 11 characters and ends as a note.
  int consumed = 0;
  if (std::sscanf(line.c_str(), "rank %d%n", &n, &consumed) == 1 &&
      static_cast<std::size_t>(consumed) == line.size()) {
    hint.kind = JobHint::kRank;
    hint.value = n;
  } else if (std::sscanf(line.c_str(), "percentDone %lf%n", &a, &consumed) == 1 &&
             static_cast<std::size_t>(consumed) == line.size()) {
    hint.kind = JobHint::kPercent;
    hint.value = a;
  } else if (std::sscanf(line.c_str(), "Track %d: %lf of %lf%n", &n, &a, &b, &consumed) == 3 &&
             static_cast<std::size_t>(consumed) == line.size()) {
    // The track number in n only serves to match the form: "Track 01: 12 of 345" gives value 12
    // and total 345.
    hint.kind = JobHint::kMegabytes;
    hint.value = a;
    hint.total = b;
  } else if (std::sscanf(line.c_str(), "KByte %lf%n", &a, &consumed) == 1 &&
             static_cast<std::size_t>(consumed) == line.size()) {
    hint.kind = JobHint::kKilobytes;
    hint.value = a;
  } else if (text.starts_with("capacity ") || text.starts_with("msinfo ")) {
    hint.kind = JobHint::kDetail;
  }
  return hint;
}

}  // namespace diduvuvir::client
