// Events as a person reads them: stages and messages one per line, progress as a bar.
// On a terminal the bar is one line redrawn with a carriage return; elsewhere (a pipe,
// a log file) progress is a plain line at every tenth of the way.
#pragma once

#include <ostream>
#include <string>

#include "client/job_events.h"

namespace diduvuvir::client {

// The bar's text without the carriage return: "[#####-----]  50%  12.0/24.0 MB
// 2.0 MB/s  0:06 left", leaving out what is not known.
std::string progressText(const ProgressSnapshot& snapshot, int barWidth = 24);

class TerminalSink : public EventSink {
 public:
  // `out` receives everything; `terminal` chooses the redrawn bar; `quiet` shows only
  // failures; `verbose` also the tools' own lines.
  TerminalSink(std::ostream& out, bool terminal, bool quiet, bool verbose);
  ~TerminalSink() override;

  void onEvent(const JobEvent& event) override;

 private:
  void line(const std::string& text);
  void bar(const std::string& label, const ProgressSnapshot& snapshot);
  void endBar();

  std::ostream& out_;
  bool terminal_;
  bool quiet_;
  bool verbose_;
  bool barShown_ = false;
  std::string barLabel_;
  int lastTenth_ = -1;
};

}  // namespace diduvuvir::client
