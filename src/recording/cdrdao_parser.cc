#include "recording/cdrdao_parser.h"

#include <algorithm>
#include <vector>

#include "recording/cdrecord_parser.h"

namespace diduvuvir {

void CdrdaoParser::onLine(std::string_view line) {
  progressLine_ = false;
  // A row of the source's track table; the leadout row and the header do not begin with
  // a number.
  std::vector<long long> track = scanLine(line, "%d DATA %d");
  if (track.size() == 2) {
    if (medium_ != nullptr && track[0] == 1) medium_->firstTrackData = true;
    return;
  }
  // The tool prints its progress in three forms, depending on what the drive reports:
  // "(Buffers F% D%)" with its own buffer's fill and the drive's, "(Buffer F%)" with its
  // own only, or no figure at all. The first figure is the fill of its own buffer.
  std::vector<long long> progress = scanLine(line, "Wrote %d of %d MB (Buffers %d");
  if (progress.size() < 3) progress = scanLine(line, "Wrote %d of %d MB (Buffer %d");
  if (progress.size() < 2) return;
  writtenMB_ = static_cast<int>(progress[0]);
  totalMB_ = static_cast<int>(progress[1]);
  fifo_ = progress.size() > 2 ? static_cast<int>(progress[2]) : 100;
  progressLine_ = true;
}

int CdrdaoParser::percent() const {
  if (totalMB_ == 0) return 100;
  const long long percent = static_cast<long long>(writtenMB_) * 100 / totalMB_;
  return static_cast<int>(std::clamp<long long>(percent, 0, 100));
}

}  // namespace diduvuvir
