#include "recording/mkisofs_progress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace diduvuvir {
namespace {

constexpr const char* kTotalExtents = "Total extents scheduled to be written = ";
constexpr const char* kExtentsWritten = " extents written";

// strtod that reports whether it read a number at all.
std::optional<double> leadingDouble(const char* line) {
  char* end = nullptr;
  double value = std::strtod(line, &end);
  if (end == line) return std::nullopt;
  return value;
}

}  // namespace

String MkisofsProgress::kbyteHintText() const {
  return String("KByte ") + (kbyteHint ? *kbyteHint : 0LL);
}

String MkisofsProgress::percentHintText() const {
  char text[64];
  std::snprintf(text, sizeof text, "%s %f", "percentDone", percentDone ? *percentDone : 0.0);
  return text;
}

MkisofsProgress MkisofsProgress::parse(const char* line) {
  MkisofsProgress progress;
  if (line == nullptr) return progress;

  if (const char* total = std::strstr(line, kTotalExtents)) {
    char* end = nullptr;
    const char* digits = total + std::strlen(kTotalExtents);
    long long n = std::strtoll(digits, &end, 10);
    if (end != digits) progress.totalExtents = n;
  }

  const char* start = line;
  while (*start == ' ' || *start == '\t') ++start;
  // Only plain decimal digits make the number: a sign or "0x" is no progress line.
  if (*start < '0' || *start > '9') return progress;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(start, &end, 10);
  if (errno == ERANGE) return progress;

  if (std::strncmp(end, kExtentsWritten, std::strlen(kExtentsWritten)) == 0) {
    progress.imageSizeKB = 2 * n;
  }
  if (*end == ' ') {
    progress.kbyteHint = 2 * n;
  } else if (*end == '.') {
    progress.percentDone = leadingDouble(line);
  }
  return progress;
}

MkisofsProgress MkisofsProgress::parseErrorPipe(const char* line) {
  // Only a number with a fraction is a percentage: the closing "N extents written" line
  // comes on this pipe too, and its N is no percentage.
  MkisofsProgress progress;
  progress.percentDone = parse(line).percentDone;
  return progress;
}

}  // namespace diduvuvir
