/*
 * Checks the record table without a daemon: starting values and index limits, the separation of
 * two tables, and the rule for a writer short of data. The tests build their own tables on the
 * stack, so no record state carries over between them.
 */
#include "writers/writer_state.h"

#include <gtest/gtest.h>

#include "base/exception.h"
#include "base/thread.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

TEST(WriterStates, RecordsKnowTheirPlaceAndStartFree) {
  WriterStates table;
  for (int i = 0; i < WriterState::kRecords; ++i) {
    EXPECT_EQ(table.at(i).index(), i);
    EXPECT_EQ(table.at(i).activity.load(), WriterState::kFree);
    EXPECT_EQ(table.at(i).mediumType().str(), "CD-R");
  }
  EXPECT_THROW_MESSAGE(table.at(WriterState::kRecords), "invalid writer index");
  EXPECT_THROW_MESSAGE(table.at(-1), "invalid writer index");
}

TEST(WriterStates, TwoTablesShareNothing) {
  WriterStates one;
  WriterStates other;
  const HolderToken connection = HolderToken::fresh();
  one.at(3).holder = connection;
  // forwardFrom refuses a sender while the record is free, so holder and activity must both be set
  // before it is called.
  one.at(3).activity = WriterState::kReserved;
  ASSERT_TRUE(one.at(3).forwardFrom(connection, "W3 setAcceptMedium"));
  // The current thread must not be null here, as held finds no record for a null one.
  one.at(3).owner = Thread::currentThread();
  other.at(3).holder = connection;
  EXPECT_EQ(other.at(3).takeForwardedCommand().str(), "");
  EXPECT_EQ(other.held(), nullptr);
  EXPECT_EQ(one.held(), &one.at(3));
  one.at(3).owner = nullptr;
}

TEST(WriterStates, AWriterRunsShortOfDataOnlyWhileWritingBelowAFullBuffer) {
  struct Case {
    int activity;
    int fifo;
    int record;
    int writers;  // records looked at
    bool runningShort;
  } cases[] = {
      {WriterState::kWriting, 99, 0, 1, true},
      {WriterState::kWriting, 0, 1, 2, true},
      {WriterState::kWriting, 100, 0, 1, false},  // a full buffer is no shortage
      {WriterState::kFixating, 10, 0, 1, false},  // only writing counts
      {WriterState::kCreatingImage, 10, 0, 1, false},
      {WriterState::kWriting, 50, 2, 2, false},   // not a configured writer
      {WriterState::kWriting, 50, 19, 99, true},  // more than the table: all of it
      {WriterState::kWriting, 50, 0, 0, false},
  };
  // With 2 writers the loop sees records 0 and 1, so record 2 at 50 percent does not count; 99
  // writers are cut to the table's size, which still reaches record 19.
  for (const Case& c : cases) {
    WriterStates table;
    table.at(c.record).activity = c.activity;
    table.at(c.record).fifo = c.fifo;
    EXPECT_EQ(table.writerRunningShort(c.writers), c.runningShort)
        << "activity " << c.activity << " fifo " << c.fifo << " record " << c.record << " of "
        << c.writers;
  }
}

}  // namespace
}  // namespace diduvuvir
