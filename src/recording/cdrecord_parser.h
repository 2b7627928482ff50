// CdrecordParser: what the lines of a cdrecord run mean, as state, without any process.
//
// cdrecord reports everything the server needs in its output: the SCSI commands it sends
// with their sense data (with "-V"), the medium's capacity, the track list, the progress
// of each track, fixation, and a few fatal conditions. onLine interprets one line by the
// first rule of the table in cdrecord_parser.cc that matches it, updates the parser's
// state and the medium facts of the writer, and returns what the caller has to do about
// the line: a hint to send, or the failure that ends the run (and whether cdrecord must
// be stopped first). The parser never sends, logs or signals anything itself, so a test
// feeds it a transcript line by line.
//
// Numbers in the lines are read strictly: a number that does not fit its field makes
// the line not match its rule, instead of wrapping into a wrong capacity or command.
//
// One parser serves one cdrecord run. It belongs to one thread; the WriterState it
// writes is shared, but its fields are atomics (see writer_state.h).
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/string_class.h"
#include "writers/writer_state.h"

namespace diduvuvir {

// What one line of cdrecord's output asks of the caller.
// What a cdrecord run throws when its line asks for a restart without "-multi"
// (CdrecordLine::restartWithoutMulti): CdrecordWrite::writeSession writes once more as the
// disc's last session, and a job that cannot close the disc reports no room instead.
class RestartWithoutMulti : public Exception {
 public:
  static constexpr const char* kMessage = "restartWithoutMulti";
  RestartWithoutMulti() : Exception(kMessage) {}
};

struct CdrecordLine {
  enum Kind {
    kOther = 0,
    kCapacity = 1,  // "Blocks total: ..." was stored in the writer's medium facts
    kProgress = 2,  // a track progress line
  };
  Kind kind = kOther;
  // The line starts with "Fixating..." (fixation has begun) or "Fixating time:" (it is
  // over).
  bool fixatingStarts = false;
  bool fixatingEnds = false;
  // Text for a "HINT" line to the client, empty when the line gives none.
  String hint;
  // The writer's new percent and buffer fill; -1 leaves them as they are. Progress lines
  // and the start and end of fixation set them.
  int percent = -1;
  int fifo = -1;
  // Set when the run must fail with this message; with `stop`, cdrecord has to be ended
  // first (it would otherwise go on to write).
  std::optional<String> failure;
  bool stop = false;
  // The failure is no fault but a request: the disc would have no room for a further
  // session, so the write starts again as the disc's last (RestartWithoutMulti).
  bool restartWithoutMulti = false;
};

class CdrecordParser {
 public:
  // Operation codes of SCSI commands are one byte.
  static constexpr int kCommands = 256;
  // Operation code of TEST UNIT READY, which the medium tests read.
  static constexpr int kTestUnitReady = 0;
  // A sense line's message keeps at most this many characters.
  static constexpr int kMaxMessageLength = 44;
  // Blocks a session's lead-in and lead-out take: the first session on a disc, and each
  // later one. Below the first figure remaining, a multisession write cannot close.
  static constexpr int kFirstSessionOverhead = 11250;
  static constexpr int kNextSessionOverhead = 6750;
  // The fixation estimate before a "Starting to write" line gives a better one.
  static constexpr int kDefaultFixationSeconds = 150;

  // What cdrecord reported about one SCSI command, by operation code.
  struct Command {
    int senseKey = 0;
    int senseCode = 0;
    int senseQualifier = 0;
    // The text of its last sense line; none until a "CDB:" line or a sense line for it.
    std::optional<String> message;
    // Times it finished without sense data.
    int finishedCount = 0;
  };

  // `medium` receives and provides the writer's medium facts; with null they are
  // neither stored nor read (a run whose results nobody keeps), and the rules that
  // depend on them take the initial values. The record must outlive the parser.
  explicit CdrecordParser(WriterState* medium);

  // Interprets one line of output (without its terminator).
  CdrecordLine onLine(std::string_view line);

  // Set by the caller when overburning is wanted: "may not fit" warnings are then
  // ignored.
  void setAllowOverburn(bool allow) { allowOverburn_ = allow; }
  // Blocks the session that is to follow this one needs besides its lead-in: a
  // multisession write that would leave fewer than kFirstSessionOverhead plus these is
  // stopped at its last chance to quit, as one that leaves no room to close the disc.
  void setReservedBlocks(int blocks) { reservedBlocks_ = blocks; }

  // The message of the first command that reported sense data (empty when it gave
  // none); when no command failed, "may not fit" after such a warning, else none.
  std::optional<String> firstErrorMessage() const;

  // MB of the run written so far (finished tracks plus the current one) and MB of all
  // tracks in the track list.
  struct Progress {
    long long doneMB = 0;
    long long totalMB = 0;
  };
  Progress getProgress() const { return {doneMB_ + trackMB_, totalMB_}; }

  // The medium tests on TEST UNIT READY and the tray.
  bool unitReady() const { return commands_[kTestUnitReady].finishedCount > 0; }
  bool becomingReady() const {
    return commands_[kTestUnitReady].senseCode == 4 &&
           commands_[kTestUnitReady].senseQualifier == 1;
  }
  bool mediumAbsent() const { return commands_[kTestUnitReady].senseCode == 0x3A; }
  bool trayClosed() const { return trayOpen_ == 0; }
  bool trayOpenNoMedium() const { return noMedium_ && trayOpen_ == 1; }
  // Buffer fill in percent from the last progress line (100 when it gave none).
  int fifo() const { return fifo_; }
  // Estimated fixation time in seconds.
  int fixationSeconds() const { return fixationSeconds_; }

 private:
  // Reads the per-command records and the unreadable-TOC and session-offset marks,
  // which no reply or log line shows on their own (cdrecord_parser_test_access.h).
  friend struct CdrecordParserTestAccess;

  // The line's effect by rule; each returns whether its rule matched.
  void onStartingToWrite(long long speed, std::string_view line);
  void onProgress(long long written, long long size, std::optional<long long> fifo,
                  CdrecordLine& result);
  String capacityHint() const;

  std::array<Command, kCommands> commands_{};
  int firstErrorCommand_ = -1;
  int currentCommand_ = -1;
  int lastErrorCommand_ = -1;
  int senseKey_ = 0;
  int senseCode_ = 0;
  int senseQualifier_ = 0;
  bool tocUnreadable_ = false;
  bool msinfoUnreadable_ = false;
  bool fixating_ = false;
  bool mayNotFit_ = false;
  bool noMedium_ = false;
  int trayOpen_ = -1;
  WriterState* medium_;
  int fifo_ = 100;
  // Wider than the MB figures of one line, so that sums over many tracks cannot wrap.
  long long doneMB_ = 0;
  long long trackMB_ = 0;
  long long totalMB_ = 0;
  bool allowOverburn_ = false;
  int reservedBlocks_ = 0;
  int fixationSeconds_ = kDefaultFixationSeconds;
};

// Matches `line` against a scan format the way the C library's scanners do, but
// strictly about numbers: literal characters must match, a blank in the format matches
// any run of blanks (also none), "%d" reads an optionally signed decimal number that
// fits an int, "%x" an unsigned hexadecimal number (optionally with "0x") that fits 32
// bits. Each conversion skips blanks before it. Returns the values of the conversions
// that succeeded, in order, up to the first that failed: like the scanners' count, so
// "3 or 4 fields" can be told apart.
std::vector<long long> scanLine(std::string_view line, std::string_view format);

// The fixation estimate in seconds for a write at `speed` (1 when 0 or less): the
// session's lead-in and lead-out (larger for the first session on the disc) at the
// writing speed, with a factor for erasable media, which fixate more slowly.
int fixationEstimate(bool firstSession, bool erasable, int speed);

// cdrecord says nothing while it fixates or blanks, so the runs show an estimated
// progress instead, tick by tick.

// One-second ticks of silence a fixation may take before the run counts as hung.
constexpr int kMaxFixationTicks = 600;
// The percent shown after `ticks` seconds of fixation estimated at `fixationSeconds`
// (240 when that is 0 or less), at most 100.
int fixationPercent(int ticks, int fixationSeconds);

// The estimated seconds of blanking in `mode` ("all", "fast", ...) at `speed` (1 when 0
// or less): a fast blank touches only the lead-in, a full one the whole disc
// (`blocksTotal`, or a whole slow disc's worth when that is not known); with a fifth
// more for safety.
int blankEstimateSeconds(std::string_view mode, int speed, int blocksTotal);
// The percent shown `elapsed` seconds into a blank estimated at `estimate` seconds:
// 99 once the estimate is used up, as only cdrecord's end says it is done.
double blankPercent(double elapsed, int estimate);

}  // namespace diduvuvir
