// Growisofs: what the lines of a growisofs run mean, without any process; and
// GrowisofsArgs, its command line.
//
// growisofs runs mkisofs itself and passes its messages on, so one run's output mixes
// growisofs's own lines (the "Executing" line, byte counters "done/total", the closing
// lines, its ":-(" and ":-[" complaints) with mkisofs's (percentages, "extents written").
// onLine interprets one line by the first of these rules that matches it:
//
//   1  starts ":-( unable to open64("        complaint "unable to open " + the device
//   2  starts ":-(", ":-[" or "FATAL:"       a complaint: the line
//   3  "you most likely want to use -Z option"  a complaint: the line
//   4  "reloading tray"                      growisofs reloaded the tray itself
//   5  "writing lead-out", "closing track",  fixation begins: percent 0, activity
//      "closing session", "closing disc"     fixating, the longer time-out, "fixating"
//   6  " -C last,next"                       a further session: the disc's used part is
//                                            known, and the next percentage is the new 0
//   7  "done/total" (bytes)                  percent, and the blocks left after the write
//   8  a number first: "N extents written"   the image's size, "percentDone 100"
//                      "N ..."               "KByte 2N"
//                      "N.M% done ..."       mkisofs's percentage, scaled from the zero
//                                            point rule 6 set
//
// and updates the writer's figures (percent, activity, blocksCurrent, blocksRemaining,
// imageKB) as it goes. A complaint alone ends nothing: growisofs also complains about
// things it works around (":-( can't control writing velocity, -speed option is
// ignored") and exits on its own after the ones it cannot, so whether the run failed is
// its exit code's to say; the first complaint is then the failure's message (failure()).
// onLine returns what the caller has to do: hints to send, a log line, the tray reload.
// The parser never sends, logs or signals anything itself, so a test feeds it a
// transcript line by line.
//
// One parser serves one growisofs run and belongs to its thread; the WriterState it
// writes is shared, but its fields are atomics.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/string_class.h"
#include "recording/timing.h"

namespace diduvuvir {

class WriterState;

// What one line of growisofs's output asks of the caller.
struct GrowisofsLine {
  // Texts of "HINT" lines to send, in order.
  std::vector<String> hints;
  // A line for the server log at `logLevel`; empty when there is none.
  String log;
  int logLevel = 0;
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

// The failure of a growisofs run that could not open the drive (rule 1): the drive is
// busy for a moment after the tool before, or reloading, and a write tries again. Its
// message is the complaint, "unable to open " + the device.
class DriveNotOpened : public Exception {
 public:
  explicit DriveNotOpened(const String& message) : Exception(message) {}
};

class Growisofs {
 public:
  // Sectors of a single-layer DVD: every DVD run starts from this capacity.
  static constexpr int kDvdBlocks = 2295104;
  // Longest silence of growisofs, and once fixation began (closing a DVD session can
  // take minutes without a word).
  static constexpr int kTimeoutSeconds = static_cast<int>(Timing{}.growisofsSilence.count());
  static constexpr int kFixationTimeoutSeconds =
      static_cast<int>(Timing{}.growisofsFixationSilence.count());

  // `writer` receives the figures and must outlive the parser; `rawDevice` names the
  // drive in the "unable to open" failure. The time-outs are the defaults above unless
  // given (tests shorten them).
  Growisofs(WriterState& writer, const String& rawDevice, int timeoutSeconds = kTimeoutSeconds,
            int fixationTimeoutSeconds = kFixationTimeoutSeconds);

  // Interprets one line of output (without its terminator).
  GrowisofsLine onLine(std::string_view line);

  // The time-out for the next read: the longer one once fixation has begun.
  int timeoutSeconds() const { return fixating_ ? fixationTimeout_ : timeout_; }
  // After a read timed out (and growisofs was stopped): true when the output counts as
  // ended (growisofs was only fixating), false when the run fails with "growisofs
  // timeout".
  bool timeoutEndsOutput() const { return fixating_; }

  // "capacity T C R": the writer's blocksTotal, blocksCurrent and blocksRemaining in
  // kilobytes; and its log line "blocks0 = T, blocks1 = C, blocks2 = R" in sectors.
  String capacityHint() const;
  String capacityLog() const;

  // True when the first complaint seen is rule 1's: the drive could not be opened, and the
  // run may be tried again.
  bool driveNotOpened() const { return driveNotOpened_; }

  // What ends the run after growisofs exited with `exitCode`: nothing for 0, else the
  // first complaint, or "growisofs failed" when there was none. A tool this side stopped
  // because it stayed silent while it fixated (`stoppedWhileFixating`) has written
  // everything, and its signal is no failure.
  std::optional<String> failure(int exitCode, bool stoppedWhileFixating = false) const;

  // Rules 1 to 3 on their own: the complaint `line` makes, naming `rawDevice` in "unable
  // to open"; none for any other line. And the message of a failed run that made
  // `complaint` first.
  static std::optional<String> complaintOf(std::string_view line, const String& rawDevice);
  // Rule 1: growisofs could not open the drive.
  static bool isOpenFailure(std::string_view line);
  static String failureMessage(const std::optional<String>& complaint);

 private:
  void onPercent(double percent, GrowisofsLine& result);

  WriterState& writer_;
  const String rawDevice_;
  const int timeout_;
  const int fixationTimeout_;
  bool fixating_ = false;
  double zeroPoint_ = 0;
  std::optional<String> complaint_;
  bool driveNotOpened_ = false;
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
