// One job command ("burnSession", "createImage", "blank", "burnCopy") from the line that
// starts it to its final OK or ERR: the queue rank, the disc prompt, the stages and the
// progress go to the sink as events; disc checks are answered through the policy; an
// interrupt sends "cancel" (a second one gives up on the server); a "createImage"
// stream is written to the image output. The result is a typed outcome, never an
// exception for what the server or the connection did.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "client/connection.h"
#include "client/disc_checks.h"
#include "client/interrupts.h"
#include "client/job_events.h"
#include "client/progress.h"

namespace diduvuvir::client {

struct JobOutcome {
  enum Kind {
    kOk,         // the server's OK; message is its text ("cdrecord success")
    kFailed,     // the server's ERR; message is its text
    kRefused,    // a disc check refused and not accepted; message says what and why
    kCancelled,  // the user interrupted; message is the server's answer or what was left
    kLost,       // the connection broke; message says where the job stood
  };
  Kind kind = kFailed;
  std::string message;
  std::string lastStage;             // the last stage the server reported
  double lastPercent = -1;           // its last progress
  std::int64_t imageBytes = 0;       // "createImage": bytes written to the output
  std::vector<std::string> dummies;  // "createImage": dummy files left out, "SIZE NAME"
};

// The exit status for an outcome: 0 only for kOk.
int exitStatus(const JobOutcome& outcome);

class JobConversation {
 public:
  // How often the conversation looks at the interrupt count while waiting for a line.
  static constexpr int kPollMs = 200;

  // All references must outlive the object. `expectedMB` is the amount the write is
  // about (what was uploaded), used where the server gives only a percent.
  JobConversation(Connection& connection, EventSink& sink, DiscCheckPolicy& policy,
                  InterruptCount interrupts, std::function<double()> now, double expectedMB = -1);

  // Sends `command` and follows it to its end. With `image`, the sectors of a
  // "createImage" stream are written there.
  JobOutcome run(const std::string& command, std::ostream* image = nullptr);

 private:
  void onLine(const ReplyLine& line, std::ostream* image, JobOutcome& outcome);
  void onHint(const std::string& text);
  void onCode(const ReplyLine& line, std::ostream* image, JobOutcome& outcome);
  void emitProgress(const ProgressSnapshot& snapshot);
  void stage(const std::string& name);

  Connection& connection_;
  EventSink& sink_;
  DiscCheckPolicy& policy_;
  InterruptCount interrupts_;
  std::function<double()> now_;
  ProgressTracker tracker_;
  std::string stage_;
  double percent_ = -1;
  std::string keyOnDisc_;
  std::string refusal_;  // the check the client refused, once it sent "cancel" for it
  bool cancelSent_ = false;
  std::int64_t sectors_ = 0;
  double expectedMB_;
};

}  // namespace diduvuvir::client
