/*
 * Guards one problem record with a mutex. The raising methods pass a lambda to raiseWith, which
 * compares levels and runs the lambda under a single lock, so no other thread can change the
 * record between the comparison and the write. The clearing methods test the record and reset it
 * under one lock in the same way.
 */
#include "config/config_problem.h"

#include <utility>

namespace diduvuvir {

template <typename Update>
bool ConfigProblem::raiseWith(int level, Update update) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (level <= record_.level) return false;
  update(record_);
  record_.level = level;
  return true;
}

bool ConfigProblem::raise(int level, const String& text, const String& help, ProblemKind kind) {
  return raiseWith(level, [&](Problem& record) {
    record.text = text;
    record.help = help;
    record.kind = kind;
  });
}

std::optional<String> ConfigProblem::raiseLineError(const String& text) {
  std::optional<String> raised;
  raiseWith(Problem::kErrorLevel, [&](Problem& record) {
    record.text += text;
    record.kind = ProblemKind::kOrdinary;
    // Copied while the lock is held, so the caller gets the text built here even if another thread
    // changes the record next.
    raised = record.text;
  });
  return raised;
}

Problem ConfigProblem::snapshot() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return record_;
}

int ConfigProblem::level() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return record_.level;
}

bool ConfigProblem::clearWarning() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (record_.isError()) return false;
  record_ = Problem();
  return true;
}

void ConfigProblem::clearForReload() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (record_.isError() || record_.kind == ProblemKind::kReloadPending) record_ = Problem();
}

void ConfigProblem::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  record_ = Problem();
}

}  // namespace diduvuvir
