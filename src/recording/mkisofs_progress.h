// MkisofsProgress: what one line of the image tool's output says about its progress.
//
// The image job (run_mkisofs) reads the tool's lines and, for each, forwards it to the
// client, then applies what parse found: the total size a "-print-size" run announces,
// the final size, a kilobyte count and a percentage, which become the held writer's
// figures and HINT lines. The streaming job ("createImage") reads the messages from a
// pipe of their own and only looks for percentages (parseErrorPipe). Pure functions:
// tested on captured output without any process.
#pragma once

#include <optional>

#include "base/string_class.h"

namespace diduvuvir {

struct MkisofsProgress {
  // "Total extents scheduled to be written = N": the image's size in 2048-byte sectors.
  std::optional<long long> totalExtents;
  // "N extents written ...": the finished image's size, 2N kilobytes.
  std::optional<long long> imageSizeKB;
  // A line beginning with a number and a space: the hint "KByte 2N".
  std::optional<long long> kbyteHint;
  // A line beginning with a number and a dot, such as "  12.34% done, ...".
  std::optional<double> percentDone;

  // The text of the HINT line for kbyteHint / percentDone: "KByte 2000",
  // "percentDone 12.340000".
  String kbyteHintText() const;
  String percentHintText() const;
  // The writer's percent done for percentDone: its integer part.
  int percentInteger() const { return percentDone ? static_cast<int>(*percentDone) : 0; }

  // The rules for one line of the tool's combined output. A line without any of the
  // forms above yields nothing.
  static MkisofsProgress parse(const char* line);
  // The rule for a line from the separate error pipe while the image streams: only the
  // percentage, found as parse finds it; yields only percentDone.
  static MkisofsProgress parseErrorPipe(const char* line);
};

}  // namespace diduvuvir
