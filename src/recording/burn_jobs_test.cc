// The write jobs end to end against the virtual drive (its cdrecord, on a private
// VDRIVE_DIR) and real genisoimage, with a recording channel in place of the client.
#include "recording/burn_jobs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/thread.h"
#include "config/config.h"
#include "recording/drive_control.h"
#include "recording/recording_channel_fake.h"
#include "recording/recording_counters.h"
#include "spool/spool_test_util.h"
#include "spool/store.h"
#include "testing/test_support.h"
#include "testing/virtual_drives.h"
#include "writers/writer_queues.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::RecordingChannel;
using ::diduvuvir::testing::TempDir;
using ::diduvuvir::testing::VirtualDrives;

const std::string kBin = VirtualDrives::binDir();
constexpr const char* kMkisofs = "/usr/bin/genisoimage";
constexpr const char* kIsoinfo = "/usr/bin/isoinfo";
constexpr int kConnection = 7;

// The recording channel with waits that behave like the connection's: the queue wait
// polls the rank until the job heads a queue (parallel jobs must really wait their
// turn), and the disc wait sleeps a little instead of five seconds, after letting the
// operator act (`onDiscPoll`: the fixture's operator closes the trays the job opened).
// The two cancels are apart so a test can let the queue wait pass and cancel the disc
// wait.
class WaitingChannel : public RecordingChannel {
 public:
  int waitForService(Queue& queue, int limit, int job) override {
    while (queue.getRank(job) > limit) {
      if (cancelService) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
  bool waitForCancel(int) override {
    if (onDiscPoll) onDiscPoll();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++discPolls;
    return cancelDisc;
  }

  std::atomic<bool> cancelService{false};
  std::atomic<bool> cancelDisc{false};
  std::atomic<int> discPolls{0};
  // Set before the job starts; called from the job's threads.
  std::function<void()> onDiscPoll;
};

class BurnJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kMkisofs, X_OK) != 0 || ::access(kIsoinfo, X_OK) != 0) {
      GTEST_SKIP() << "genisoimage and isoinfo are needed";
    }
    ASSERT_EQ(::mkdir(root_.file("spool").c_str(), 0700), 0);
    config_.createItems();
    set("simulation", "on");
    set("cdrecordSimulationPath", kBin + "/cdrecord-dummy");
    set("mkisofsInternalPath", kMkisofs);
    set("defaultFilesDir", "");
    set("setSchedulerPath", "/bin/true");
    // No job here stops cdrecord at its last chance to quit: the grace time is not waited.
    set("gracetime", "0");
    set("logDir", root_.file("log"));
    config_.waitForCDFile = root_.file("no-such-message").c_str();
    channel_.onDiscPoll = [this] { operatorClosesTrays(); };
  }
  void TearDown() override {
    session_.reset();
    store_.reset();
  }

  // The operator pushes in the tray of the writer the waiting job holds (the drive's
  // loader puts a disc in) and that of every drive in `trays_`.
  void operatorClosesTrays() {
    std::vector<int> drives = trays_;
    if (WriterState* writer = states_.held()) drives.push_back(writer->index());
    for (int n : drives) {
      Process load(String(kBin + "/cdrecord-dummy"));
      load.addArg(String("dev=0,") + n + ",0");
      load.addArg("-load");
      load.runToEnd();
    }
  }

  // The operator takes the discs out of the drives in `trays_`, where the written ones are
  // kept (a tray closed at once would hold the same disc).
  void operatorTakesDiscsOut() {
    for (int n : trays_) vdrive({"eject", std::to_string(n)});
  }

  // The operator has gone: nobody closes a tray.
  void operatorAway() { channel_.onDiscPoll = nullptr; }

  std::string vdriveDir() const { return drives_.dir(); }

  void set(const char* name, const std::string& value) {
    config_.item(name).setFileValue(value.c_str());
    config_.item(name).activate();
  }

  void vdrive(const std::vector<std::string>& args) { drives_.vdrive(args); }

  // The lines of `program` run to its end.
  static std::vector<std::string> output(const std::string& program,
                                         const std::vector<std::string>& args) {
    Process process{String(program)};
    for (const std::string& arg : args) process.addArg(String(arg));
    process.start(nullptr);
    std::vector<std::string> lines;
    while (const char* line = process.nextLine(0)) lines.emplace_back(line);
    EXPECT_EQ(process.getResult(), 0) << program;
    return lines;
  }

  // Drive n's line of "vdrive status": "N open|closed TYPE blank|written|- SECTORS".
  std::string status(int n) { return drives_.statusOf(n); }

  // Whether the ISO image at `path` lists a file named `name`.
  static bool imageHolds(const std::string& path, const std::string& name) {
    for (const std::string& line : output(kIsoinfo, {"-l", "-i", path})) {
      if (line.find(name) != std::string::npos) return true;
    }
    return false;
  }

  // The discs drive n wrote and gave out.
  std::vector<std::string> keptDiscs(int n) {
    std::vector<std::string> discs;
    const std::string dir = vdriveDir() + "/" + std::to_string(n) + "/discs";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (struct dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.ends_with(".iso")) discs.push_back(dir + "/" + name);
      }
      ::closedir(d);
    }
    std::sort(discs.begin(), discs.end());
    return discs;
  }

  // Adds virtual drive `n` (writes CD-R and CD-RW unless `reader`; its loader puts in a
  // blank CD-R unless `noDiscs`) and its writer record.
  void addDrive(int n, bool reader = false, bool noDiscs = false) {
    std::vector<std::string> args{"add"};
    if (reader) args.insert(args.end(), {"--writes", "none"});
    if (noDiscs) args.insert(args.end(), {"--medium", "none"});
    vdrive(args);
    WriterRecord& record = config_.writers[static_cast<std::size_t>(n)];
    record.device = String("0,") + n + ",0";
    record.key = String("device.VDRIVE-") + n;
    record.rawDevice = String("/dev/sr") + n;
    record.imageFile = String(root_.file("spool/cdimage" + std::to_string(n) + ".iso"));
    record.name = reader ? "VDRIVE  DVD-ROM 16X" : "VDRIVE  CD-RW 48X";
    record.speedCD = reader ? 48 : 0;
    record.speedCDR = reader ? 0 : 48;
    record.speedCDRW = reader ? 0 : 24;
    config_.writerCount = n + 1;
    queues_ = std::make_unique<WriterQueues>(
        std::span<const WriterRecord>(config_.writers.data(), config_.writerCount));
  }

  void openSession() {
    StoreSettings settings;
    settings.spoolDir = root_.file("spool").c_str();
    store_ = std::make_unique<Store>(settings);
    session_ = store_->createSession(waiter_, kConnection, "user", "burn", true);
    ASSERT_TRUE(session_);
  }

  void putFile(const std::string& name, const std::string& content) {
    ::diduvuvir::testing::StringSource source(content);
    session_->putFile(String(name), source, static_cast<long long>(content.size()), 0644,
                      std::time(nullptr));
  }

  JobContext context() {
    return JobContext{
        .config = config_,
        .writers = states_,
        .queues = *queues_,
        .channel = channel_,
        .options = options_,
        .session = session_.get(),
        .connectionNumber = kConnection,
        .user = "user",
        .holder = holder_,
        .reservedBy = "anna@10.0.0.7",
        .connectionOpened = std::time(nullptr),
        .onReserved =
            [this](WriterState& writer) {
              // The record names its holder, and none of an earlier job's progress,
              // before the job uses it.
              EXPECT_EQ(writer.holder.load(), holder_) << writer.index();
              EXPECT_EQ(writer.reservedBy().str(), "anna@10.0.0.7") << writer.index();
              EXPECT_EQ(writer.percent.load(), 0) << writer.index();
              std::lock_guard guard(reservedLock_);
              reserved_.push_back(writer.index());
            },
        .counters = &counters_,
    };
  }

  // The writer is given back: free, no owner, naming nobody, without the last job's
  // progress, and `job` waits in no queue.
  void expectReleased(int writer, int job) {
    EXPECT_EQ(states_.at(writer).activity, WriterState::kFree) << writer;
    EXPECT_EQ(states_.at(writer).owner, nullptr) << writer;
    EXPECT_TRUE(states_.at(writer).holder.load().isNobody()) << writer;
    EXPECT_EQ(states_.at(writer).reservedBy().str(), "") << writer;
    EXPECT_EQ(states_.at(writer).percent.load(), 0) << writer;
    EXPECT_EQ(queues_->getRank(job), Queue::kNotQueued) << job;
    EXPECT_EQ(states_.held(), nullptr);
  }

  std::vector<std::string> replies() const {
    std::vector<std::string> out;
    for (const RecordingChannel::Sent& sent : channel_.sent()) {
      if (sent.kind == RecordingChannel::Sent::kOK) out.push_back(sent.text);
    }
    return out;
  }

  using Log = std::vector<std::pair<std::string, std::string>>;

  VirtualDrives drives_;
  TempDir root_;
  Config config_;
  WriterStates states_;
  const HolderToken holder_ = HolderToken::fresh();
  std::unique_ptr<WriterQueues> queues_;
  WaitingChannel channel_;
  SessionOptions options_;
  RecordingCounters counters_;
  ::diduvuvir::testing::FakeWaiter waiter_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Session> session_;
  // The writers reserved, in order; workers add to it too.
  std::mutex reservedLock_;
  std::vector<int> reserved_;
  // Further drives whose trays the operator closes.
  std::vector<int> trays_;
};

TEST_F(BurnJobsTest, ADataSessionIsWrittenAsAnImageTheDiscReads) {
  set("ejectOnDone", "off");
  addDrive(0);
  openSession();
  putFile("hello.txt", "hello, disc\n");
  // What an earlier job left in the record.
  states_.at(0).percent = 100;
  JobContext job = context();
  BurnJob burn(job);
  burn.burnSession();

  EXPECT_EQ(replies(), std::vector<std::string>{"cdrecord success"});
  std::vector<std::string> hints = channel_.lines("HINT");
  std::vector<std::string> stages;
  for (const char* stage :
       {"writer reserved", "CD detected", "making image", "image ready", "cdrecord started"}) {
    if (std::find(hints.begin(), hints.end(), stage) != hints.end()) stages.push_back(stage);
  }
  EXPECT_EQ(stages.size(), 5u) << ::testing::PrintToString(hints);
  EXPECT_EQ(channel_.sessionsLog(), (Log{{"S", "OK"}}));
  EXPECT_TRUE(imageHolds(vdriveDir() + "/0/medium.img", "HELLO.TXT"));
  EXPECT_TRUE(status(0).starts_with("0 closed CD-R written")) << status(0);
  // The image's volume ID stays with the session for its later images.
  EXPECT_FALSE(options_.volumeID.isEmpty());
  EXPECT_EQ(reserved_, std::vector<int>{0});
  EXPECT_GT(states_.at(0).startTime, 0);
  expectReleased(0, kConnection * 100);
}

// The connection changes the options during a wait under a lock of its own: the jobs of
// a burn must share that lock, not one of their own, or the two sides would not exclude
// each other.
TEST_F(BurnJobsTest, TheBurnGuardsTheOptionsWithTheLockTheContextBrings) {
  addDrive(0);
  addDrive(1);
  openSession();
  putFile("a.txt", "a\n");
  options_.copies = 2;
  std::mutex connectionLock;
  JobContext job = context();
  job.sharedLock = &connectionLock;
  std::mutex seenLock;
  std::vector<std::mutex*> seen;
  job.makeDrive = [&](int index, WriterState& writer) -> std::unique_ptr<DriveControl> {
    std::lock_guard guard(seenLock);
    seen.push_back(job.sharedLock);
    return std::make_unique<DriveControl>(config_, index, writer, channel_);
  };
  {
    BurnJob burn(job);
    burn.burnSession();
  }
  EXPECT_EQ(replies(), std::vector<std::string>{"cdrecord success"});
  EXPECT_EQ(seen, (std::vector<std::mutex*>{&connectionLock, &connectionLock}));
  EXPECT_EQ(job.sharedLock, &connectionLock);

  // Without one the burn brings its own for as long as it runs.
  JobContext alone = context();
  {
    BurnJob burn(alone);
    EXPECT_NE(alone.sharedLock, nullptr);
  }
  EXPECT_EQ(alone.sharedLock, nullptr);
}

TEST_F(BurnJobsTest, AnImageMadeBeforehandIsWrittenAndItsSpaceGivenBack) {
  set("ejectOnDone", "off");
  config_.imageOnTheFly = false;
  config_.removeSessions = true;
  addDrive(0);
  openSession();
  putFile("before.txt", std::string(300000, 'b'));
  JobContext job = context();
  BurnJob burn(job);
  burn.burnSession();

  EXPECT_EQ(replies(), std::vector<std::string>{"cdrecord success"});
  EXPECT_EQ(channel_.sessionsLog(), (Log{{"S", "OK"}}));
  EXPECT_TRUE(imageHolds(vdriveDir() + "/0/medium.img", "BEFORE.TXT"));
  // The image file was made (its size is known) and emptied after the job.
  EXPECT_GT(states_.at(0).imageKB, 0);
  struct stat st {};
  ASSERT_EQ(::stat(config_.writers[0].imageFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  expectReleased(0, kConnection * 100);
}

TEST_F(BurnJobsTest, CopiesAreSharedByTheWritersOfTheBurn) {
  addDrive(0);
  addDrive(1);
  openSession();
  putFile("a/b.txt", "copied three times\n");
  options_.copies = 3;
  JobContext job = context();
  BurnJob burn(job);
  burn.burnSession();

  EXPECT_EQ(replies(), std::vector<std::string>{"cdrecord success"});
  EXPECT_EQ(channel_.sessionsLog(), (Log{{"S", "OK"}, {"S", "OK"}, {"S", "OK"}}));
  // Each copy was written and given out on a disc of its own, by either writer (the last
  // ones are kept once they are taken out).
  trays_ = {0, 1};
  operatorTakesDiscsOut();
  std::vector<std::string> discs = keptDiscs(0);
  for (const std::string& disc : keptDiscs(1)) discs.push_back(disc);
  ASSERT_EQ(discs.size(), 3u);
  for (const std::string& disc : discs) EXPECT_TRUE(imageHolds(disc, "B.TXT")) << disc;
  // Both jobs ran, each on a writer of its own.
  std::sort(reserved_.begin(), reserved_.end());
  EXPECT_EQ(reserved_, (std::vector<int>{0, 1}));
  expectReleased(0, kConnection * 100);
  expectReleased(1, kConnection * 100 + 1);
}

TEST_F(BurnJobsTest, AWorkersFailedCopyDoesNotFailTheBurn) {
  addDrive(0);
  addDrive(1);
  // The connection's own job heads both queues first and takes writer 0; the worker's
  // writer breaks halfway.
  vdrive({"fault", "1", "media-error", "50"});
  openSession();
  putFile("x", std::string(4 << 20, 'x'));
  options_.copies = 2;
  JobContext job = context();
  BurnJob burn(job);
  burn.burnSession();

  EXPECT_EQ(replies(), std::vector<std::string>{"cdrecord success"});
  Log log = channel_.sessionsLog();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (Log{{"S", "OK"}, {"S", "write error"}}));
  // Both threads counted their copy; only the written one its bytes, which hold the file.
  EXPECT_EQ(counters_.sessionsWritten, 1u);
  EXPECT_EQ(counters_.sessionsFailed, 1u);
  EXPECT_GE(counters_.bytesWritten, 4u << 20);
  EXPECT_LT(counters_.bytesWritten, 5u << 20);
  EXPECT_EQ(counters_.bytesWritten % 1024, 0u);
  expectReleased(0, kConnection * 100);
  expectReleased(1, kConnection * 100 + 1);
}

TEST_F(BurnJobsTest, ABlankTOCThatAWriteOnceDiscRefusesIsSkipped) {
  set("ejectOnDone", "off");
  addDrive(0);
  openSession();
  putFile("y.txt", "y");
  options_.blankTOC = true;
  JobContext job = context();
  BurnJob burn(job);
  burn.burnSession();

  std::vector<std::string> hints = channel_.lines("HINT");
  EXPECT_NE(std::find(hints.begin(), hints.end(), "blanking TOC"), hints.end());
  EXPECT_EQ(replies(), std::vector<std::string>{"cdrecord success"});
  EXPECT_EQ(channel_.sessionsLog(), (Log{{"S", "OK"}}));
  EXPECT_TRUE(imageHolds(vdriveDir() + "/0/medium.img", "Y.TXT"));
}

TEST_F(BurnJobsTest, NoDiscBeforeTheDeadlineEndsTheReservation) {
  config_.waitForCD = 0;
  // A drive whose loader has no discs: its tray closes on nothing.
  addDrive(0, /*reader=*/false, /*noDiscs=*/true);
  operatorAway();
  openSession();
  putFile("x", "x");
  JobContext job = context();
  BurnJob burn(job);
  EXPECT_THROW_MESSAGE(burn.burnSession(), "reservation timeout");

  EXPECT_TRUE(replies().empty());
  EXPECT_GE(channel_.discPolls, 1);
  // The tray was closed again before the job gave up.
  EXPECT_TRUE(status(0).starts_with("0 closed")) << status(0);
  EXPECT_EQ(channel_.sessionsLog(), (Log{{"S", "reservation timeout"}}));
  expectReleased(0, kConnection * 100);
}

TEST_F(BurnJobsTest, ACancelDuringTheDiscWaitClosesTheTrayFirst) {
  // A drive whose loader has no discs: its tray closes on nothing.
  addDrive(0, /*reader=*/false, /*noDiscs=*/true);
  operatorAway();
  openSession();
  putFile("x", "x");
  channel_.cancelDisc = true;
  JobContext job = context();
  BurnJob burn(job);
  EXPECT_THROW_MESSAGE(burn.burnSession(), "reservation cancelled");

  EXPECT_TRUE(status(0).starts_with("0 closed")) << status(0);
  std::vector<std::string> hints = channel_.lines("HINT");
  EXPECT_NE(std::find(hints.begin(), hints.end(), "writer reserved"), hints.end());
  EXPECT_EQ(std::find(hints.begin(), hints.end(), "CD detected"), hints.end());
  EXPECT_EQ(channel_.sessionsLog(), (Log{{"S", "reservation cancelled"}}));
  expectReleased(0, kConnection * 100);
}

TEST_F(BurnJobsTest, ACancelInTheQueueReservesNothing) {
  addDrive(0);
  openSession();
  putFile("x", "x");
  // Another connection's job holds the head of the only queue.
  queues_->enqueue(99, "CD-R", 1);
  channel_.cancelService = true;
  JobContext job = context();
  BurnJob burn(job);
  EXPECT_THROW_MESSAGE(burn.burnSession(), "waiting for writer cancelled");

  EXPECT_TRUE(reserved_.empty());
  EXPECT_TRUE(channel_.sessionsLog().empty());
  expectReleased(0, kConnection * 100);
  EXPECT_EQ(queues_->getRank(99), 0);
}

TEST_F(BurnJobsTest, AFailedWriteLeavesItsMessageInTheSessionsLog) {
  addDrive(0);
  vdrive({"fault", "0", "media-error", "50"});
  openSession();
  putFile("x", std::string(4 << 20, 'x'));
  JobContext job = context();
  BurnJob burn(job);
  const std::string message = ::diduvuvir::testing::thrownMessage([&] { burn.burnSession(); });

  // The drive's words for the failing command.
  EXPECT_EQ(message, "write error");
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(channel_.sessionsLog(), (Log{{"S", message}}));
  EXPECT_EQ(counters_.sessionsFailed, 1u);
  EXPECT_EQ(counters_.sessionsWritten, 0u);
  // What a failed copy put on the disc is no written session's.
  EXPECT_EQ(counters_.bytesWritten, 0u);
  expectReleased(0, kConnection * 100);
}

TEST_F(BurnJobsTest, WhatCannotBeBurntIsRefusedBeforeAnyWriterIsTaken) {
  addDrive(0);
  openSession();
  {
    JobContext job = context();
    BurnJob burn(job);
    EXPECT_THROW_MESSAGE(burn.burnSession(), "empty session");
  }
  putFile("x", "x");
  options_.medium = "DVD+R";
  {
    JobContext job = context();
    BurnJob burn(job);
    EXPECT_THROW_MESSAGE(burn.burnSession(), "No 1x DVD+R writer available!");
  }
  EXPECT_TRUE(reserved_.empty());
  EXPECT_TRUE(channel_.sessionsLog().empty());
  expectReleased(0, kConnection * 100);
}

TEST_F(BurnJobsTest, FastBlankingEmptiesARewritableDisc) {
  set("ejectOnDone", "off");
  addDrive(0);
  // The tray opened at the reservation closes on the same disc.
  vdrive({"autoload", "0", "same"});
  const std::string image = root_.file("old.img");
  ::diduvuvir::testing::writeFile(image, std::string(2048 * 10, 'o'));
  vdrive({"insert", "0", "CD-RW", "--image", image});
  ASSERT_EQ(status(0), "0 closed CD-RW written 10");
  JobContext job = context();
  BlankJob blank(job);
  blank.blankDisc("blank fast");

  EXPECT_EQ(status(0), "0 closed CD-RW blank 0");
  EXPECT_EQ(replies(), std::vector<std::string>{"cdrecord success"});
  std::vector<std::string> hints = channel_.lines("HINT");
  EXPECT_NE(std::find(hints.begin(), hints.end(), "cdrecord started"), hints.end());
  EXPECT_EQ(states_.at(0).blank, 1);
  EXPECT_EQ(reserved_, std::vector<int>{0});
  expectReleased(0, kConnection);
}

TEST_F(BurnJobsTest, BlankingAWriteOnceDiscFailsAndFreesTheWriter) {
  addDrive(0);
  JobContext job = context();
  BlankJob blank(job);
  EXPECT_THROW_MESSAGE(blank.blankDisc("blank all"), "cannot write medium - incompatible format");
  EXPECT_TRUE(replies().empty());
  expectReleased(0, kConnection);
}

TEST_F(BurnJobsTest, ACopyOfTheReadersDiscIsWrittenForEveryCopyAsked) {
  // The master disc: an ISO image in the reader, whose tray closes on it again.
  const std::string tree = root_.file("master");
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  ::diduvuvir::testing::writeFile(tree + "/master.txt", "the master\n");
  const std::string master = root_.file("master.iso");
  output(kMkisofs, {"-quiet", "-o", master, tree});
  addDrive(0, /*reader=*/true);
  addDrive(1);
  vdrive({"autoload", "0", "same"});
  vdrive({"insert", "0", "CD-ROM", "--image", master});
  trays_ = {0};
  options_.copies = 2;
  JobContext job = context();
  CopyJob copy(job);
  copy.burnCopy();

  EXPECT_EQ(replies(), std::vector<std::string>{"cdrecord success"});
  std::vector<std::string> info = channel_.lines("INFO");
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "Please insert the master CD into the drive No. 1 (VDRIVE  DVD-ROM 16X)!"),
            info.end())
      << ::testing::PrintToString(info);
  EXPECT_EQ(channel_.sessionsLog(), (Log{{"C", "OK"}, {"C", "OK"}}));
  EXPECT_EQ(counters_.sessionsWritten, 2u);
  EXPECT_EQ(counters_.sessionsFailed, 0u);
  EXPECT_GT(counters_.bytesWritten, 0u);
  // Every copy is given out as soon as it is written (the last is kept once it is taken
  // out).
  trays_ = {1};
  operatorTakesDiscsOut();
  std::vector<std::string> discs = keptDiscs(1);
  ASSERT_EQ(discs.size(), 2u);
  for (const std::string& disc : discs) EXPECT_TRUE(imageHolds(disc, "MASTER.TXT")) << disc;
  EXPECT_EQ(reserved_, (std::vector<int>{0, 1}));
  expectReleased(1, kConnection);
  expectReleased(0, -kConnection);
}

// With cdrdao the copy goes from drive to drive, and only a copy that begins with a data
// track is verified: an audio disc has no file system to compare.
TEST_F(BurnJobsTest, WithCdrdaoOnlyACopyThatBeginsWithDataIsVerified) {
  if (::access("/usr/bin/sox", X_OK) != 0) GTEST_SKIP() << "sox is not installed";
  set("cdrdao", "on");
  set("cdrdaoSimulationPath", kBin + "/cdrdao-dummy");
  const std::string tree = root_.file("master");
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  ::diduvuvir::testing::writeFile(tree + "/master.txt", "the master\n");
  const std::string master = root_.file("master.iso");
  output(kMkisofs, {"-quiet", "-o", master, tree});
  // The master's drive can write, so that it can burn the audio master too; it reads CDs.
  addDrive(0);
  config_.writers[0].speedCD = 48;
  addDrive(1);
  vdrive({"autoload", "0", "same"});
  trays_ = {0};
  options_.verify = true;
  int verified = 0;
  auto copyOnce = [&] {
    JobContext job = context();
    job.verify = [&](const JobContext&, DriveControl&) { ++verified; };
    CopyJob(job).burnCopy();
    EXPECT_EQ(replies().back(), "cdrecord success");
    expectReleased(1, kConnection);
    expectReleased(0, -kConnection);
  };

  vdrive({"insert", "0", "CD-ROM", "--image", master});
  copyOnce();
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(channel_.lines("HINT").back(), "Track 01: 0 of 0");
  trays_ = {1};
  operatorTakesDiscsOut();
  trays_ = {0, 1};
  operatorClosesTrays();
  std::vector<std::string> discs = keptDiscs(1);
  ASSERT_EQ(discs.size(), 1u);
  EXPECT_TRUE(imageHolds(discs[0], "MASTER.TXT"));

  const std::string wav = root_.file("tone.wav");
  output("/usr/bin/sox",
         {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1", "sine", "440"});
  vdrive({"insert", "0", "CD-R"});
  output(kBin + "/cdrecord-dummy", {"dev=0,0,0", "gracetime=0", wav});
  trays_ = {0};
  copyOnce();
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(channel_.sessionsLog(), (Log{{"C", "OK"}, {"C", "OK"}}));
  trays_ = {1};
  operatorTakesDiscsOut();
  ASSERT_EQ(keptDiscs(1).size(), 2u);
  const std::string samples = vdriveDir() + "/1/discs/002-01.cdda";
  EXPECT_EQ(::diduvuvir::testing::readFile(samples),
            ::diduvuvir::testing::readFile(vdriveDir() + "/0/track01.cdda"));
}

}  // namespace
}  // namespace diduvuvir
