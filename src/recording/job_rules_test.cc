// The decisions of the write jobs that need no drive.
#include "recording/job_rules.h"

#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "testing/test_support.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::TempDir;

TEST(JobRules, SessionTypeFollowsTheFirstTrack) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("track001").c_str(), 0700), 0);
  // A directory named like audio is still a data session: the disk decides first.
  ASSERT_EQ(::mkdir(dir.file("track002.wav").c_str(), 0700), 0);
  ::diduvuvir::testing::writeFile(dir.file("track003.wav"), "RIFF");
  ::diduvuvir::testing::writeFile(dir.file("track004.iso"), "iso");
  struct Case {
    std::string track;
    const char* cd;
    const char* dvd;
  } cases[] = {
      {dir.file("track001"), "S", "SD"},
      {dir.file("track002.wav"), "S", "SD"},
      {dir.file("track003.wav"), "A", "AD"},
      {dir.file("track004.iso"), "I", "ID"},
      // Only the file name's ending counts, with its case.
      {dir.file("track003.wav") + "/x.iso", "I", "ID"},
      {dir.file("track005.WAV"), "I", "ID"},
      {dir.file("track006.wav.iso"), "I", "ID"},
      {"track007.wav", "A", "AD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JobRules::sessionType(String(c.track), false).str(), c.cd) << c.track;
    EXPECT_EQ(JobRules::sessionType(String(c.track), true).str(), c.dvd) << c.track;
  }
}

TEST(JobRules, BlankModeIsTheFirstModeWordBetweenBlanks) {
  ::diduvuvir::testing::expectExchanges(
      {
          {"blank all", "all"},
          {"blank fast", "fast"},
          {"blank session", "session"},
          {"blank", "none"},
          {"blank ", "none"},
          {"blank fastest", "none"},
          {"blank -all", "none"},
          {"blank all-fast", "none"},
          // "all" is tested before "fast" whatever the order on the line.
          {"blank fast all", "all"},
          {"blank session fast", "fast"},
          {"blank  session  ", "session"},
          // The command word is never a mode; a tab is not a blank.
          {"all", "none"},
          {"blank\tfast", "none"},
      },
      [](const std::string& line) {
        const std::optional<String> mode = JobRules::blankMode(String(line));
        return mode ? mode->str() : std::string("none");
      });
}

TEST(JobRules, ParallelJobsNeverExceedWritersOrCopies) {
  EXPECT_EQ(JobRules::parallelJobs(2, 3), 2);
  EXPECT_EQ(JobRules::parallelJobs(5, 1), 1);
  EXPECT_EQ(JobRules::parallelJobs(3, 3), 3);
  EXPECT_EQ(JobRules::parallelJobs(0, 3), 0);
  EXPECT_EQ(JobRules::parallelJobs(4, 0), 0);
  EXPECT_EQ(JobRules::parallelJobs(4, -1), 0);
}

TEST(CopyPool, EveryCopyIsTakenExactlyOnceByConcurrentJobs) {
  constexpr int kCopies = 5000;
  CopyPool pool(kCopies);
  std::atomic<int> taken{0};
  std::vector<std::thread> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.emplace_back([&] {
      while (pool.take()) ++taken;
    });
  }
  for (std::thread& job : jobs) job.join();
  EXPECT_EQ(taken, kCopies);
  EXPECT_EQ(pool.left(), 0);
  EXPECT_FALSE(pool.take());
  EXPECT_EQ(pool.left(), 0);

  // A new burn starts over; no copies (or a negative count) gives none.
  pool.reset(1);
  EXPECT_TRUE(pool.take());
  EXPECT_FALSE(pool.take());
  pool.reset(-2);
  EXPECT_FALSE(pool.take());
}

}  // namespace
}  // namespace diduvuvir
