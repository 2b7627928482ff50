// What the verifier tells its caller, one line at a time on standard output:
//
//   "<mb> MB, <percent> %"   progress: megabytes (MiB) compared so far and the share of
//                            the whole comparison; the server scans it as "%d MB, %d"
//   "error: <text>"          one line per difference found, and the reason when the
//                            comparison could not be made
//   anything else            information (what is compared, the summary)
//
// Every line is flushed at once, because the caller shows them while we work. Control
// characters in a text (a name on a damaged disc may hold a line break) are printed as
// '?', so that every text stays the one line it was meant to be.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace diduvuvir::verify {

class Report {
 public:
  explicit Report(std::FILE* out = stdout);

  // An "error:" line for one difference between the source and the disc.
  void difference(const std::string& text);
  int differences() const { return differences_; }
  // A line of information.
  void note(const std::string& text);

  // The bytes the whole comparison will look at, for the percentage.
  void setTotal(std::uint64_t bytes) { total_ = bytes; }
  // `bytes` compared so far. Prints a progress line when another megabyte is done and
  // the last line is at least a quarter of a second old, so that a fast comparison does
  // not flood the caller.
  void progress(std::uint64_t bytes);
  // The last progress line, whatever the time, unless it would repeat the last one.
  void finish(std::uint64_t bytes);

 private:
  void printProgress(std::uint64_t bytes);
  int percentOf(std::uint64_t bytes) const;

  std::FILE* out_;
  int differences_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t printedMB_ = 0;
  int printedPercent_ = 0;
  bool printedAny_ = false;
  std::chrono::steady_clock::time_point lastLine_{};
};

}  // namespace diduvuvir::verify
