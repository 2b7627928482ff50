#include "writers/writer_queues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::TempDir;
using ::diduvuvir::testing::Watchdog;

// Writer `writer`'s queue as the status pages list it: the rank of `job` there
// (Queue::kNotQueued when absent) and the number of jobs it holds. Both throw
// "invalid writer index" for a writer without a queue.
int rankIn(WriterQueues& queues, int writer, int job) {
  const std::vector<int> jobs = queues.queueOf(writer);
  const auto at = std::find(jobs.begin(), jobs.end(), job);
  return at == jobs.end() ? Queue::kNotQueued : static_cast<int>(at - jobs.begin());
}
int jobsIn(WriterQueues& queues, int writer) {
  return static_cast<int>(queues.queueOf(writer).size());
}

// A writer record with the given speeds per medium type ("CD-R" = 8, ...); 0 elsewhere.
WriterRecord writer(std::initializer_list<std::pair<std::string_view, int>> speeds,
                    const char* name = "") {
  WriterRecord record;
  record.name = name;
  for (const auto& [medium, speed] : speeds) {
    int* field = medium == "CD"       ? &record.speedCD
                 : medium == "CD-R"   ? &record.speedCDR
                 : medium == "CD-RW"  ? &record.speedCDRW
                 : medium == "DVD"    ? &record.speedDVD
                 : medium == "DVD-R"  ? &record.speedDVDR
                 : medium == "DVD-RW" ? &record.speedDVDRW
                 : medium == "DVD+R"  ? &record.speedDVDplusR
                                      : &record.speedDVDplusRW;
    *field = speed;
  }
  return record;
}

// The queues `job` stands in, as "0,2"; "" for none.
std::string queuesOf(WriterQueues& queues, int job) {
  std::string joined;
  for (int i = 0; i < queues.numOfQueues(); ++i) {
    if (rankIn(queues, i, job) == Queue::kNotQueued) continue;
    if (!joined.empty()) joined += ',';
    joined += std::to_string(i);
  }
  return joined;
}

// Writer 0 writes CDs fast, writer 1 rewritable CDs and DVD+RW, writer 2 only DVDs.
const std::vector<WriterRecord> kMixedWriters = {
    writer({{"CD", 32}, {"CD-R", 16}, {"CD-RW", 4}}),
    writer({{"CD-R", 8}, {"CD-RW", 10}, {"DVD+RW", 4}}),
    writer({{"DVD", 16}, {"DVD-R", 8}, {"DVD-RW", 4}, {"DVD+R", 8}}),
};

TEST(WriterQueues, AJobJoinsTheWritersThatTakeItsMediumAtItsSpeed) {
  struct Case {
    const char* medium;
    int speed;
    const char* queues;  // the queues joined; "" when refused
    const char* refusal;
  } cases[] = {
      {"CD-RW", 8, "1", ""},  // writer 0 does CD-RW at 4x only
      {"CD-R", 8, "0,1", ""},
      {"CD-R", 12, "0", ""},
      {"", 0, "0,1", ""},  // an empty medium means CD-R, speed 0 means 1x
      {"CD", 1, "0", ""},
      {"DVD", 16, "2", ""},
      {"DVD+RW", 1, "1", ""},
      {"CD-RW", -1, "0,1", ""},  // below 1x, but still only writers that take CD-RW
      {"CD-R", 17, "", "No 17x CD-R writer available!"},
      {"DVD-R", 0, "2", ""},
      {"DVD-RW", 8, "", "No 8x DVD-RW writer available!"},
      {"cd-r", 1, "", "No 1x cd-r writer available!"},  // medium names are exact
      {"BD-R", 0, "", "No 1x BD-R writer available!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.medium) + " at " + std::to_string(c.speed));
    WriterQueues queues(kMixedWriters);
    const std::string expected = c.queues;
    const int joined =
        expected.empty() ? 0
                         : 1 + static_cast<int>(std::count(expected.begin(), expected.end(), ','));
    EXPECT_EQ(queues.qualifyingWriters(c.medium, c.speed), joined);
    if (*c.refusal) {
      EXPECT_THROW_MESSAGE(queues.enqueue(700, c.medium, c.speed), c.refusal);
    } else {
      EXPECT_EQ(queues.enqueue(700, c.medium, c.speed), joined);
    }
    EXPECT_EQ(queuesOf(queues, 700), c.queues);
  }
}

TEST(WriterQueues, WithoutWritersEveryJobIsRefused) {
  WriterQueues queues{std::span<const WriterRecord>()};
  EXPECT_EQ(queues.numOfQueues(), 0);
  EXPECT_THROW_MESSAGE(queues.enqueue(100, "", 0), "No 1x CD-R writer available!");
  EXPECT_EQ(queues.getRank(100), Queue::kNotQueued);
  EXPECT_EQ(queues.claim(100), -1);
  EXPECT_THROW_MESSAGE(rankIn(queues, 0, 100), "invalid writer index");
}

// Two CD-R writers; only writer 0 is fast enough for 12x.
class TwoWriters : public ::testing::Test {
 protected:
  const std::vector<WriterRecord> writers_ = {writer({{"CD-R", 16}}), writer({{"CD-R", 8}})};
  WriterQueues queues_{writers_};
};

TEST_F(TwoWriters, TheRankIsTheBestPlaceInAnyQueue) {
  queues_.enqueue(100, "CD-R", 12);  // 0: [100]
  queues_.enqueue(200, "CD-R", 12);  // 0: [100, 200]
  queues_.enqueue(300, "CD-R", 1);   // 0: [100, 200, 300]  1: [300]
  queues_.enqueue(400, "CD-R", 1);   // 0: [..., 300, 400]  1: [300, 400]
  // The waiting code sees one queue.
  Queue& asOne = queues_;
  EXPECT_EQ(asOne.getRank(100), 0);
  EXPECT_EQ(asOne.getRank(200), 1);
  EXPECT_EQ(asOne.getRank(300), 0);  // ranks 2 and 0
  EXPECT_EQ(asOne.getRank(400), 1);  // ranks 3 and 1
  EXPECT_EQ(asOne.getRank(500), Queue::kNotQueued);
  EXPECT_THROW_MESSAGE(asOne.add(500), "Internal error: WriterQueues::add");
  EXPECT_EQ(asOne.getRank(500), Queue::kNotQueued);
}

TEST_F(TwoWriters, AClaimTakesTheWriterTheJobHeadsAndLeavesTheOtherQueues) {
  queues_.enqueue(100, "CD-R", 12);
  queues_.enqueue(200, "CD-R", 12);
  queues_.enqueue(300, "CD-R", 1);  // rank 2 on writer 0, head of writer 1
  EXPECT_EQ(queues_.claim(300), 1);
  EXPECT_EQ(queuesOf(queues_, 300), "1");  // it keeps writer 1 blocked at the head
  EXPECT_EQ(jobsIn(queues_, 0), 2);

  queues_.enqueue(400, "CD-R", 1);  // behind 200 on writer 0 and behind 300 on writer 1
  EXPECT_EQ(queues_.getRank(400), 1);
  // A job that heads no queue gets no writer and has left them all.
  EXPECT_EQ(queues_.claim(400), -1);
  EXPECT_EQ(queues_.getRank(400), Queue::kNotQueued);

  // Heading both queues, the first writer wins and the other is free for the next job.
  queues_.remove(300);
  queues_.remove(100);
  queues_.remove(200);
  queues_.enqueue(500, "CD-R", 1);
  queues_.enqueue(600, "CD-R", 1);
  EXPECT_EQ(queues_.claim(500), 0);
  EXPECT_EQ(queuesOf(queues_, 500), "0");
  EXPECT_EQ(queues_.getRank(600), 0);
  EXPECT_EQ(queues_.claim(600), 1);
  EXPECT_EQ(queuesOf(queues_, 600), "1");
}

TEST_F(TwoWriters, RemoveTakesAJobOutOfEveryQueueKeepingTheOrder) {
  queues_.enqueue(100, "CD-R", 1);
  queues_.enqueue(200, "CD-R", 12);
  queues_.enqueue(300, "CD-R", 1);
  queues_.remove(100);
  EXPECT_EQ(queues_.getRank(100), Queue::kNotQueued);
  EXPECT_EQ(rankIn(queues_, 0, 200), 0);
  EXPECT_EQ(rankIn(queues_, 0, 300), 1);
  EXPECT_EQ(rankIn(queues_, 1, 300), 0);
  queues_.remove(100);  // gone already
  queues_.remove(-5);   // never there
  EXPECT_EQ(jobsIn(queues_, 0) + jobsIn(queues_, 1), 3);
}

TEST(WriterQueues, AFullQueueRefusesTheJobEverywhere) {
  // The fast writer comes second, so a 1x job has joined writer 0 before it meets the
  // full queue.
  const std::vector<WriterRecord> writers = {writer({{"CD-R", 8}}), writer({{"CD-R", 16}})};
  WriterQueues queues(writers);
  for (int job = 0; job < Queue::kCapacity; ++job) queues.enqueue(job, "CD-R", 12);
  EXPECT_THROW_MESSAGE(queues.enqueue(5000, "CD-R", 12), "too many users at the same time");
  // A job left half queued would head writer 0 some day and block it for ever.
  EXPECT_THROW_MESSAGE(queues.enqueue(5001, "CD-R", 1), "too many users at the same time");
  EXPECT_EQ(queues.getRank(5001), Queue::kNotQueued);
  EXPECT_EQ(jobsIn(queues, 0), 0);
  queues.remove(0);
  EXPECT_EQ(queues.enqueue(5001, "CD-R", 1), 2);
  EXPECT_EQ(rankIn(queues, 0, 5001), 0);
  EXPECT_EQ(rankIn(queues, 1, 5001), Queue::kCapacity - 1);
}

class WriterQueuesLog : public ::testing::Test {
 protected:
  void SetUp() override {
    theLog().setLogDir(dir_.path().c_str());
    theLog().setLogLevel(5);
    theLog().open(false);
  }
  void TearDown() override {
    theLog().setLogLevel(1);
    theLog().setDebug("");
  }
  std::string logText() const {
    return ::diduvuvir::testing::readFile(theLog().logFilePath().c_str());
  }
  TempDir dir_;
};

TEST_F(WriterQueuesLog, InitQueuesMakesOneQueuePerWriterInUse) {
  Config config;
  config.writers[0] = writer({{"CD-R", 8}}, "ACME RW-9 1.0");
  config.writers[1] = writer({{"CD-R", 4}}, "ACME RW-7 1.1");
  config.writers[2] = writer({{"CD-R", 52}}, "unused");
  config.writerCount = 2;
  const auto queues = WriterQueues::initQueues(config);
  EXPECT_EQ(queues->numOfQueues(), 2);
  EXPECT_THROW_MESSAGE(queues->enqueue(100, "CD-R", 10), "No 10x CD-R writer available!");
  const std::string log = logText();
  EXPECT_NE(log.find("numOfQueues = 2"), std::string::npos) << log;
  EXPECT_NE(log.find("CD-writer used: \"ACME RW-9 1.0\""), std::string::npos) << log;
}

TEST_F(WriterQueuesLog, GetRankTellsEachQueueInDebugMode) {
  theLog().setDebug("WriterQueues");
  const std::vector<WriterRecord> writers = {writer({{"CD-R", 8}}), writer({{"CD-R", 8}})};
  WriterQueues queues(writers);
  queues.enqueue(100, "CD-R", 1);
  queues.enqueue(200, "CD-R", 1);
  EXPECT_EQ(queues.getRank(200), 1);
  const std::string log = logText();
  EXPECT_NE(log.find("WriterQueues getRank queue = 0 rank = 1"), std::string::npos) << log;
  EXPECT_NE(log.find("WriterQueues getRank queue = 1 rank = 1"), std::string::npos) << log;
}

TEST(WriterQueuesThreads, JobsEnqueuedAtOnceStandInTheSameOrderEverywhere) {
  Watchdog watchdog(60, "concurrent enqueue");
  // Writers 0 and 1 take CD-R only, writers 2 and 3 CD-R and CD-RW.
  const std::vector<WriterRecord> writers = {writer({{"CD-R", 8}}), writer({{"CD-R", 8}}),
                                             writer({{"CD-R", 8}, {"CD-RW", 4}}),
                                             writer({{"CD-R", 8}, {"CD-RW", 4}})};
  WriterQueues queues(writers);
  constexpr int kThreads = 8;
  constexpr int kJobsEach = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queues, t] {
      for (int j = 0; j < kJobsEach; ++j) {
        queues.enqueue(t * 100 + j, j % 2 ? "CD-RW" : "CD-R", 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Each queue's jobs in queue order.
  std::array<std::vector<int>, 4> order;
  for (int i = 0; i < 4; ++i) {
    order[i].assign(static_cast<std::size_t>(jobsIn(queues, i)), -1);
    for (int t = 0; t < kThreads; ++t) {
      for (int j = 0; j < kJobsEach; ++j) {
        const int rank = rankIn(queues, i, t * 100 + j);
        if (rank != Queue::kNotQueued) order[i][static_cast<std::size_t>(rank)] = t * 100 + j;
      }
    }
  }
  EXPECT_EQ(order[0].size(), static_cast<std::size_t>(kThreads * kJobsEach / 2));
  EXPECT_EQ(order[2].size(), static_cast<std::size_t>(kThreads * kJobsEach));
  EXPECT_EQ(order[0], order[1]);
  EXPECT_EQ(order[2], order[3]);
  // The CD-R jobs stand in writer 2's queue in the order they have on writer 0.
  std::vector<int> cdrOnTwo;
  std::copy_if(order[2].begin(), order[2].end(), std::back_inserter(cdrOnTwo),
               [](int job) { return job % 2 == 0; });
  EXPECT_EQ(cdrOnTwo, order[0]);
}

// Threads play jobs end to end: enqueue, wait for rank 0 (some cancel instead), claim,
// hold the writer a moment, remove. No two jobs may hold one writer at a time, a job
// that reached rank 0 must get a writer, and it must be one that takes its medium.
TEST(WriterQueuesThreads, ConcurrentJobsNeverShareAWriterAndLeaveTheQueuesEmpty) {
  Watchdog watchdog(120, "concurrent jobs");
  const std::vector<WriterRecord> writers = {
      writer({{"CD-R", 8}}), writer({{"CD-R", 8}, {"CD-RW", 4}}), writer({{"CD-RW", 4}})};
  WriterQueues queues(writers);
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::array<std::atomic<int>, 3> holder;
  for (auto& h : holder) h = -1;
  std::atomic<int> shared{0};
  std::atomic<int> noWriter{0};
  std::atomic<int> wrongMedium{0};
  std::atomic<int> served{0};
  std::atomic<int> cancelled{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int job = (t + 1) * 100 + round;
        const char* medium = (t + round) % 3 == 0 ? "CD-RW" : "CD-R";
        queues.enqueue(job, medium, 1);
        if (round % 7 == 3) {
          queues.getRank(job);
          queues.remove(job);
          ++cancelled;
          continue;
        }
        while (queues.getRank(job) > 0) std::this_thread::yield();
        const int writer = queues.claim(job);
        if (writer < 0) {
          ++noWriter;
          queues.remove(job);
          continue;
        }
        if (WriterQueues::speedFor(writers[static_cast<std::size_t>(writer)], medium) <= 0) {
          ++wrongMedium;
        }
        int free = -1;
        if (!holder[static_cast<std::size_t>(writer)].compare_exchange_strong(free, job)) {
          ++shared;
        }
        std::this_thread::yield();
        holder[static_cast<std::size_t>(writer)] = -1;
        queues.remove(job);
        ++served;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(noWriter.load(), 0);
  EXPECT_EQ(wrongMedium.load(), 0);
  EXPECT_EQ(served.load() + cancelled.load(), kThreads * kRounds);
  for (int i = 0; i < queues.numOfQueues(); ++i) EXPECT_EQ(jobsIn(queues, i), 0) << "queue " << i;
}

}  // namespace
}  // namespace diduvuvir
