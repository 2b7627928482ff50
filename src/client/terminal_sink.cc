#include "client/terminal_sink.h"

#include <cmath>
#include <cstdio>

namespace diduvuvir::client {

namespace {

// One number with one decimal, or a whole percent.
std::string decimal(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string clock(long seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
  }
  return text;
}

// Texts from the server go to the terminal without control characters, so no escape
// sequence of a client's file name or a tool's line reaches it.
std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  }
  return out;
}

// The bar's label for a stage keyword of the server.
std::string barLabel(const std::string& stage) {
  if (stage == "cdrecord started" || stage == "growisofs started") return "writing";
  if (stage == "dvd-format started") return "formatting";
  if (stage.empty()) return "progress";
  return stage;
}

}  // namespace

std::string progressText(const ProgressSnapshot& s, int barWidth) {
  std::string text;
  if (s.percent >= 0) {
    const int filled = static_cast<int>(std::lround(s.percent * barWidth / 100.0));
    text += "[" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(barWidth - filled), '-') + "] ";
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3.0f%%", s.percent);
    text += percent;
  }
  if (s.mbDone >= 0) {
    if (!text.empty()) text += "  ";
    text += decimal(s.mbDone);
    if (s.mbTotal > 0) text += "/" + decimal(s.mbTotal);
    text += " MB";
  }
  if (s.mbPerSecond > 0) text += "  " + decimal(s.mbPerSecond) + " MB/s";
  if (s.secondsLeft >= 0) text += "  " + clock(s.secondsLeft) + " left";
  return text;
}

TerminalSink::TerminalSink(std::ostream& out, bool terminal, bool quiet, bool verbose)
    : out_(out), terminal_(terminal), quiet_(quiet), verbose_(verbose) {}

TerminalSink::~TerminalSink() { endBar(); }

void TerminalSink::endBar() {
  if (barShown_ && terminal_) out_ << "\n";
  out_.flush();
  barShown_ = false;
}

void TerminalSink::line(const std::string& text) {
  endBar();
  out_ << printable(text) << "\n";
  out_.flush();
}

void TerminalSink::bar(const std::string& label, const ProgressSnapshot& snapshot) {
  if (label != barLabel_) {
    endBar();
    barLabel_ = label;
    lastTenth_ = -1;
  }
  const std::string text = printable(label) + " " + progressText(snapshot);
  if (terminal_) {
    // Clears the rest of the line: the new text may be shorter than the last.
    out_ << "\r" << text << "\033[K";
    out_.flush();
    barShown_ = true;
    return;
  }
  // Without a terminal: one line per tenth, so a log shows the pace without flooding.
  const int tenth = snapshot.percent >= 0 ? static_cast<int>(snapshot.percent / 10) : -1;
  if (tenth == lastTenth_) return;
  lastTenth_ = tenth;
  out_ << text << "\n";
  out_.flush();
}

void TerminalSink::onEvent(const JobEvent& e) {
  if (quiet_) {
    if (e.type == JobEvent::kResult && !e.ok) line("failed: " + e.text);
    return;
  }
  switch (e.type) {
    case JobEvent::kStage:
      line(e.text);
      break;
    case JobEvent::kRank:
      line(e.rank == 1 ? "waiting: 1 job ahead in the queue"
                       : "waiting: " + std::to_string(e.rank) + " jobs ahead in the queue");
      break;
    case JobEvent::kProgress:
      bar(barLabel(e.stage), e.progress);
      break;
    case JobEvent::kMessage:
      line(e.text);
      break;
    case JobEvent::kDiscCheck:
      line("disc check " + std::to_string(e.code) + ": " + e.text);
      break;
    case JobEvent::kAnswer:
      line("answered: " + e.text);
      break;
    case JobEvent::kUpload:
      bar("uploading", e.progress);
      break;
    case JobEvent::kToolLine:
      if (verbose_) line(e.stage + " " + e.text);
      break;
    case JobEvent::kResult:
      line((e.ok ? "done: " : "failed: ") + e.text);
      break;
  }
}

}  // namespace diduvuvir::client
