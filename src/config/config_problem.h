// ConfigProblem: the one configuration problem the server shows and acts on.
#pragma once

#include <mutex>
#include <optional>

#include "base/string_class.h"

namespace diduvuvir {

// What a problem is, beyond its level. The reload clears a pending-reload warning, which
// the editor raises after saving, but keeps any other warning.
enum class ProblemKind {
  kOrdinary,
  kReloadPending,
};

// One consistent copy of the problem record.
struct Problem {
  // Level 0 is no problem, below kErrorLevel a warning, kErrorLevel or more an error.
  static constexpr int kErrorLevel = 100;

  String text;
  // An absolute page path ("/config/error/mkisofs.html"), a link, or an HTML hint.
  String help;
  int level = 0;
  ProblemKind kind = ProblemKind::kOrdinary;

  bool isError() const { return level >= kErrorLevel; }
};

// The configuration problem record: only the most severe problem is kept. Every change
// goes through one rule: a problem replaces the record only when its level is above the
// level in force, so a lower or equal one never hides what is there. The record is
// guarded by its own mutex, held only for the copy or the update, so readers on any
// thread get text, help and level of the same problem.
class ConfigProblem {
 public:
  ConfigProblem() = default;
  ConfigProblem(const ConfigProblem&) = delete;
  ConfigProblem& operator=(const ConfigProblem&) = delete;

  // Raises the record to (level, text, help, kind) when `level` is above the level in
  // force; returns whether it did.
  bool raise(int level, const String& text, const String& help,
             ProblemKind kind = ProblemKind::kOrdinary);

  // Raises the record to an error for a bad line of a configuration file: `text` is
  // appended to the text in force (a warning that was there stays in front of it), the
  // help stays. Returns the whole new text when it raised, none when an error was
  // already recorded.
  std::optional<String> raiseLineError(const String& text);

  // The record as one consistent copy.
  Problem snapshot() const;
  int level() const;
  bool isError() const { return level() >= Problem::kErrorLevel; }

  // Acknowledges a warning: when the level in force is below kErrorLevel the record is
  // cleared and true returned; an error stays.
  bool clearWarning();
  // What a reload starts with: clears an error or a pending-reload warning; any other
  // warning stays.
  void clearForReload();
  // Empties the record (text and help empty, level 0).
  void clear();

 private:
  // The one rule: applies `update` to the record under the mutex when `level` is above
  // the level in force.
  template <typename Update>
  bool raiseWith(int level, Update update);

  mutable std::mutex mutex_;
  Problem record_;
};

}  // namespace diduvuvir
