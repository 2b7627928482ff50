// The bytes of a run of code lines with their data ("701 ..." and its sector, one after
// the other), laid out as pieces for one gathering send.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/byte_transport.h"
#include "recording/job_channel.h"

namespace diduvuvir {

// Kept across runs by its sender: the image stream sends a run per read of the tool's
// pipe, hundreds of sectors each, and building them must cost neither an allocation nor
// a look at the held writer per sector.
class CodeRun {
 public:
  // The pieces of `run`: each line is code, ' ', `prefix`, its text, '\n', cut to
  // `longest` characters after the code's "NNN " (the prefix counted), and followed by
  // its data when it has any. The lines live here and the data stays the caller's, both
  // until the next call.
  std::span<const iovec> build(std::span<const JobChannel::CodeWithData> run,
                               std::string_view prefix, std::size_t longest);
  // What each piece of the last build holds: a line, or the data after it.
  std::span<const PieceKind> kinds() const { return kinds_; }

 private:
  std::string lines_;
  std::vector<std::size_t> ends_;
  std::vector<iovec> pieces_;
  std::vector<PieceKind> kinds_;
};

}  // namespace diduvuvir
