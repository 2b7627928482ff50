#include "recording/growisofs.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "recording/cdrecord_parser.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

// A text shorter than the prefix compares unequal; substr from 0 cannot throw, even on an empty
// line.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// "/dev/sr0: writing lead-out", "... closing track", "... closing session", "... closing
// disc": the closing steps growisofs announces once the data is on the disc.
bool isClosingLine(std::string_view line) {
  for (std::string_view step :
       {": writing lead-out", ": closing track", ": closing session", ": closing disc"}) {
    if (contains(line, step)) return true;
  }
  return false;
}

// A decimal number at `at` as the C scanners read "%lld" (blanks skipped, a sign
// allowed), but none when it does not fit; `at` moves past it.
std::optional<long long> scanNumber(std::string_view text, std::size_t& at) {
  // The work is done on a copy of the position, so `at` keeps its value whenever no number is
  // returned.
  std::size_t i = at;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digits = i;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tested before multiplying, because signed overflow is undefined: value * 10 + digit fits
    // exactly when value is at most (LLONG_MAX - digit) / 10.
    if (value > (LLONG_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Blanks or a sign without a digit after them are no number.
  if (i == digits) return std::nullopt;
  at = i;
  return negative ? -value : value;
}

// Block and kilobyte figures are computed in 64 bits from numbers the tool printed, but the writer
// keeps ints; too large a figure sticks at the limit instead of wrapping.
int clampToInt(long long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

int wholePercent(double percent) {
  // A line may claim any number; one the writer's figure cannot hold is cut to it.
  if (std::isnan(percent)) return 0;
  // Casting a double outside int's range is undefined, so both ends are caught first. In between
  // the fraction is dropped: 99.9 becomes 99.
  if (percent <= INT_MIN) return INT_MIN;
  if (percent >= INT_MAX) return INT_MAX;
  return static_cast<int>(percent);
}

namespace {

// "%f" gives six decimals, so 25 is sent as "percentDone 25.000000". snprintf cuts a huge figure
// to the buffer.
String percentHint(double percent) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %f", "percentDone", percent);
  return text;
}

}  // namespace

std::optional<GrowisofsBytes> GrowisofsBytes::parse(std::string_view line) {
  std::size_t at = 0;
  const std::optional<long long> done = scanNumber(line, at);
  // The slash must follow the first number directly; this tells "1048576/4194304 (25.0%)" from the
  // image maker's lines, which also begin with a number.
  if (!done || at >= line.size() || line[at] != '/') return std::nullopt;
  ++at;
  const std::optional<long long> total = scanNumber(line, at);
  if (!total || *total <= 0) return std::nullopt;
  GrowisofsBytes bytes;
  bytes.done = *done;
  bytes.total = *total;
  // In kilobytes, as the writer's figures are kept; a total below one kilobyte is done
  // or not.
  const long long totalKB = *total / 1024;
  // Dividing by 1024 before multiplying by 100 keeps the product within 64 bits. For
  // 1048576/4194304 this is 1024 * 100 / 4096 = 25.
  bytes.percent =
      totalKB > 0 ? clampToInt(*done / 1024 * 100 / totalKB) : (*done >= *total ? 100 : 0);
  return bytes;
}

String GrowisofsBytes::hintText() const { return percentHint(percent); }

Growisofs::Growisofs(WriterState& writer, const String& rawDevice, int timeoutSeconds,
                     int fixationTimeoutSeconds)
    : writer_(writer),
      rawDevice_(rawDevice),
      timeout_(timeoutSeconds),
      fixationTimeout_(fixationTimeoutSeconds) {}

GrowisofsLine Growisofs::onLine(std::string_view line) {
  GrowisofsLine result;
  if (std::optional<String> complaint = complaintOf(line, rawDevice_)) {
    if (!complaint_) {
      complaint_ = std::move(complaint);
      driveNotOpened_ = isOpenFailure(line);
    }
  } else if (contains(line, "reloading tray")) {
    result.trayReloaded = true;
  } else if (isClosingLine(line)) {
    // DVD+RW ends with the lead-out, DVD-R and DVD+R close the track and then the session
    // or (with -dvd-compat) the disc: one fixation, announced once.
    if (!fixating_) {
      fixating_ = true;
      writer_.percent = 0;
      writer_.activity = WriterState::kFixating;
      result.hints.emplace_back("fixating");
    }
  } else if (const std::size_t at = line.find(" -C"); at != std::string_view::npos) {
    const std::vector<long long> starts = scanLine(line.substr(at), " -C %d,%d");
    if (starts.size() == 2) {
      const long long next = starts[1];
      writer_.blocksCurrent = clampToInt(writer_.blocksTotal - next);
      // mkisofs counts its percentages over the whole disc up to the end of this
      // session; the first one it prints is where this session starts.
      zeroPoint_ = -1;
      result.log = String() + clampToInt(next / 512) + " MB already in use";
      result.logLevel = 2;
    }
  } else if (const std::optional<GrowisofsBytes> bytes = GrowisofsBytes::parse(line)) {
    result.hints.push_back(bytes->hintText());
    writer_.percent = bytes->percent;
    writer_.blocksRemaining = clampToInt(writer_.blocksTotal - bytes->total / 2048);
  } else {
    std::size_t at = 0;
    while (at < line.size() && isBlank(line[at])) ++at;
    std::size_t end = at;
    const std::optional<long long> number = at < line.size() && line[at] >= '0' && line[at] <= '9'
                                                ? scanNumber(line, end)
                                                : std::nullopt;
    if (!number) return result;
    if (contains(line, " extents written")) {
      result.hints.emplace_back("percentDone 100");
      writer_.imageKB = clampToInt(2 * *number);
      writer_.blocksRemaining = clampToInt(writer_.blocksTotal - *number);
      result.log = String("mkisofs extentsWritten = ") + writer_.imageKB / 1024 + " MB";
      result.logLevel = 2;
    } else if (end < line.size() && line[end] == ' ') {
      char text[48];
      std::snprintf(text, sizeof text, "KByte %lld", 2 * *number);
      result.hints.emplace_back(text);
    } else if (end < line.size() && line[end] == '.') {
      const double percent = std::strtod(std::string(line.substr(at)).c_str(), nullptr);
      if (std::isfinite(percent)) onPercent(percent, result);
    }
  }
  return result;
}

// Stretches the range from the first percentage to 100 over 0 to 100. If the first is 40, it is
// reported as 0 and a later 70 as 30 * 100 / 60 = 50. A negative zero point means none is set yet.
// A first figure of 100 or more is passed on unscaled, which also avoids dividing by zero.
void Growisofs::onPercent(double p, GrowisofsLine& result) {
  double percent;
  if (zeroPoint_ < 0) {
    zeroPoint_ = p;
    percent = p < 100 ? 0 : p;
  } else {
    percent = zeroPoint_ < 100 ? (p - zeroPoint_) * 100 / (100 - zeroPoint_) : p;
  }
  result.hints.push_back(percentHint(percent));
  writer_.percent = wholePercent(percent);
}

// Blocks are doubled into kilobytes, in the order total, current, remaining.
String Growisofs::capacityHint() const {
  return String("capacity ") + 2 * writer_.blocksTotal + " " + 2 * writer_.blocksCurrent + " " +
         2 * writer_.blocksRemaining;
}

String Growisofs::capacityLog() const {
  return String("blocks0 = ") + writer_.blocksTotal + ", blocks1 = " + writer_.blocksCurrent +
         ", blocks2 = " + writer_.blocksRemaining;
}

bool Growisofs::isOpenFailure(std::string_view line) {
  return startsWith(line, ":-( unable to open64(");
}

std::optional<String> Growisofs::complaintOf(std::string_view line, const String& rawDevice) {
  // The drive is busy or gone for a moment; the caller tries again (DriveNotOpened).
  if (isOpenFailure(line)) return "unable to open " + rawDevice;
  // ":-!" and ":-?" are growisofs's warnings; its complaints are sad or in brackets.
  if (startsWith(line, ":-(") || startsWith(line, ":-[") || startsWith(line, "FATAL:"))
    return String(line);
  if (contains(line, "you most likely want to use -Z option")) return String(line);
  return std::nullopt;
}

std::optional<String> Growisofs::failure(int exitCode, bool stoppedWhileFixating) const {
  if (exitCode == 0 || stoppedWhileFixating) return std::nullopt;
  return failureMessage(complaint_);
}

String Growisofs::failureMessage(const std::optional<String>& complaint) {
  return complaint ? *complaint : String("growisofs failed");
}

// Trailing slashes are dropped, but a lone "/" stays. stat follows symbolic links, so a link to a
// directory counts too.
bool GrowisofsArgs::hasVideoDirectory(const String& directory) {
  std::string base = directory.str();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  for (const char* name : {"/VIDEO_TS", "/video_ts"}) {
    struct stat st {};
    if (::stat((base + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

std::vector<String> GrowisofsArgs::write(const GrowisofsRequest& request) {
  std::vector<String> args;
  const bool fresh = request.blankTOC || request.format;
  // Only a directory can continue a disc. Any writerBlank but 1 counts as written, including the
  // -1 held before the drive was asked; blanking or formatting first overrides it.
  const bool further = request.firstTrackIsDirectory && !fresh && request.writerBlank != 1;
  args.emplace_back(further ? "-M" : "-Z");
  // An image is joined to the device, as in "/dev/sr0=track001.iso"; a directory is not named in
  // this list.
  args.push_back(request.firstTrackIsDirectory ? request.rawDevice
                                               : request.rawDevice + "=" + request.firstTrack);
  // The tray stays in: the disc may still be verified, and the job ejects it itself.
  args.emplace_back(fresh ? "-use-the-force-luke=notray,tty" : "-use-the-force-luke=notray");
  if (request.dryRun) args.emplace_back("-dry-run");
  if (request.overburn) args.emplace_back("-overburn");
  if (request.speed > 0) args.push_back(String("-speed=") + request.speed);
  if (request.dvdVideo && request.firstTrackIsDirectory && hasVideoDirectory(request.firstTrack)) {
    args.emplace_back("-dvd-video");
  }
  return args;
}

std::vector<String> GrowisofsArgs::blank(const GrowisofsRequest& request, const String& mode,
                                         const String& emptyDirectory) {
  std::vector<String> args;
  args.emplace_back("-Z");
  if (mode.equals("all")) {
    args.push_back(request.rawDevice + "=/dev/zero");
  } else {
    args.push_back(request.rawDevice);
    args.push_back(emptyDirectory);
  }
  args.emplace_back("-use-the-force-luke");
  if (request.dryRun) args.emplace_back("-dry-run");
  if (request.speed > 0) args.push_back(String("-speed=") + request.speed);
  return args;
}

}  // namespace diduvuvir
