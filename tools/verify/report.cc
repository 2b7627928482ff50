#include "report.h"

#include <string>

namespace diduvuvir::verify {

namespace {

constexpr std::uint64_t kMB = 1024 * 1024;
constexpr std::chrono::milliseconds kProgressEvery{250};

// A text as one line: names read from a disc or a source may hold any byte, and a line
// break or carriage return inside one would make the rest of it a line of its own,
// which the caller could take for progress or another difference.
std::string oneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return line;
}

}  // namespace

Report::Report(std::FILE* out) : out_(out) {}

void Report::difference(const std::string& text) {
  ++differences_;
  std::fprintf(out_, "error: %s\n", oneLine(text).c_str());
  std::fflush(out_);
}

void Report::note(const std::string& text) {
  std::fprintf(out_, "%s\n", oneLine(text).c_str());
  std::fflush(out_);
}

void Report::progress(std::uint64_t bytes) {
  // Whole megabytes count: after a line at 5 MB, 5.9 MB prints nothing. The first call prints even
  // at 0.
  if (bytes / kMB <= printedMB_ && printedAny_) return;
  auto now = std::chrono::steady_clock::now();
  if (printedAny_ && now - lastLine_ < kProgressEvery) return;
  lastLine_ = now;
  printProgress(bytes);
}

void Report::finish(std::uint64_t bytes) {
  // The percentage counts too: the last bytes may lift 99 % to 100 % within one megabyte.
  if (printedAny_ && bytes / kMB == printedMB_ && percentOf(bytes) == printedPercent_) return;
  printProgress(bytes);
}

int Report::percentOf(std::uint64_t bytes) const {
  // A total of zero counts as done, which also avoids dividing by it.
  return total_ == 0 ? 100 : static_cast<int>(bytes * 100 / total_);
}

void Report::printProgress(std::uint64_t bytes) {
  printedAny_ = true;
  printedMB_ = bytes / kMB;
  printedPercent_ = percentOf(bytes);
  std::fprintf(out_, "%llu MB, %d %%\n", static_cast<unsigned long long>(printedMB_),
               printedPercent_);
  std::fflush(out_);
}

}  // namespace diduvuvir::verify
