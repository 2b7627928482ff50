// What a job conversation reports while it runs, and where it goes.
//
// The conversation (job_conversation.h) and the uploads turn the server's lines into
// JobEvents and hand each to an EventSink; the sink alone decides how they look (a
// progress bar on a terminal, plain lines, one JSON object per line). Nothing that
// talks to the server writes to the terminal itself.
#pragma once

#include <string>

namespace diduvuvir::client {

// Where a job stands: percent done, and the megabytes when the server tells them or
// they can be estimated; -1 means not known.
struct ProgressSnapshot {
  double percent = -1;
  double mbDone = -1;
  double mbTotal = -1;
  double mbPerSecond = -1;
  long secondsLeft = -1;
};

struct JobEvent {
  enum Type {
    kStage,      // text: the stage the server entered ("writer reserved", "making image")
    kRank,       // rank: jobs ahead in the writer queue
    kProgress,   // stage: the stage it belongs to; progress
    kMessage,    // text: a message of the server for the user (the disc prompt, notes)
    kDiscCheck,  // code 901-905 and text: the server refused or inspected the disc
    kAnswer,     // text: what the client answered to a disc check
    kUpload,     // text: the name being uploaded; progress in bytes as MB
    kToolLine,   // stage: the tag (CDRECORD, MKISOFS, ...); text: the tool's line
    kResult,     // ok, text: the server's last word (or the client's own failure)
  };
  Type type = kMessage;
  std::string stage;
  std::string text;
  int rank = 0;
  int code = 0;
  bool ok = false;
  ProgressSnapshot progress;

  // Builders, so a call site names only the fields its event has.
  static JobEvent of(Type type) {
    JobEvent e;
    e.type = type;
    return e;
  }
  JobEvent& setStage(std::string value) {
    stage = std::move(value);
    return *this;
  }
  JobEvent& setText(std::string value) {
    text = std::move(value);
    return *this;
  }
  JobEvent& setRank(int value) {
    rank = value;
    return *this;
  }
  JobEvent& setCode(int value) {
    code = value;
    return *this;
  }
  JobEvent& setOk(bool value) {
    ok = value;
    return *this;
  }
  JobEvent& setProgress(const ProgressSnapshot& value) {
    progress = value;
    return *this;
  }
};

// REQUIRES: used from one thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void onEvent(const JobEvent& event) = 0;
};

}  // namespace diduvuvir::client
