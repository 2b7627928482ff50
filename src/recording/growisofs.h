// Growisofs: what the lines of a growisofs run mean, without any process; and
// GrowisofsArgs, its command line.
//
// growisofs runs mkisofs itself and passes its messages on, so one run's output mixes
// growisofs's own lines (the "Executing" line, byte counters "done/total", the closing
// lines, its ":-(" and ":-[" failures) with mkisofs's (percentages, "extents written").
// onLine interprets one line by the first of these rules that matches it:
//
//   1  starts ":-( unable to open64("        fails "unable to open " + the device
//   2  starts ":-(" with "aborting..." later fails with the line
//   3  starts ":-[ SENSE KEY=" or ":-[ LBA="  fails with the line
//   4  "you most likely want to use -Z option"  fails with the line
//   5  "reloading tray"                      growisofs reloaded the tray itself
//   6  "writing lead-out", "closing session"  fixation begins: percent 0, activity
//                                            fixating, the longer time-out, "fixating"
//   7  " -C last,next"                       a further session: the disc's used part is
//                                            known, and the next percentage is the new 0
//   8  "done/total" (bytes)                  percent, and the blocks left after the write
//   9  a number first: "N extents written"   the image's size, "percentDone 100"
//                      "N ..."               "KByte 2N"
//                      "N.M% done ..."       mkisofs's percentage, scaled from the zero
//                                            point rule 7 set
//
// and updates the writer's figures (percent, activity, blocksCurrent, blocksRemaining,
// imageKB) as it goes. It returns what the caller has to do: hints to send, a log line,
// the failure that ends the run, the tray reload. The parser never sends, logs or
// signals anything itself, so a test feeds it a transcript line by line.
//
// One parser serves one growisofs run and belongs to its thread; the WriterState it
// writes is shared, but its fields are atomics.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/string_class.h"

namespace diduvuvir {

class WriterState;

// What one line of growisofs's output asks of the caller.
struct GrowisofsLine {
  // Texts of "HINT" lines to send, in order.
  std::vector<String> hints;
  // A line for the server log at `logLevel`; empty when there is none.
  String log;
  int logLevel = 0;
  // Set when the run must fail with this message.
  std::optional<String> failure;
  // growisofs reloaded the tray: the disc need not be reloaded before it is verified.
  bool trayReloaded = false;
};

// A growisofs byte counter: "  1048576/4194304 ( 25.0%) @4.0x, remaining ...".
struct GrowisofsBytes {
  long long done = 0;
  long long total = 0;
  // done / 1024 * 100 / (total / 1024) in whole numbers.
  int percent = 0;

  // The counter at the start of `line`; none unless both numbers are there, fit, and
  // the total is above 0.
  static std::optional<GrowisofsBytes> parse(std::string_view line);
  // "percentDone 25.000000".
  String hintText() const;
};

class Growisofs {
 public:
  // Sectors of a single-layer DVD: every DVD run starts from this capacity.
  static constexpr int kDvdBlocks = 2295104;
  // Longest silence of growisofs, and once fixation began (closing a DVD session can
  // take minutes without a word).
  static constexpr int kTimeoutSeconds = 120;
  static constexpr int kFixationTimeoutSeconds = 300;

  // What the exit code of a run means.
  enum class Result {
    kSuccess,   // 0
    kFailed,    // 1: "growisofs failed"
    kAccepted,  // anything else: logged, and the write counts as done
  };

  // `writer` receives the figures and must outlive the parser; `rawDevice` names the
  // drive in the "unable to open" failure. The time-outs are the defaults above unless
  // given (tests shorten them).
  Growisofs(WriterState& writer, const String& rawDevice, int timeoutSeconds = kTimeoutSeconds,
            int fixationTimeoutSeconds = kFixationTimeoutSeconds);

  // Interprets one line of output (without its terminator).
  GrowisofsLine onLine(std::string_view line);

  // The time-out for the next read: the longer one once fixation has begun.
  int timeoutSeconds() const { return fixating_ ? fixationTimeout_ : timeout_; }
  bool fixating() const { return fixating_; }
  // After a read timed out (and growisofs was stopped): true when the output counts as
  // ended (growisofs was only fixating), false when the run fails with "growisofs
  // timeout".
  bool timeoutEndsOutput() const { return fixating_; }

  // The zero point of mkisofs's percentages: 0 at first, -1 right after a " -C" line,
  // then the first percentage after it.
  double zeroPoint() const { return zeroPoint_; }

  // "capacity T C R": the writer's blocksTotal, blocksCurrent and blocksRemaining in
  // kilobytes; and its log line "blocks0 = T, blocks1 = C, blocks2 = R" in sectors.
  String capacityHint() const;
  String capacityLog() const;

  static Result result(int code);

 private:
  void onPercent(double percent, GrowisofsLine& result);

  WriterState& writer_;
  const String rawDevice_;
  const int timeout_;
  const int fixationTimeout_;
  bool fixating_ = false;
  double zeroPoint_ = 0;
};

// The inputs of one growisofs command line.
struct GrowisofsRequest {
  String firstTrack;  // the session's first track: a directory of files, or an image
  bool firstTrackIsDirectory = false;
  bool blankTOC = false;  // session options "setBlankTOC", "setFormat"
  bool format = false;
  int writerBlank = -1;   // the writer's blank: -1 unknown, 0 no, 1 yes
  String rawDevice;       // the writer's device file
  bool dryRun = false;    // "setLaserOff", or the configuration's laser off
  bool overburn = false;  // configuration overburnSupport
  int speed = 0;          // session speed; 0: the drive's choice
  bool dvdVideo = false;  // session option "setDVDVideo"
};

// The integer part of `percent`, cut to the range of an int (0 for a NaN): the writer's
// percent of a percentage a tool printed.
int wholePercent(double percent);

class GrowisofsArgs {
 public:
  // The arguments (without the program) of a write, in the tool's order: "-M" for a
  // further session of files on a used disc, else "-Z"; the device (joined to an
  // image's path by "="); "-use-the-force-luke=notray" (",tty" with setBlankTOC or
  // setFormat); "-dry-run", "-overburn", "-speed=N" as asked; "-dvd-video" only for a
  // directory that holds a VIDEO_TS (or video_ts) directory. For a directory the mkisofs
  // arguments follow (Mkisofs::startMkisofs adds them). Looks at the disk for VIDEO_TS
  // only.
  static std::vector<String> write(const GrowisofsRequest& request);

  // The arguments of blanking a rewritable DVD in `mode`: zeros over the whole disc for
  // "all", otherwise an empty session made from `emptyDirectory` (unused for "all");
  // with "-use-the-force-luke", and "-dry-run" and "-speed=N" as the request asks.
  static std::vector<String> blank(const GrowisofsRequest& request, const String& mode,
                                   const String& emptyDirectory);

  // True when `directory` (trailing '/' ignored) holds a directory VIDEO_TS or video_ts.
  static bool hasVideoDirectory(const String& directory);
};

}  // namespace diduvuvir
