/*
 * Checks the rule that only a higher level replaces the problem record, and what the clearing
 * calls leave behind. The first tests run tables of levels and kinds through a fresh record and
 * compare a snapshot with the expected outcome. The last one races four readers against a writer
 * to show that a snapshot never mixes two problems.
 */
#include "config/config_problem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"

namespace diduvuvir {
namespace {

// Starting from a record at `before`, a raise to `level` replaces it exactly when the
// level is higher.
TEST(ConfigProblemTest, OnlyAHigherLevelReplacesTheRecord) {
  struct Case {
    int before;
    int level;
    bool replaced;
  };
  const Case cases[] = {
      {0, 0, false},  // nothing is no problem
      {0, 1, true},    {0, 100, true},    {50, 20, false},  {50, 50, false},  {50, 51, true},
      {95, 100, true}, {100, 100, false}, {100, 99, false}, {100, 120, true}, {120, 100, false},
  };
  for (const Case& test : cases) {
    ConfigProblem problem;
    // A row with before at 0 starts from the untouched record, whose text and help are empty; the
    // expectations below rely on that.
    if (test.before > 0) problem.raise(test.before, "before", "/help/before");
    EXPECT_EQ(problem.raise(test.level, "after", "/help/after"), test.replaced)
        << test.before << " -> " << test.level;
    const Problem record = problem.snapshot();
    const bool replaced = test.replaced;
    EXPECT_EQ(record.level, replaced ? test.level : test.before);
    EXPECT_EQ(record.text.str(), replaced ? "after" : test.before > 0 ? "before" : "");
    EXPECT_EQ(record.help.str(), replaced ? "/help/after" : test.before > 0 ? "/help/before" : "");
  }
}

TEST(ConfigProblemTest, ALineErrorIsAppendedToAWarningAndKeepsItsHelp) {
  ConfigProblem problem;
  problem.raise(50, "mail is not configured", "/help/mail");
  // The blank in front of "Error" comes from the argument: raiseLineError joins the two texts
  // without a separator. The level goes from 50 to 100, so the append is accepted.
  EXPECT_EQ(problem.raiseLineError(" Error in config: line 2").value_or("none").str(),
            "mail is not configured Error in config: line 2");
  Problem record = problem.snapshot();
  EXPECT_EQ(record.level, Problem::kErrorLevel);
  EXPECT_EQ(record.help.str(), "/help/mail");

  // The first bad line is the problem: a later one is not appended.
  EXPECT_FALSE(problem.raiseLineError("line 3").has_value());
  EXPECT_EQ(problem.snapshot().text.str(), "mail is not configured Error in config: line 2");
}

TEST(ConfigProblemTest, ClearingKeepsWhatEachCallerMustNotLose) {
  struct Case {
    int level;
    ProblemKind kind;
    bool clearedByWarningAcknowledgement;
    bool clearedByReload;
  };
  const Case cases[] = {
      {50, ProblemKind::kOrdinary, true, false},
      {95, ProblemKind::kReloadPending, true, true},
      {100, ProblemKind::kOrdinary, false, true},
      {120, ProblemKind::kOrdinary, false, true},
  };
  for (const Case& test : cases) {
    ConfigProblem acknowledged;
    acknowledged.raise(test.level, "text", "help", test.kind);
    EXPECT_EQ(acknowledged.clearWarning(), test.clearedByWarningAcknowledgement) << test.level;
    EXPECT_EQ(acknowledged.level(), test.clearedByWarningAcknowledgement ? 0 : test.level);

    // A second record is needed because clearWarning may already have emptied the first. The row
    // with 95 and kReloadPending is cleared by both calls, the one with 50 and kOrdinary by the
    // acknowledgement alone.
    ConfigProblem reloaded;
    reloaded.raise(test.level, "text", "help", test.kind);
    reloaded.clearForReload();
    const Problem record = reloaded.snapshot();
    EXPECT_EQ(record.level, test.clearedByReload ? 0 : test.level) << test.level;
    EXPECT_EQ(record.text.str(), test.clearedByReload ? "" : "text");
    EXPECT_EQ(record.help.str(), test.clearedByReload ? "" : "help");
  }
}

TEST(ConfigProblemTest, AClearedRecordTakesAnyProblemAgain) {
  ConfigProblem problem;
  problem.raise(100, "error", "/help");
  problem.clear();
  EXPECT_EQ(problem.snapshot().level, 0);
  // Level 10 would be refused while the error at 100 was in force, so success here shows that
  // clear also reset the level.
  EXPECT_TRUE(problem.raise(10, "warning", ""));
  EXPECT_EQ(problem.snapshot().kind, ProblemKind::kOrdinary);
}

// Readers racing a writer that raises level after level always see text, help and level
// of the same problem, and never a level going down.
TEST(ConfigProblemTest, ReadersSeeOneProblemAtATime) {
  ConfigProblem problem;
  constexpr int kLevels = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        const Problem record = problem.snapshot();
        const std::string expected = std::to_string(record.level);
        // Text and help are built from the level, so a snapshot at level 7 must hold "text 7" and
        // "help 7". Level 0 is exempt, as the record is still empty before the first raise.
        if (record.level < last ||
            (record.level > 0 && (record.text.str() != "text " + expected ||
                                  record.help.str() != "help " + expected))) {
          ++torn;
        }
        last = record.level;
      }
    });
  }
  for (int level = 1; level <= kLevels; ++level) {
    const std::string n = std::to_string(level);
    // Levels beyond kErrorLevel go on replacing each other, since raise compares numbers only: 101
    // still replaces 100.
    problem.raise(level, String("text ") + n.c_str(), String("help ") + n.c_str());
  }
  // Set after the last raise to end the readers' loops; without it the joins would never return.
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(problem.level(), kLevels);
}

}  // namespace
}  // namespace diduvuvir
