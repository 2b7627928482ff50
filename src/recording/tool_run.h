// ToolRun: the one loop that follows a started tool's output for every tool driver, with
// the time limits of the run and the client's cancel.
//
// A driver starts its Process, hands it to a ToolRun with the run's limits, and calls next
// until it returns kEnd. next reports one event at a time:
//
//   kLine   the tool said a line (line() holds it, as the tool's nextLine interprets it:
//           Cdrecord and Cdrdao parse it there, and may throw their own failures)
//   kReady  the descriptor given to watch is readable (the image a tool streams, the
//           messages of a second tool feeding this one); the driver reads it itself
//   kTick   one tick (ToolLimits::tick) has gone by without a byte from the tool: the
//           place for progress a silent tool does not print (a fixation, a blank)
//   kEnd    the output has ended; the driver collects the exit code (getResult)
//
// Limits. The silence limit bounds the time without a line from the tool (nor readiness
// of the watched descriptor); the overall limit bounds the whole run from the
// construction of the ToolRun, however much the tool says meanwhile. A limit of zero is
// none. When a limit passes, the tool and every process given to alsoStop are stopped
// (the tool signalled first, see alsoStop) and collected, and next throws ToolTimeout
// naming the limit; the driver turns that into its own message ("mkisofs timeout", the
// query that did not answer, ...). A driver may change the silence limit between two
// calls (cdrecord's fixation is silent by nature); the silence counts from the last
// output all the same.
//
// Partial lines. A line the tool has begun but not ended yet (no line feed so far) is
// kept by the tool's line reader and completed by a later read; it is not an event, and
// a tool that keeps writing such a line's characters is not silent. At the end of the
// output, a last line without its line feed comes as a line of its own.
//
// Cancel. With a channel, the client's cancel is asked before every event and at least
// once a tick; a cancel stops the tool and alsoStop's processes as a time-out does, and
// next throws WriteCancelled. Without one, the run cannot be cancelled (the disc queries
// are short, and a blank stopped halfway would leave a disc neither blank nor written).
//
// The Process, the channel and the alsoStop processes must outlive the ToolRun; they are
// not owned. A ToolRun belongs to the thread that runs the tool.
#pragma once

#include <chrono>
#include <vector>

#include "base/exception.h"

namespace diduvuvir {

class JobChannel;
class Process;

struct ToolLimits {
  // Longest time without output; zero: none.
  std::chrono::seconds silence{0};
  // Longest run as a whole; zero: none.
  std::chrono::seconds overall{0};
  // How often a silent run looks at the cancel and reports kTick.
  std::chrono::milliseconds tick{1000};
};

// Thrown by ToolRun::next when a limit passed; the tool is stopped and collected by then.
// Its message is "timeout", the text a driver without a message of its own passes on.
class ToolTimeout : public Exception {
 public:
  enum class Limit { kSilence, kOverall };
  explicit ToolTimeout(Limit limit) : Exception("timeout"), limit_(limit) {}
  Limit limit() const { return limit_; }

 private:
  Limit limit_;
};

class ToolRun {
 public:
  enum class Event { kLine, kReady, kTick, kEnd };

  // `tool` must be started. `cancel` may be null: no cancel then.
  ToolRun(Process& tool, ToolLimits limits, JobChannel* cancel = nullptr);
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  // The next event; see the header comment. Throws ToolTimeout and WriteCancelled as
  // described there, "poll failed" when waiting fails, and what the tool's nextLine
  // throws. After kEnd, a call waits on the watched descriptor alone (kReady, kTick and
  // the limits still apply) and returns kEnd at once when nothing is watched: a tool's
  // messages may end before the image it streams.
  Event next();

  // The line of the last kLine event, valid until the next call.
  const char* line() const { return line_; }

  // The next line, or null at the end of the output: next with kTick passed over.
  // REQUIRES: nothing watched.
  const char* nextLine();

  // Reports kReady whenever `fd` is readable (until unwatch); -1 watches nothing. Not
  // owned; readiness counts as output for the silence limit.
  void watch(int fd) { watched_ = fd; }
  void unwatch() { watched_ = -1; }

  // The silence limit from now on; zero: none.
  void setSilenceLimit(std::chrono::seconds limit) { limits_.silence = limit; }

  // `other` is stopped with the tool on a cancel or a time-out: a tool that feeds this
  // one (its image on this one's standard input). The tool gets its signal before the
  // feeder does, so that it never sees its input end early and takes what came for all
  // there is to write.
  void alsoStop(Process& other) { others_.push_back(&other); }

  // Signals the tool, then the others, and collects the others and the tool (each with
  // the bounded wait of Process::getResult).
  void stopAll();

 private:
  using Clock = std::chrono::steady_clock;

  // Asks the tool to end, then the others (Process::kill), without waiting.
  void signalAll();
  [[noreturn]] void timedOut(ToolTimeout::Limit limit);
  // The earliest of the next tick, the silence limit and the overall limit.
  Clock::time_point nextDeadline() const;

  Process& tool_;
  ToolLimits limits_;
  JobChannel* cancel_;
  std::vector<Process*> others_;
  int watched_ = -1;
  const char* line_ = nullptr;
  bool ended_ = false;
  bool linePending_ = false;  // the tool's output was ready with the watched descriptor
  const Clock::time_point started_;
  Clock::time_point lastOutput_;
  Clock::time_point lastTick_;
};

}  // namespace diduvuvir
