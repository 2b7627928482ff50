#include "client/job_conversation.h"

#include "client/job_hints.h"

namespace diduvuvir::client {

namespace {
constexpr std::size_t kSector = 2048;
// Progress of an image stream is reported every this many sectors (1 MiB).
constexpr std::int64_t kSectorsPerEvent = 512;
}  // namespace

int exitStatus(const JobOutcome& outcome) {
  switch (outcome.kind) {
    case JobOutcome::kOk:
      return 0;
    case JobOutcome::kFailed:
      return 1;
    case JobOutcome::kRefused:
      return 3;
    case JobOutcome::kLost:
      return 4;
    case JobOutcome::kCancelled:
      return 130;
  }
  return 1;
}

JobConversation::JobConversation(Connection& connection, EventSink& sink, DiscCheckPolicy& policy,
                                 InterruptCount interrupts, std::function<double()> now,
                                 double expectedMB)
    : connection_(connection),
      sink_(sink),
      policy_(policy),
      interrupts_(std::move(interrupts)),
      now_(std::move(now)),
      tracker_(expectedMB),
      expectedMB_(expectedMB) {}

JobOutcome JobConversation::run(const std::string& command, std::ostream* image) {
  JobOutcome outcome;
  const int interruptsBefore = interrupts_();
  try {
    connection_.sendLine(command);
    for (;;) {
      const int interrupts = interrupts_() - interruptsBefore;
      if (interrupts >= 2) {
        // The second interrupt gives up waiting for the server's answer to the cancel.
        outcome.kind = JobOutcome::kCancelled;
        outcome.message = "interrupted; the connection was closed without the server's answer";
        break;
      }
      if (interrupts == 1 && !cancelSent_) {
        connection_.sendLine("cancel");
        cancelSent_ = true;
        sink_.onEvent(JobEvent::of(JobEvent::kAnswer).setText("cancel"));
      }
      std::optional<std::string> text = connection_.readLine(kPollMs);
      if (!text) continue;
      const ReplyLine line = parseReplyLine(*text);
      if (line.isFinal()) {
        outcome.message = line.text;
        if (line.kind == ReplyLine::kOk) {
          outcome.kind = JobOutcome::kOk;
        } else if (!refusal_.empty()) {
          outcome.kind = JobOutcome::kRefused;
          outcome.message = refusal_ + " (" + line.text + ")";
        } else if (cancelSent_) {
          outcome.kind = JobOutcome::kCancelled;
        } else {
          outcome.kind = JobOutcome::kFailed;
        }
        break;
      }
      onLine(line, image, outcome);
    }
  } catch (const ConnectionLost& e) {
    outcome.kind = JobOutcome::kLost;
    outcome.message = e.what();
  }
  outcome.lastStage = stage_;
  outcome.lastPercent = percent_;
  outcome.imageBytes = sectors_ * static_cast<std::int64_t>(kSector);
  sink_.onEvent(JobEvent::of(JobEvent::kResult)
                    .setStage(stage_)
                    .setText(outcome.message)
                    .setOk(outcome.kind == JobOutcome::kOk));
  return outcome;
}

void JobConversation::onLine(const ReplyLine& line, std::ostream* image, JobOutcome& outcome) {
  switch (line.kind) {
    case ReplyLine::kTagged:
      if (line.tag == "HINT") {
        onHint(line.text);
      } else if (line.tag == "INFO") {
        sink_.onEvent(JobEvent::of(JobEvent::kMessage).setText(line.text));
      } else {
        sink_.onEvent(JobEvent::of(JobEvent::kToolLine).setStage(line.tag).setText(line.text));
      }
      break;
    case ReplyLine::kCode:
      onCode(line, image, outcome);
      break;
    default:
      sink_.onEvent(JobEvent::of(JobEvent::kMessage).setText(line.text));
      break;
  }
}

void JobConversation::stage(const std::string& name) {
  stage_ = name;
  percent_ = -1;
  // Only the image and its verification are about the uploaded amount; the percent of
  // a fixation or a blanking says nothing about megabytes.
  tracker_.setExpectedMB(name == "making image" || name == "verifying" ? expectedMB_ : -1);
  tracker_.startStage(now_());
  sink_.onEvent(JobEvent::of(JobEvent::kStage).setStage(name).setText(name));
}

void JobConversation::emitProgress(const ProgressSnapshot& snapshot) {
  percent_ = snapshot.percent;
  sink_.onEvent(JobEvent::of(JobEvent::kProgress).setStage(stage_).setProgress(snapshot));
}

void JobConversation::onHint(const std::string& text) {
  const JobHint hint = readJobHint(text);
  const double now = now_();
  switch (hint.kind) {
    case JobHint::kRank:
      sink_.onEvent(JobEvent::of(JobEvent::kRank).setRank(static_cast<int>(hint.value)));
      break;
    case JobHint::kStage:
      stage(text);
      break;
    case JobHint::kPercent:
      emitProgress(tracker_.percent(hint.value, now));
      break;
    case JobHint::kMegabytes:
      emitProgress(tracker_.megabytes(hint.value, hint.total, now));
      break;
    case JobHint::kKilobytes:
      emitProgress(tracker_.kilobytes(hint.value, now));
      break;
    case JobHint::kNote:
      sink_.onEvent(JobEvent::of(JobEvent::kMessage).setText(text));
      break;
    case JobHint::kDetail:
      sink_.onEvent(JobEvent::of(JobEvent::kToolLine).setStage("HINT").setText(text));
      break;
  }
}

void JobConversation::onCode(const ReplyLine& line, std::ostream* image, JobOutcome& outcome) {
  switch (line.code) {
    case 701: {
      // "sector N" and then the sector's raw bytes.
      const std::string bytes = connection_.readBytes(kSector);
      if (image != nullptr) image->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      ++sectors_;
      if (sectors_ % kSectorsPerEvent == 0) {
        emitProgress(tracker_.bytes(static_cast<double>(sectors_) * kSector,
                                    expectedMB_ > 0 ? expectedMB_ * 1024 * 1024 : -1, now_()));
      }
      return;
    }
    case 702:
      outcome.dummies.push_back(line.text);
      sink_.onEvent(JobEvent::of(JobEvent::kMessage).setText("dummy file left out: " + line.text));
      return;
    case 199:
      // The writers' state, sent every second while the job waits in a queue.
      sink_.onEvent(JobEvent::of(JobEvent::kToolLine).setStage("199").setText(line.text));
      return;
    case 903:
      keyOnDisc_ = line.text;
      sink_.onEvent(
          JobEvent::of(JobEvent::kDiscCheck).setText("disc key: " + line.text).setCode(903));
      return;
    default:
      break;
  }
  const std::optional<DiscCheck> check = readDiscCheck(line.code, line.text, keyOnDisc_);
  if (!check) {
    if (line.code != 901) {
      sink_.onEvent(
          JobEvent::of(JobEvent::kMessage).setText(std::to_string(line.code) + " " + line.text));
    }
    return;
  }
  sink_.onEvent(JobEvent::of(JobEvent::kDiscCheck).setText(check->message).setCode(line.code));
  // After a refusal the cancel is on its way; later checks of the same wait are moot.
  if (cancelSent_) return;
  const std::optional<std::string> answer = acceptCommand(*check);
  if (answer && policy_.accept(*check)) {
    connection_.sendLine(*answer);
    sink_.onEvent(JobEvent::of(JobEvent::kAnswer).setText(*answer));
    return;
  }
  refusal_ = "the disc was refused: " + check->message;
  connection_.sendLine("cancel");
  cancelSent_ = true;
  sink_.onEvent(JobEvent::of(JobEvent::kAnswer).setText("cancel"));
}

}  // namespace diduvuvir::client
