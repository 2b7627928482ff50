// The line rules of a cdrecord run as a table, and the scanner they match with.
#include "recording/cdrecord_parser.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace diduvuvir {

namespace {

// The same six characters isspace accepts in the C locale, but independent of the current locale
// and well defined for negative char values.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool contains(std::string_view line, std::string_view part) {
  return line.find(part) != std::string_view::npos;
}

// Returns -1 for anything that is no hex digit. Decimal reading uses it too and turns away the
// letters by comparing the value with the base.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one conversion at line[pos]; none when there is no number there or it does not
// fit its field.
std::optional<long long> readNumber(std::string_view line, std::size_t& pos, bool hex) {
  // Works on a copy of the position, so `pos` moves only when a whole number was read.
  std::size_t at = pos;
  bool negative = false;
  // Only decimal numbers may carry a sign; "-1" read as hex has no digits and fails.
  if (!hex && at < line.size() && (line[at] == '-' || line[at] == '+')) {
    negative = line[at] == '-';
    ++at;
  }
  const int base = hex ? 16 : 10;
  // "0x" counts as a prefix only when a digit follows: "0xg" reads as the number 0.
  if (hex && at + 2 < line.size() && line[at] == '0' && (line[at + 1] | 0x20) == 'x' &&
      hexDigit(line[at + 2]) >= 0) {
    at += 2;
  }
  // The negative range reaches one further than the positive: -2147483648 is read, 2147483648 is
  // refused.
  const long long limit =
      hex ? 0xFFFFFFFFLL
          : (negative ? -static_cast<long long>(INT_MIN) : static_cast<long long>(INT_MAX));
  long long value = 0;
  std::size_t digits = 0;
  while (at < line.size()) {
    const int digit = hexDigit(line[at]);
    if (digit < 0 || digit >= base) break;
    value = value * base + digit;
    // Checked after every digit, so `value` is at most 0xFFFFFFFF before the next multiplication
    // and the long long cannot overflow however long the digit run is.
    if (value > limit) return std::nullopt;
    ++at;
    ++digits;
  }
  // A lone sign, or a letter where a number is due, ends up here.
  if (digits == 0) return std::nullopt;
  pos = at;
  return negative ? -value : value;
}

// Writes the medium facts only when the parser has a record to write to.
void store(WriterState* medium, std::atomic<int> WriterState::*field, int value) {
  if (medium != nullptr) (medium->*field) = value;
}

// The reading side of store(): without a record it gives `initial`, so the estimates and hints
// still work in a run that keeps no medium facts.
int fact(const WriterState* medium, const std::atomic<int> WriterState::*field, int initial) {
  return medium != nullptr ? (medium->*field).load() : initial;
}

}  // namespace

// Walks the format and the line together and stops at the first mismatch, keeping the values read
// so far. With the progress format, "Track 01: 5 of 10 MB written." stops at "(" and yields 1, 5
// and 10; with "(fifo 98" after "written" it yields a fourth value, 98.
std::vector<long long> scanLine(std::string_view line, std::string_view format) {
  std::vector<long long> values;
  std::size_t pos = 0;
  for (std::size_t f = 0; f < format.size(); ++f) {
    const char c = format[f];
    if (isBlank(c)) {
      while (pos < line.size() && isBlank(line[pos])) ++pos;
    } else if (c == '%' && f + 1 < format.size() &&
               (format[f + 1] == 'd' || format[f + 1] == 'x')) {
      // Steps onto the conversion letter; the loop's own increment then passes it.
      ++f;
      while (pos < line.size() && isBlank(line[pos])) ++pos;
      std::optional<long long> value = readNumber(line, pos, format[f] == 'x');
      // A number out of range ends the scan like a missing one, so the rule sees too few fields
      // and does not match.
      if (!value) break;
      values.push_back(*value);
    } else if (pos < line.size() && line[pos] == c) {
      ++pos;
    } else {
      break;
    }
  }
  return values;
}

// At 75 blocks a second per speed step, a first session at speed 4 gives 11250 / 75 / 4 = 37
// seconds. That becomes 37 * 35 * 4 / 100 = 51 for a write-once disc and 37 * 55 * 4 / 100 = 81
// for an erasable one.
int fixationEstimate(bool firstSession, bool erasable, int speed) {
  if (speed <= 0) speed = 1;
  const int overhead =
      firstSession ? CdrecordParser::kFirstSessionOverhead : CdrecordParser::kNextSessionOverhead;
  // Whole-number division: a first session above speed 150 comes out as 0, for which
  // fixationPercent() falls back to 240 seconds.
  const int base = overhead / 75 / speed;
  return erasable ? base * 55 * 4 / 100 : base * 35 * 4 / 100;
}

// 75 ticks of an estimated 150 seconds give 50. The product is formed in long long so that a large
// tick count cannot overflow, and a fixation that outlasts its estimate stays at 100.
int fixationPercent(int ticks, int fixationSeconds) {
  const long long seconds = fixationSeconds > 0 ? fixationSeconds : 240;
  return static_cast<int>(std::min(100LL, static_cast<long long>(ticks) * 100 / seconds));
}

// A full blank of 360000 blocks at speed 4 gives 360000 / 75 / 4 + 9 = 1209 seconds, and 1209 * 12
// / 10 = 1450 with the fifth added.
int blankEstimateSeconds(std::string_view mode, int speed, int blocksTotal) {
  if (speed <= 0) speed = 1;
  // Stays in force only for a mode without "fast" when the block count is unknown. It is not
  // divided by the speed, so the result is then 5760 at any speed.
  long long seconds = 4800;
  if (contains(mode, "fast")) {
    seconds = 240 / speed + 9;
  } else if (blocksTotal > 0) {
    seconds = blocksTotal / 75 / speed + 9;
  }
  return static_cast<int>(seconds * 12 / 10);
}

// An estimate of 0 or less counts as used up and shows 99, which also avoids a division by zero.
double blankPercent(double elapsed, int estimate) {
  const double percent = estimate > 0 ? elapsed * 100.0 / estimate : 100.0;
  return percent >= 100.0 ? 99.0 : percent;
}

CdrecordParser::CdrecordParser(WriterState* medium) : medium_(medium) {}

// Tries the rules from the top and applies the first that matches; a line that matches none
// returns the defaults, which ask nothing of the caller. State builds up across lines: "CDB:"
// opens a command's record, the sense lines fill it, and "cmd finished" counts it if it stayed
// free of sense data. Capacity, erasable and speed lines feed the later estimates, so lines must
// arrive in the order cdrecord printed them.
CdrecordLine CdrecordParser::onLine(std::string_view line) {
  using P = CdrecordParser;
  using Values = std::vector<long long>;
  enum class Match { kStartsWith, kContains, kScan };
  // One rule: how the line must look, and what it then does. For kScan rules the line
  // matches when the format yields between minFields and maxFields values.
  struct Rule {
    Match how;
    const char* pattern;
    void (*apply)(P& p, const Values& v, std::string_view line, CdrecordLine& out);
    // Used by kScan rules only; the other kinds leave both at 0 and pass an empty value list to
    // `apply`.
    std::size_t minFields = 0;
    std::size_t maxFields = 0;
  };
  // The first matching rule decides; the order matters where patterns overlap (the
  // track list lines before the progress lines, the sense code before the sense key).
  static const Rule kRules[] = {
      {Match::kScan, "Blocks total: %d Blocks current: %d Blocks remaining: %d",
       [](P& p, const Values& v, std::string_view, CdrecordLine& out) {
         store(p.medium_, &WriterState::blocksTotal, static_cast<int>(v[0]));
         store(p.medium_, &WriterState::blocksCurrent, static_cast<int>(v[1]));
         store(p.medium_, &WriterState::blocksRemaining, static_cast<int>(v[2]));
         out.kind = CdrecordLine::kCapacity;
         // Comes after the three stores because capacityHint() reads the figures back from the
         // record. Without a record it reports "capacity 0 0 0".
         out.hint = p.capacityHint();
       },
       3, 3},
      {Match::kContains, "Cannot read first writable address",
       [](P&, const Values&, std::string_view, CdrecordLine& out) {
         out.failure = String("can't read first writable address");
       }},
      {Match::kContains, "Cannot read session offset",
       [](P& p, const Values&, std::string_view, CdrecordLine&) { p.msinfoUnreadable_ = true; }},
      {Match::kContains, "Cannot read TOC header",
       [](P& p, const Values&, std::string_view, CdrecordLine&) { p.tocUnreadable_ = true; }},
      {Match::kContains, "Cannot read TOC/PMA",
       [](P& p, const Values&, std::string_view, CdrecordLine&) { p.tocUnreadable_ = true; }},
      {Match::kScan, "CDB: %x",
       [](P& p, const Values& v, std::string_view, CdrecordLine&) {
         // The scan accepts hex values of up to 32 bits, so the range is checked before the value
         // becomes an array index.
         if (v[0] < kCommands) {
           p.currentCommand_ = static_cast<int>(v[0]);
           Command& command = p.commands_[static_cast<std::size_t>(v[0])];
           // Clears what an earlier use of the same command left behind, so that "cmd finished"
           // judges this use alone. finishedCount is kept, as it counts over the whole run.
           command.senseKey = command.senseCode = command.senseQualifier = 0;
           command.message = String();
         } else {
           // With no current command, the sense and finish lines that follow are not booked to the
           // command before it.
           p.currentCommand_ = -1;
         }
       },
       1, 1},
      {Match::kStartsWith, "cmd finished",
       [](P& p, const Values&, std::string_view, CdrecordLine&) {
         if (p.currentCommand_ < 0) return;
         Command& command = p.commands_[static_cast<std::size_t>(p.currentCommand_)];
         // Sense data reported since the "CDB:" line leaves one of these non-zero, and such a
         // finish is not counted. unitReady() relies on this.
         if (command.senseKey == 0 && command.senseCode == 0 && command.senseQualifier == 0) {
           ++command.finishedCount;
         }
       }},
      {Match::kScan, "Current Secsize: %d",
       [](P& p, const Values& v, std::string_view, CdrecordLine&) {
         store(p.medium_, &WriterState::sectorSize, static_cast<int>(v[0]));
       },
       1, 1},
      {Match::kStartsWith, "Fixating...",
       [](P& p, const Values&, std::string_view, CdrecordLine& out) {
         p.fixating_ = true;
         out.fixatingStarts = true;
         out.hint = String("fixating");
         // The percent starts again from 0, as fixation is shown with a progress of its own after
         // the tracks.
         out.percent = 0;
         out.fifo = 100;
       }},
      {Match::kContains, "Is erasable",
       [](P& p, const Values&, std::string_view, CdrecordLine&) {
         store(p.medium_, &WriterState::erasable, 1);
       }},
      {Match::kContains, "Is not erasable",
       [](P& p, const Values&, std::string_view, CdrecordLine&) {
         // "Is not erasable" does not contain "Is erasable", so the order of these two rules does
         // not matter.
         store(p.medium_, &WriterState::erasable, 0);
       }},
      {Match::kContains, "Last chance to quit",
       [](P& p, const Values&, std::string_view, CdrecordLine& out) {
         // The last moment before cdrecord writes: a disc that cannot take the data, or
         // a multisession write that would leave no room to close the disc, is stopped
         // here rather than spoilt.
         if (p.mayNotFit_) {
           // The warning that set mayNotFit_ came on an earlier line; it takes effect only at this
           // point.
           out.failure = String("may not fit");
           out.stop = true;
         } else if (p.medium_ != nullptr && p.medium_->singleSession == 0 &&
                    p.medium_->blocksRemaining < kFirstSessionOverhead + p.reservedBlocks_) {
           // singleSession is 0 once the start line said "multi session". With no reserved blocks,
           // 11249 remaining blocks end up here, while 11250 let the write go on.
           out.failure = String(RestartWithoutMulti::kMessage);
           out.restartWithoutMulti = true;
           out.stop = true;
         }
       }},
      {Match::kScan, "Manuf. index: %d",
       [](P& p, const Values& v, std::string_view, CdrecordLine&) {
         store(p.medium_, &WriterState::manufacturerIndex, static_cast<int>(v[0]));
       },
       1, 1},
      {Match::kContains, "may not fit on current disk",
       [](P& p, const Values&, std::string_view, CdrecordLine&) {
         // setAllowOverburn() must be called before this line is fed; calling it later does not
         // clear the mark.
         if (!p.allowOverburn_) p.mayNotFit_ = true;
       }},
      {Match::kScan, "Mode Sense Data %x %x %x",
       [](P& p, const Values& v, std::string_view, CdrecordLine&) {
         // Only the first line with a non-zero third byte decides, by its lowest bit: 1 means
         // open, 2 means closed. A zero byte leaves the state unknown (-1) for a later line, and a
         // state already set is kept.
         if (p.trayOpen_ == -1 && v[2] >= 1) p.trayOpen_ = static_cast<int>(v[2] & 1);
       },
       3, 3},
      {Match::kContains, "Re-load disk and hit <CR>",
       [](P&, const Values&, std::string_view, CdrecordLine& out) {
         out.failure = String("Hardware error. Try again!");
       }},
      {Match::kScan, "Sense Code: %x Qual %x",
       [](P& p, const Values& v, std::string_view line, CdrecordLine&) {
         p.senseCode_ = static_cast<int>(v[0]);
         p.senseQualifier_ = static_cast<int>(v[1]);
         if (p.currentCommand_ < 0) return;
         // Set once and then kept, since firstErrorMessage() reports the command that failed
         // first; the last error moves on with each sense line.
         if (p.firstErrorCommand_ < 0) p.firstErrorCommand_ = p.currentCommand_;
         p.lastErrorCommand_ = p.currentCommand_;
         Command& command = p.commands_[static_cast<std::size_t>(p.currentCommand_)];
         // The key comes from the "Sense Key:" line, which must therefore be read before this one.
         command.senseKey = p.senseKey_;
         command.senseCode = p.senseCode_;
         command.senseQualifier = p.senseQualifier_;
         // The words in parentheses name the condition, e.g. "medium not present".
         std::string_view message;
         if (std::size_t open = line.find('('); open != std::string_view::npos) {
           message = line.substr(open + 1);
           // Without a closing parenthesis find() returns npos, and the minimum then keeps the
           // rest of the line.
           message = message.substr(0, std::min(message.find(')'), message.size()));
           message = message.substr(0, std::min<std::size_t>(message.size(), kMaxMessageLength));
         }
         // A line without parentheses stores an empty text, which differs from none: the command
         // did report sense data.
         command.message = String(message);
         // In SCSI, code 3A means that no medium is present, with qualifier 1 for a closed tray
         // and 2 for an open one. Both replace what a "Mode Sense Data" line had set; other
         // qualifiers leave the tray state alone.
         if (p.currentCommand_ == kTestUnitReady && p.senseCode_ == 0x3A) {
           p.noMedium_ = true;
           if (p.senseQualifier_ == 1) p.trayOpen_ = 0;
           if (p.senseQualifier_ == 2) p.trayOpen_ = 1;
         }
       },
       2, 2},
      {Match::kScan, "Sense Key: %x",
       [](P& p, const Values& v, std::string_view, CdrecordLine&) {
         // Only remembered here; the "Sense Code:" line that follows copies it into the command's
         // record.
         p.senseKey_ = static_cast<int>(v[0]);
       },
       1, 1},
      {Match::kScan, "Starting to write CD/DVD at speed %d",
       [](P& p, const Values& v, std::string_view line, CdrecordLine&) {
         p.onStartingToWrite(v[0], line);
       },
       1, 1},
      {Match::kScan, "Track %d: audio %d",
       [](P& p, const Values& v, std::string_view, CdrecordLine&) { p.totalMB_ += v[1]; }, 2, 2},
      {Match::kScan, "Track %d: data %d",
       [](P& p, const Values& v, std::string_view, CdrecordLine&) { p.totalMB_ += v[1]; }, 2, 2},
      {Match::kScan, "Track %d: %d of %d MB written (fifo %d",
       [](P& p, const Values& v, std::string_view, CdrecordLine& out) {
         // A progress line without a fifo figure still matches with three fields, and the missing
         // value is passed on as none.
         p.onProgress(v[1], v[2], v.size() > 3 ? std::optional<long long>(v[3]) : std::nullopt,
                      out);
       },
       3, 4},
      {Match::kContains, "Trying to use high speed medium on low speed writer.",
       [](P&, const Values&, std::string_view, CdrecordLine& out) {
         out.failure = String("Trying to use high speed medium on low speed writer.");
       }},
  };

  CdrecordLine result;
  for (const Rule& rule : kRules) {
    Values values;
    bool matches = false;
    switch (rule.how) {
      case Match::kStartsWith:
        matches = line.starts_with(rule.pattern);
        break;
      case Match::kContains:
        matches = contains(line, rule.pattern);
        break;
      case Match::kScan:
        values = scanLine(line, rule.pattern);
        // The field count is what tells the track lines apart: "Track 01: audio 10" gives two
        // values for the audio format but only one for the progress format, which needs three.
        matches = values.size() >= rule.minFields && values.size() <= rule.maxFields;
        break;
    }
    if (matches) {
      rule.apply(*this, values, line, result);
      break;
    }
  }
  // Not a rule of its own: the end of fixation matters only to the caller.
  if (line.starts_with("Fixating time:")) {
    result.fixatingEnds = true;
    result.percent = 100;
    result.hint = String("percentDone 100");
  }
  return result;
}

// Speeds of 0 or less count as 1. The stored speed also serves CdrecordBlank, which reads it from
// the writer for its own estimate.
void CdrecordParser::onStartingToWrite(long long speed, std::string_view line) {
  const int value = speed <= 0 ? 1 : static_cast<int>(speed);
  store(medium_, &WriterState::speed, value);
  // A line that names neither kind of session leaves singleSession as it was.
  if (contains(line, "multi session")) {
    store(medium_, &WriterState::singleSession, 0);
  } else if (contains(line, "single session")) {
    store(medium_, &WriterState::singleSession, 1);
  }
  // Equal current and total figures mean the disc's first session. The capacity and erasable lines
  // must have been read by now; without a record both figures are 0, which counts as a first
  // session on a write-once disc.
  const bool firstSession =
      fact(medium_, &WriterState::blocksCurrent, 0) == fact(medium_, &WriterState::blocksTotal, 0);
  fixationSeconds_ =
      fixationEstimate(firstSession, fact(medium_, &WriterState::erasable, 0) != 0, value);
}

// Turns one track's figures into progress over the whole run. With tracks of 10 and 20 MB, "10 of
// 10" moves 10 into doneMB_, and a later "5 of 20" gives 15 of 30, so 50 percent.
void CdrecordParser::onProgress(long long written, long long size, std::optional<long long> fifo,
                                CdrecordLine& result) {
  result.kind = CdrecordLine::kProgress;
  if (written == size) {
    doneMB_ += written;
    // The finished track now counts in doneMB_; left here as well, getProgress() would add it
    // twice.
    trackMB_ = 0;
  } else {
    // Replaced, not added, because cdrecord's figure already covers the track from its start.
    trackMB_ = written;
  }
  fifo_ = fifo ? static_cast<int>(*fifo) : 100;
  const Progress progress = getProgress();
  char text[80];
  // The hint always names track 01, since its figures are the sums over all tracks and not those
  // of the current one.
  std::snprintf(text, sizeof text, "Track 01: %lld of %lld", progress.doneMB, progress.totalMB);
  result.hint = String(text);
  // Without a track list the total is 0, and 100 is reported instead of dividing by it. The clamp
  // keeps the narrowing to int in range when the figures do not agree with the list.
  result.percent = progress.totalMB == 0
                       ? 100
                       : static_cast<int>(std::clamp(progress.doneMB * 100 / progress.totalMB,
                                                     static_cast<long long>(INT_MIN),
                                                     static_cast<long long>(INT_MAX)));
  result.fifo = fifo_;
}

String CdrecordParser::capacityHint() const {
  // Kilobytes of the whole disc, of what is written and of what a new session may still
  // fill once its own lead-in and lead-out are taken off.
  const long long sectorSize = fact(medium_, &WriterState::sectorSize, 2048);
  // Example with 2048-byte sectors: total, current and remaining of 336000 blocks make the factor
  // 4 and the overhead 11250, so 324750 blocks are free and the hint reads "capacity 672000 672000
  // 649500".
  const long long total = fact(medium_, &WriterState::blocksTotal, 0);
  const long long current = fact(medium_, &WriterState::blocksCurrent, 0);
  const long long remaining = fact(medium_, &WriterState::blocksRemaining, 0);
  const long long overhead = current == total ? kFirstSessionOverhead : kNextSessionOverhead;
  // When less remains than the overhead, the free space is 0 and never negative.
  const long long free = std::max(0LL, remaining - overhead);
  // Counts half-kilobytes per sector, which is why each product below is divided by 2.
  const long long factor = sectorSize / 512;
  char text[100];
  std::snprintf(text, sizeof text, "capacity %lld %lld %lld", factor * total / 2,
                factor * current / 2, factor * free / 2);
  return String(text);
}

// A failed command takes precedence over the "may not fit" mark, even when the warning came first.
std::optional<String> CdrecordParser::firstErrorMessage() const {
  if (firstErrorCommand_ >= 0) {
    const Command& command = commands_[static_cast<std::size_t>(firstErrorCommand_)];
    // An empty text is still returned as a message, so a caller can tell a failure without words
    // from no failure at all.
    return command.message.value_or(String());
  }
  if (mayNotFit_) return String("may not fit");
  return std::nullopt;
}

}  // namespace diduvuvir
