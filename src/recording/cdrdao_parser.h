// CdrdaoParser: what the lines of a cdrdao copy mean, as state, without any process.
//
// The server relies on two kinds of line only; everything else cdrdao prints is passed
// on to the client and the tool log unread:
//   - the track table it prints for the source disc, whose rows read "N DATA F ..." for a
//     data track: a row for track 1 tells that the copied disc begins with a data track,
//     which is noted in the writer's `firstTrackData` (only such a copy can be verified
//     against a file system);
//   - the progress "Wrote W of T MB (Buffers F% D%).", where F is the fill of cdrdao's own
//     buffer and D that of the drive's; with drives that report no fill of their own it
//     reads "(Buffer F%)", and in some versions and set-ups the figures are missing (the
//     fill then counts as 100).
//
// One parser serves one cdrdao run and belongs to its thread; the WriterState it writes
// is shared, but its fields are atomics.
#pragma once

#include <string_view>

#include "writers/writer_state.h"

namespace diduvuvir {

class CdrdaoParser {
 public:
  // `medium` receives firstTrackData; with null nothing is stored. The record must
  // outlive the parser.
  explicit CdrdaoParser(WriterState* medium) : medium_(medium) {}

  // Interprets one line of output (without its terminator).
  void onLine(std::string_view line);

  // The line last given to onLine was a progress line.
  bool progressLine() const { return progressLine_; }
  // From the last progress line: MB written, MB to write, and the fill of cdrdao's buffer
  // in percent (100 when the line had none, and before any progress line).
  int writtenMB() const { return writtenMB_; }
  int totalMB() const { return totalMB_; }
  int fifo() const { return fifo_; }
  // writtenMB * 100 / totalMB rounded down, 100 when totalMB is 0, kept within 0 to 100
  // whatever the figures say.
  int percent() const;

 private:
  bool progressLine_ = false;
  WriterState* medium_;
  int fifo_ = 100;
  int writtenMB_ = 0;
  int totalMB_ = 0;
};

}  // namespace diduvuvir
