// CdrdaoCopy: the two tool runs that read a disc rather than write an image, on the
// writer a connection holds: the copy of a CD from a reader drive with cdrdao, the data
// going straight from one drive to the other (run_cdrdaoCopy), and the short read test of
// the disc in the writer with readcd before a verification (run_readcd).
//
// The copy turns cdrdao's progress lines into the writer's percent and buffer fill and
// into "HINT Track 01: W of T" lines, sends every tool line as "CDRECORD", and notes in
// the writer's firstTrackData whether the copied disc begins with a data track. How
// cdrdao ended is not examined: the copy counts as done when its output ends, and a disc
// that was not copied shows in what follows (the verification, the client's tool lines).
//
// Threads: a run belongs to the connection thread that holds the writer (and, for the
// copy, the reader); it changes only the held writer's record.
#pragma once

#include <vector>

#include "base/string_class.h"
#include "recording/timing.h"

namespace diduvuvir {

class Config;
class JobChannel;
class WriterState;
struct SessionOptions;

// The inputs of one cdrdao copy command line.
struct CdrdaoRequest {
  String cdrdaoArgs;     // configuration: extra words, split at blanks and tabs
  bool dummy = false;    // "setLaserOff" on, or configuration "laser" off
  int sessionSpeed = 0;  // "setSpeed"; 0 or less uses defaultSpeed
  int defaultSpeed = 0;  // configuration
  String readerDevice;   // device arguments of the reader and the held writer
  String writerDevice;
};

class CdrdaoCopy {
 public:
  // All references must outlive the object. `writerIndex` names the held writer in the
  // configuration (its device argument, key and index), `writer` is its record. `timing`
  // gives readcd's silence limit (readcdSilence).
  CdrdaoCopy(const Config& config, int writerIndex, WriterState& writer, JobChannel& channel,
             const Timing& timing = Timing());

  // cdrdao's arguments, in the one order they are passed: "copy", "-n", "--on-the-fly",
  // the configured words, "--simulate" for a dummy copy, "--speed" and the speed,
  // "-v" "2", "--source-device" and the reader, "--device" and the writer. Throws nothing.
  static std::vector<String> copyArguments(const CdrdaoRequest& request);

  // Copies the disc in reader `readerIndex` to the held writer: sets the writer's start
  // time, activity (writing), fifo (100) and percent (0), then follows cdrdao's lines to
  // the end of its output, without a time-out. `options` gives laserOff and speed. Throws
  // what reading the configuration throws ("cdrdaoArgs does not exist", "invalid item in
  // getActiveInt", ...) and Exception "invalid writer index" for a reader outside the
  // table, all before cdrdao starts, and what starting it throws; when cdrdao fails, the
  // text of its first "ERROR: " line, or "cdrdao failed" when it printed none; and
  // WriteCancelled when the client cancelled (cdrdao is stopped first).
  void run_cdrdaoCopy(int readerIndex, const SessionOptions& options);

  // Reads the first two sectors of the disc in the held writer with readcd, into
  // "/tmp/CD-" + index + "-S0", at the writer's CD reading speed (item key + ".CD"). Does
  // nothing in simulation. Throws Exception "timeout" when readcd stays silent for the
  // time-out, "readcd failed" when it ends with any other code than 0, and the
  // configuration's errors (key + ".CD does not exist", ...) before it starts.
  void run_readcd();

 private:
  const Config& config_;
  const int writerIndex_;
  WriterState& writer_;
  JobChannel& channel_;
  const Timing timing_;
};

}  // namespace diduvuvir
