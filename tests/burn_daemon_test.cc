// Burning with the real daemon over real sockets on virtual drives: data and audio
// sessions read back with the real ISO tools, appended sessions, copies spread over two
// writers, the queue and disc waits with their cancels and time-out, burning offline,
// blanking, disc copies, image streaming, and the failure paths, each of which must leave
// the writer free and the queues empty.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_clients.h"
#include "job_clients.h"
#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using testing::anyStartsWith;
using testing::contains;
using testing::isoinfo;
using testing::job;
using testing::joined;
using testing::kFastDrives;
using testing::kJobMs;
using testing::LineClient;
using testing::Lines;
using testing::logTail;
using testing::medium;
using testing::PrivateRoot;
using testing::RunningDaemon;
using testing::sessionsLog;
using testing::sessionWith;
using testing::upload;
using testing::withLog;

// The discs taken out of `drive` so far, oldest first.
std::vector<std::string> keptDiscs(const PrivateRoot& root, int drive) {
  std::vector<std::string> discs;
  const fs::path dir = fs::path(root.vdriveDir()) / std::to_string(drive) / "discs";
  if (!fs::is_directory(dir)) return discs;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".iso") discs.push_back(e.path().string());
  }
  std::sort(discs.begin(), discs.end());
  return discs;
}

bool waitFor(const std::function<bool()>& done, int ms = 30000) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A job reply must end the writer's job for good: the next job gets the writer at once,
// without waiting in its queue, and writes.
void expectWriterFree(const RunningDaemon& daemon) {
  auto probe = sessionWith(daemon, {{"probe.txt", "probe"}});
  const Lines reply = job(*probe, daemon, "burnSession");
  EXPECT_EQ(reply.back(), "OK cdrecord success") << joined(reply);
  EXPECT_FALSE(anyStartsWith(reply, "HINT rank")) << joined(reply);
}

TEST(BurnDaemon, ADataSessionIsWrittenAndReadsBackWithItsLabels) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  const std::string text(100000, 'x');
  auto client = sessionWith(daemon, {{"docs/readme.txt", "hello disc\n"}, {"big.bin", text}});
  EXPECT_EQ(client->command("setVolumeID OUR_DISC"), Lines{"OK "});
  EXPECT_EQ(client->command("setWriteProtection K123"), Lines{"OK "});
  const Lines reply = job(*client, daemon, "burnSession");
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  for (const char* stage : {"HINT writer reserved", "HINT CD detected", "HINT making image",
                            "HINT image ready", "HINT cdrecord started"}) {
    EXPECT_TRUE(contains(reply, stage)) << stage << "\n" << joined(reply);
  }
  EXPECT_TRUE(anyStartsWith(reply, "HINT Track 01: ")) << joined(reply);
  EXPECT_TRUE(anyStartsWith(reply, "HINT percentDone ")) << joined(reply);

  const std::string img = medium(root, 0);
  const std::string labels = isoinfo({"-d", "-i", img});
  EXPECT_NE(labels.find("Volume id: OUR_DISC"), std::string::npos) << labels;
  EXPECT_NE(labels.find("Data preparer id: Key: K123, DIDuvuvir Pro 2.6.7"), std::string::npos)
      << labels;
  EXPECT_TRUE(std::regex_search(labels, std::regex("Publisher id: \\d{8} \\d\\d:\\d\\d:\\d\\d, "
                                                   "User: unknown, Org: ")))
      << labels;
  EXPECT_EQ(isoinfo({"-R", "-x", "/docs/readme.txt", "-i", img}), "hello disc\n");
  EXPECT_TRUE(isoinfo({"-R", "-x", "/big.bin", "-i", img}) == text);

  const std::vector<std::string> log = sessionsLog(root);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" S OK"), std::string::npos) << log[0];
}

TEST(BurnDaemon, AnAudioSessionOfThreeTracksGivesADiscOfThreeTracks) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  for (int seconds : {1, 2, 3}) {
    const std::string wav = root.dir() + "/t" + std::to_string(seconds) + ".wav";
    testing::run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                  std::to_string(seconds), "sine", "440"});
    const std::string bytes = testing::readFile(wav);
    ASSERT_FALSE(bytes.empty()) << "sox made no " << wav;
    ASSERT_EQ(upload(*client, "putTrack wav " + std::to_string(bytes.size()), bytes),
              Lines{"OK file stored"});
  }
  const Lines reply = job(*client, daemon, "burnSession");
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  const std::string toc = testing::run({root.binDir() + "/cdrecord-dummy", "dev=0,0,0", "-toc"});
  for (const char* track : {"track:   1", "track:   2", "track:   3"})
    EXPECT_NE(toc.find(track), std::string::npos) << toc;
  EXPECT_EQ(toc.find("track:   4"), std::string::npos) << toc;
  const std::vector<std::string> log = sessionsLog(root);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" A OK"), std::string::npos) << log[0];
}

TEST(BurnDaemon, ASecondSessionIsAppendedAndBothSessionsFilesAreVisible) {
  PrivateRoot root(1);
  // The person at the drive puts the same disc back when the server opens the tray. Set
  // before the daemon starts, whose detection of its writers runs the drive's tools.
  root.vdrive({"autoload", "0", "same"});
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  {
    auto first = sessionWith(daemon, {{"first.txt", "one"}});
    const Lines reply = job(*first, daemon, "burnSession multi");
    ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  }
  auto second = sessionWith(daemon, {{"second.txt", "two"}});
  const Lines reply = job(*second, daemon, "burnSession multi");
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_TRUE(anyStartsWith(reply, "HINT msinfo ")) << joined(reply);

  // The last session starts where -msinfo says; read from there it lists both files.
  const std::string msinfo =
      testing::run({root.binDir() + "/cdrecord-dummy", "dev=0,0,0", "-msinfo"});
  const std::string last = msinfo.substr(0, msinfo.find(','));
  const std::string listing = isoinfo({"-R", "-l", "-i", medium(root, 0), "-T", last});
  EXPECT_NE(listing.find("first.txt"), std::string::npos) << listing << msinfo;
  EXPECT_NE(listing.find("second.txt"), std::string::npos) << listing << msinfo;
}

TEST(BurnDaemon, ThreeCopiesAreSharedBetweenTwoWriters) {
  PrivateRoot root(2);
  RunningDaemon daemon(root, withLog({}), kFastDrives);
  auto client = sessionWith(daemon, {{"copy.txt", "copied"}});
  EXPECT_EQ(client->command("setCopies 3"), Lines{"OK "});
  const Lines reply = job(*client, daemon, "burnSession");
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  // The worker's copies may still be logged a moment after the reply.
  ASSERT_TRUE(waitFor([&] { return sessionsLog(root).size() == 3; })) << daemon.output();
  const std::vector<std::string> discs0 = keptDiscs(root, 0), discs1 = keptDiscs(root, 1);
  EXPECT_EQ(discs0.size() + discs1.size(), 3u);
  EXPECT_FALSE(discs0.empty());
  EXPECT_FALSE(discs1.empty());
  for (const auto& discs : {discs0, discs1}) {
    for (const std::string& disc : discs)
      EXPECT_EQ(isoinfo({"-R", "-x", "/copy.txt", "-i", disc}), "copied") << disc;
  }
  for (const std::string& line : sessionsLog(root))
    EXPECT_NE(line.find(" S OK"), std::string::npos);
}

TEST(BurnDaemon, AQueuedJobSeesItsRankAndCanCancel) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({}), kFastDrives);
  // The drive finds no disc: the first job holds the writer while it waits.
  root.vdrive({"fault", "0", "no-medium"});
  auto holder = sessionWith(daemon, {{"a.txt", "a"}});
  holder->send("burnSession");
  Lines seen;
  while (!contains(seen, "HINT writer reserved")) seen.push_back(holder->readLine(kJobMs));

  auto waiter = sessionWith(daemon, {{"b.txt", "b"}});
  waiter->send("burnSession");
  Lines waiting;
  while (!contains(waiting, "HINT rank 1")) waiting.push_back(waiter->readLine(kJobMs));
  // The writer report names the writer and what it does.
  while (!anyStartsWith(waiting, "199 1 ")) waiting.push_back(waiter->readLine(kJobMs));
  EXPECT_TRUE(std::any_of(waiting.begin(), waiting.end(), [](const std::string& l) {
    return l.rfind("199 1 ", 0) == 0 && l.find(" reserved ") != std::string::npos;
  })) << joined(waiting);
  waiter->send("cancel");
  const Lines cancelled = waiter->readReply(kJobMs);
  EXPECT_EQ(cancelled.back(), "ERR waiting for writer cancelled") << joined(cancelled);
  EXPECT_EQ(std::count(waiting.begin(), waiting.end(), "HINT rank 1"), 1);

  holder->send("cancel");
  const Lines held = holder->readReply(kJobMs);
  EXPECT_EQ(held.back(), "ERR reservation cancelled") << joined(held);
  // The tray is closed again.
  EXPECT_NE(root.vdrive({"status"}).find("closed"), std::string::npos) << root.vdrive({"status"});
  root.vdrive({"clear", "0"});
  expectWriterFree(daemon);
}

// Virtual drives at a pace near real ones: a write at speed 1 and a fixation take long
// enough for a client to cancel them (seconds each). The disc wait looks every second.
const std::map<std::string, std::string> kRealPace{
    {"VDRIVE_SPEED", "4"}, {"DIDuvuvirDiscPoll", "1"}, {"DIDuvuvirBecomingReadyPause", "1"}};

// Bytes that make a track of a few megabytes.
std::string megabytes(int count) {
  std::string bytes(static_cast<std::size_t>(count) << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  return bytes;
}

// What a cancelled job must leave: its one reply, no tool running or uncollected, every
// writer free and every queue empty, and a connection whose next command gets its own
// reply.
void expectCancelledCleanly(LineClient& client, const RunningDaemon& daemon, const Lines& reply) {
  EXPECT_EQ(reply.back(), "ERR write cancelled") << joined(reply) << logTail(daemon);
  EXPECT_EQ(testing::childrenOf(daemon.pid()), Lines{}) << logTail(daemon);
  EXPECT_TRUE(testing::writersIdle(daemon)) << testing::writersStatus(daemon);
  EXPECT_EQ(client.command("noop"), Lines{"OK "});
}

// The client cancels after `cue`: while the track is written, and during the fixation.
class CancelledBurnDaemon : public ::testing::TestWithParam<const char*> {};

TEST_P(CancelledBurnDaemon, ACancelStopsTheWriteAndTheFixation) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({}), kRealPace);
  auto client = sessionWith(daemon, {{"big.bin", megabytes(2)}});
  ASSERT_EQ(client->command("setSpeed 1"), Lines{"OK "});
  client->send("burnSession");
  Lines seen;
  ASSERT_TRUE(testing::readUntil(*client, daemon, GetParam(), seen));
  client->send("CANCEL");
  const Lines reply = client->readReply(kJobMs);
  expectCancelledCleanly(*client, daemon, reply);
  const std::vector<std::string> log = sessionsLog(root);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log.back().find(" S write_cancelled"), std::string::npos) << log.back();
}

INSTANTIATE_TEST_SUITE_P(WritingAndFixating, CancelledBurnDaemon,
                         ::testing::Values("HINT Track 01:", "HINT fixating"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "writing" : "fixating");
                         });

TEST(BurnDaemon, ACancelStopsTheCopiesOnEveryWriter) {
  PrivateRoot root(2);
  RunningDaemon daemon(root, withLog({}), kRealPace);
  auto client = sessionWith(daemon, {{"big.bin", megabytes(2)}});
  ASSERT_EQ(client->command("setSpeed 1"), Lines{"OK "});
  ASSERT_EQ(client->command("setCopies 2"), Lines{"OK "});
  client->send("burnSession");
  // The worker's lines do not reach the client: the status shows both writers writing.
  const auto writing = [&] {
    const std::string writers = testing::writersStatus(daemon);
    std::size_t busy = 0;
    for (const char* code : {"\"activityCode\":4", "\"activityCode\":5"}) {
      for (std::size_t at = 0; (at = writers.find(code, at)) != std::string::npos; ++at) ++busy;
    }
    return busy == 2;
  };
  ASSERT_TRUE(waitFor(writing, kJobMs)) << testing::writersStatus(daemon) << logTail(daemon);
  client->send("cancel");
  const Lines reply = client->readReply(kJobMs);
  expectCancelledCleanly(*client, daemon, reply);
  const std::vector<std::string> log = sessionsLog(root);
  ASSERT_EQ(log.size(), 2u) << joined(log);
  for (const std::string& line : log)
    EXPECT_NE(line.find(" S write_cancelled"), std::string::npos) << line;
}

// A line other than "cancel" does not stop the write: it waits for the command loop,
// which answers it right after the job's reply.
TEST(BurnDaemon, AnotherCommandDuringAWriteIsAnsweredAfterTheJob) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({}), kFastDrives);
  auto client = sessionWith(daemon, {{"a.txt", "a"}});
  client->send("burnSession");
  Lines seen;
  ASSERT_TRUE(testing::readUntil(*client, daemon, "HINT cdrecord started", seen));
  client->send("noop");
  const Lines reply = client->readReply(kJobMs);
  EXPECT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_EQ(client->readReply(), Lines{"OK "});
  EXPECT_EQ(client->command("setCopies 2"), Lines{"OK "});
}

TEST(BurnDaemon, TheDiscWaitEndsInATimeOutWithTheTrayClosed) {
  PrivateRoot root(1);
  root.vdrive({"autoload", "0", "off"});
  RunningDaemon daemon(root, withLog({"waitForCD = 0"}), kFastDrives);
  auto client = sessionWith(daemon, {{"a.txt", "a"}});
  const Lines reply = job(*client, daemon, "burnSession");
  EXPECT_EQ(reply.back(), "ERR reservation timeout") << joined(reply);
  EXPECT_TRUE(contains(reply, "HINT writer reserved")) << joined(reply);
  const std::vector<std::string> log = sessionsLog(root);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("reservation_timeout"), std::string::npos) << log[0];
  root.vdrive({"autoload", "0", "fresh"});
  expectWriterFree(daemon);
}

TEST(BurnDaemon, BurningOfflineFinishesAfterTheClientLeft) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  {
    auto client = sessionWith(daemon, {{"offline.txt", "still written"}});
    EXPECT_EQ(client->command("setBurnOffline"), Lines{"OK "});
    client->send("burnSession");
    Lines lines;
    do lines.push_back(client->readLine(kJobMs));
    while (lines.back().rfind("OK", 0) != 0 && lines.back().rfind("ERR", 0) != 0);
    EXPECT_EQ(lines.back(), "OK burning offline") << joined(lines);
  }
  ASSERT_TRUE(waitFor([&] { return sessionsLog(root).size() == 1; }, kJobMs)) << daemon.output();
  EXPECT_NE(sessionsLog(root)[0].find(" S OK"), std::string::npos);
  EXPECT_EQ(isoinfo({"-R", "-x", "/offline.txt", "-i", medium(root, 0)}), "still written");
}

// Puts a CD-RW into virtual drive 0, which keeps it when its tray opens, and writes a
// session with old.txt onto it.
void writeCdrwWithOldFile(const PrivateRoot& root, const RunningDaemon& daemon) {
  root.vdrive({"autoload", "0", "same"});
  root.vdrive({"insert", "0", "CD-RW"});
  auto writer = sessionWith(daemon, {{"old.txt", "old"}});
  ASSERT_EQ(writer->command("setMedium CD-RW"), Lines{"OK "});
  ASSERT_EQ(job(*writer, daemon, "burnSession").back(), "OK cdrecord success");
}

TEST(BurnDaemon, BlankFastEmptiesACDRW) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  ASSERT_NO_FATAL_FAILURE(writeCdrwWithOldFile(root, daemon));
  ASSERT_NE(isoinfo({"-R", "-l", "-i", medium(root, 0)}).find("old.txt"), std::string::npos);
  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("setMedium CD-RW"), Lines{"OK "});
  const Lines reply = job(*client, daemon, "blank fast");
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_TRUE(contains(reply, "HINT cdrecord started")) << joined(reply);
  EXPECT_TRUE(contains(reply, "HINT percentDone 100")) << joined(reply);
  const std::string toc = testing::run({root.binDir() + "/cdrecord-dummy", "dev=0,0,0", "-toc"});
  EXPECT_EQ(toc.find("track:"), std::string::npos) << toc;
}

// A "blank" without its mode word would only run the blanking tool's help: it is
// refused before a writer is reserved, and the disc keeps what it holds.
TEST(BurnDaemon, BlankWithoutAModeWordIsRefused) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  ASSERT_NO_FATAL_FAILURE(writeCdrwWithOldFile(root, daemon));
  const std::string before = testing::readFile(medium(root, 0));
  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("setMedium CD-RW"), Lines{"OK "});
  for (const char* line : {"blank", "blank ", "blank fastest", "blank -all", "BLANK FAST"}) {
    SCOPED_TRACE(line);
    const Lines reply = job(*client, daemon, line);
    EXPECT_EQ(reply, Lines{"ERR missing blank mode (all, fast, session)"}) << logTail(daemon);
  }
  EXPECT_TRUE(testing::writersIdle(daemon)) << testing::writersStatus(daemon);
  EXPECT_EQ(testing::readFile(medium(root, 0)), before);
  EXPECT_NE(isoinfo({"-R", "-l", "-i", medium(root, 0)}).find("old.txt"), std::string::npos);
  EXPECT_EQ(client->command("noop"), Lines{"OK "});
}

TEST(BurnDaemon, BurnCopyCopiesTheReadersDisc) {
  PrivateRoot root(1);
  // A reader that writes nothing, with a master disc in it.
  root.vdrive({"add", "--writes", "none", "--autoload", "same"});
  testing::insertMasterDisc(root, 1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  auto client = testing::connect(daemon);
  const Lines reply = job(*client, daemon, "burnCopy");
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_TRUE(std::any_of(reply.begin(), reply.end(), [](const std::string& l) {
    return std::regex_match(l, std::regex("INFO Please insert the master CD into the drive No. "
                                          "\\d \\(VDRIVE DVD-ROM 16X 1.0\\)!"));
  })) << joined(reply);
  // The copy lies on the writer's open tray: it is always ejected after a copy.
  EXPECT_NE(root.vdrive({"status"}).find("0 open CD-R written"), std::string::npos)
      << root.vdrive({"status"});
  EXPECT_EQ(isoinfo({"-R", "-x", "/master.txt", "-i", medium(root, 0)}), "the master's file");
  const std::vector<std::string> log = sessionsLog(root);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" C OK"), std::string::npos) << log[0];
  // A copy has no session to prepare: its preparation time is none, not the time of day.
  std::smatch times;
  ASSERT_TRUE(
      std::regex_search(log[0], times, std::regex("^\\d{8} \\d\\d:\\d\\d:\\d\\d .{20} (\\S+) ")))
      << log[0];
  EXPECT_EQ(times[1], "00:00:00") << log[0];
}

TEST(BurnDaemon, CreateImageStreamsAnImageTheIsoToolsRead) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({}), kFastDrives);
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  auto client = sessionWith(daemon, {{"dir/data.bin", data}, {"small.txt", "small"}});
  ASSERT_EQ(client->command("putDummy huge.bin 5000 644 1000000000 clientside"),
            Lines{"OK dummy created"});
  client->send("createImage");
  std::string image;
  Lines lines, dummies;
  for (;;) {
    const std::string line = client->readLine(kJobMs);
    if (line.rfind("701 sector ", 0) == 0) {
      image += client->readBytes(2048, kJobMs);
      continue;
    }
    if (line.rfind("702 ", 0) == 0) {
      dummies.push_back(line);
      // The client puts its own bytes where the dummy stood: zeros here, three sectors.
      image += std::string(3 * 2048, '\0');
      continue;
    }
    lines.push_back(line);
    if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) break;
  }
  ASSERT_EQ(lines.back(), "OK cdrecord success") << joined(lines) << daemon.output();
  EXPECT_EQ(dummies, Lines{"702 5000 clientside"});
  for (const char* stage : {"HINT writer reserved", "HINT CD detected", "HINT making image"})
    EXPECT_TRUE(contains(lines, stage)) << stage;
  const std::string file = root.dir() + "/streamed.iso";
  testing::writeFile(file, image);
  EXPECT_TRUE(isoinfo({"-R", "-x", "/dir/data.bin", "-i", file}) == data)
      << isoinfo({"-d", "-i", file}).substr(0, 2000) << image.size();
  EXPECT_EQ(isoinfo({"-R", "-x", "/small.txt", "-i", file}), "small");
  EXPECT_NE(isoinfo({"-R", "-l", "-i", file}).find("huge.bin"), std::string::npos);
}

// A link planted in a linked export directory after "linkFile" would be followed into
// the image: the burn and the image stream check the session's links again first.
TEST(BurnDaemon, LinksPlantedAfterLinkingAreRefusedAtBurnTime) {
  PrivateRoot root(1);
  const std::string tree = root.exportDir() + "/shared";
  fs::create_directories(tree);
  testing::writeFile(tree + "/doc.txt", "exported");
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  ASSERT_EQ(client->command("linkFile shared shared"), Lines{"OK file linked"});
  fs::create_symlink("/etc/passwd", tree + "/passwd");
  EXPECT_EQ(job(*client, daemon, "burnSession").back(), "ERR file name contains link");
  EXPECT_EQ(job(*client, daemon, "createImage").back(), "ERR file name contains link");
  EXPECT_TRUE(sessionsLog(root).empty());
  // Taken out again, the tree burns.
  fs::remove(tree + "/passwd");
  ASSERT_EQ(job(*client, daemon, "burnSession").back(), "OK cdrecord success");
  EXPECT_EQ(isoinfo({"-R", "-x", "/shared/doc.txt", "-i", medium(root, 0)}), "exported");
}

// What a job command sends until its OK or ERR line: the lines, and the image bytes of
// its sector lines (createImage). `onFirst` runs once, when the first line for which
// `at` holds has arrived, while the job goes on.
struct JobOutput {
  Lines lines;
  std::string image;
};
JobOutput runJobActingAt(LineClient& client, const std::string& command,
                         const std::function<bool(const std::string&)>& at,
                         const std::function<void()>& onFirst) {
  client.send(command);
  JobOutput out;
  bool acted = false;
  for (;;) {
    const std::string line = client.readLine(kJobMs);
    if (!acted && at(line)) {
      acted = true;
      onFirst();
    }
    if (line.rfind("701 sector ", 0) == 0) {
      out.image += client.readBytes(2048, kJobMs);
      continue;
    }
    out.lines.push_back(line);
    if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) return out;
  }
}

// An upload from the server's host that names the client's own copy goes on the disc as
// the bytes that were compared, whatever the client does to the path afterwards. Here
// it swaps a directory of that path for a link to a private one holding a file of the
// same name, after the job has begun (after the check of the session's links): at
// "HINT writer reserved" of a burn, at the first line of an image stream. The drive has
// no disc until the swap is done, so the job cannot have read the files before it. The
// disc gets the compared copy all the same, from a hard link on the spool's file system
// and from a copy where the client's file lies on another.
TEST(BurnDaemon, ASwappedLocalPathAfterTheJobBeganLeavesTheComparedCopyOnTheDisc) {
  const std::string decoy = "the client's own public bytes";
  struct Case {
    const char* command;
    const char* parent;  // where the client's files lie
    bool hardLink;       // else a copy
  };
  const Case cases[] = {
      {"burnSession", "/tmp", true},
      {"createImage", "/tmp", true},
      {"burnSession", "/dev/shm", false},
      {"createImage", "/dev/shm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.parent);
    if (!fs::is_directory(c.parent)) {
      ADD_FAILURE() << c.parent << " is missing";
      continue;
    }
    PrivateRoot root(1);
    testing::ClientFiles mine(c.parent);
    fs::create_directories(mine.dir() + "/pub");
    fs::create_directories(mine.dir() + "/private");
    ::chmod((mine.dir() + "/private").c_str(), 0700);
    const std::string copy = mine.add("pub/decoy.txt", decoy);
    mine.add("private/decoy.txt", "only its owner may read this", 0600);
    RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
    auto client = testing::connect(daemon);
    ASSERT_EQ(client->command("newSession"), Lines{"OK "});
    ASSERT_EQ(client->command("putFileStart decoy.txt " + copy), Lines{"OK file created"});
    ASSERT_EQ(upload(*client, "putFileContinue " + std::to_string(decoy.size()), decoy),
              Lines{"OK file continued"});
    ASSERT_EQ(client->command("putFileEnd 644 1000000000"), Lines{"OK file closed"});

    // The session holds the file itself, or its own copy of it: nothing that names the
    // client's path.
    const std::string entry = root.spoolEntry(":unknown-0001/track001/decoy.txt");
    struct stat inSpool {};
    struct stat original {};
    ASSERT_EQ(::lstat(entry.c_str(), &inSpool), 0);
    ASSERT_EQ(::stat(copy.c_str(), &original), 0);
    EXPECT_TRUE(S_ISREG(inSpool.st_mode));
    EXPECT_EQ(inSpool.st_ino == original.st_ino && inSpool.st_dev == original.st_dev, c.hardLink);

    root.vdrive({"autoload", "0", "off"});
    root.vdrive({"eject", "0"});
    const bool stream = std::string(c.command) == "createImage";
    const JobOutput out = runJobActingAt(
        *client, c.command,
        [stream](const std::string& line) { return stream || line == "HINT writer reserved"; },
        [&mine, &root] {
          fs::rename(mine.dir() + "/pub", mine.dir() + "/pub.kept");
          fs::create_directory_symlink(mine.dir() + "/private", mine.dir() + "/pub");
          root.vdrive({"insert", "0", "CD-R"});
        });
    ASSERT_EQ(out.lines.back(), "OK cdrecord success") << joined(out.lines) << logTail(daemon);
    std::string disc = medium(root, 0);
    if (stream) {
      disc = root.dir() + "/streamed.iso";
      testing::writeFile(disc, out.image);
    }
    EXPECT_EQ(isoinfo({"-R", "-x", "/decoy.txt", "-i", disc}), decoy);
  }
}

// A client's own file linked for an upload stands for it only while every local user may
// read it: one its owner has made private since is refused before anything is written.
TEST(BurnDaemon, ALinkedLocalFileMadePrivateSinceIsRefusedAtBurnTime) {
  PrivateRoot root(1);
  testing::ClientFiles mine;
  const std::string bytes = "someone else's file, public for now";
  const std::string copy = mine.add("theirs.txt", bytes);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  ASSERT_EQ(client->command("putFileStart theirs.txt " + copy), Lines{"OK file created"});
  ASSERT_EQ(upload(*client, "putFileContinue " + std::to_string(bytes.size()), bytes),
            Lines{"OK file continued"});
  ASSERT_EQ(client->command("putFileEnd 644 1000000000"), Lines{"OK file closed"});

  ::chmod(copy.c_str(), 0600);
  EXPECT_EQ(job(*client, daemon, "burnSession").back(), "ERR file name contains link");
  EXPECT_EQ(job(*client, daemon, "createImage").back(), "ERR file name contains link");
  EXPECT_TRUE(sessionsLog(root).empty());

  ::chmod(copy.c_str(), 0644);
  ASSERT_EQ(job(*client, daemon, "burnSession").back(), "OK cdrecord success") << logTail(daemon);
  EXPECT_EQ(isoinfo({"-R", "-x", "/theirs.txt", "-i", medium(root, 0)}), bytes);
}

// The failures of a write end with the right message, a sessions-log line carrying it,
// and the writer free for the next job.
TEST(BurnDaemon, FailedWritesAreReportedLoggedAndFreeTheWriter) {
  struct Case {
    const char* name;
    std::vector<std::string> fault;
    std::vector<std::string> config;
    std::string reply;
    std::string logged;
  };
  const Case cases[] = {
      {"media error", {"fault", "0", "media-error", "50"}, {}, "ERR write error", "write_error"},
      {"full disc", {"fault", "0", "full"}, {}, "ERR may not fit", "may_not_fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRoot root(1);
    RunningDaemon daemon(root, withLog(c.config), kFastDrives);
    root.vdrive(c.fault);
    auto client = sessionWith(daemon, {{"a.bin", std::string(400000, 'z')}});
    const Lines reply = job(*client, daemon, "burnSession");
    EXPECT_EQ(reply.back().rfind(c.reply, 0), 0u) << joined(reply) << logTail(daemon);
    const std::vector<std::string> log = sessionsLog(root);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].find(" S OK"), std::string::npos) << log[0];
    if (!c.logged.empty()) {
      EXPECT_NE(log[0].find(c.logged), std::string::npos) << log[0];
    }
    root.vdrive({"clear", "0"});
    expectWriterFree(daemon);
  }
}

// A user name and a volume ID with a byte outside UTF-8, quotes and markup: the disc is
// written with them as readable labels, on the fly and from an image file, and the job
// ends in success, once.
TEST(BurnDaemon, ClientTextsOutsideUTF8GiveAReadableDisc) {
  for (const char* onTheFly : {"on", "off"}) {
    SCOPED_TRACE(onTheFly);
    PrivateRoot root(1);
    RunningDaemon daemon(
        root,
        withLog({"ejectOnDone = off", "verify = on", std::string("imageOnTheFly = ") + onTheFly}),
        kFastDrives);
    // The verification reloads the disc it checks.
    root.vdrive({"autoload", "0", "same"});
    auto client = testing::connect(daemon);
    ASSERT_EQ(client->command("user noID a\xFF'\"<b>x</b>"), Lines{"OK "});
    ASSERT_EQ(client->command("newSession"), Lines{"OK "});
    ASSERT_EQ(testing::putFile(*client, "f.txt", "hello"), Lines{"OK file stored"});
    ASSERT_EQ(client->command("setVolumeID v\xFFid"), Lines{"OK "});
    ASSERT_EQ(client->command("setVerify"), Lines{"OK "});
    const Lines reply = job(*client, daemon, "burnSession");
    EXPECT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
    EXPECT_EQ(std::count_if(reply.begin(), reply.end(),
                            [](const std::string& l) { return l.rfind("ERR", 0) == 0; }),
              0);

    const std::string img = medium(root, 0);
    const std::string labels = isoinfo({"-d", "-i", img});
    EXPECT_NE(labels.find("Volume id: v_id\n"), std::string::npos) << labels;
    EXPECT_NE(labels.find("User: unknown-a_'\"<b>x</b>, Org: "), std::string::npos) << labels;
    EXPECT_EQ(isoinfo({"-R", "-x", "/f.txt", "-i", img}), "hello");
    const std::vector<std::string> log = sessionsLog(root);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(" S OK"), std::string::npos) << log[0];
  }
}

// A tray that will not open after a good write leaves the copy a success: the disc is
// written, and the job says so once, in its reply and in the sessions log.
TEST(BurnDaemon, ATrayThatWillNotOpenAfterAGoodWriteIsNoFailure) {
  PrivateRoot root(1);
  testing::makeTrayStickOnceWritten(root, 0);
  RunningDaemon daemon(root, withLog({"ejectOnDone = on"}), kFastDrives);
  auto client = sessionWith(daemon, {{"a.txt", "written"}});
  const Lines reply = job(*client, daemon, "burnSession");
  EXPECT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_EQ(isoinfo({"-R", "-x", "/a.txt", "-i", medium(root, 0)}), "written");
  const std::vector<std::string> log = sessionsLog(root);
  ASSERT_EQ(log.size(), 1u) << joined(log);
  EXPECT_NE(log[0].find(" S OK"), std::string::npos) << log[0];
}

TEST(BurnDaemon, AFullMultisessionDiscIsWrittenAgainClosed) {
  PrivateRoot root(1);
  // Little room is left on the disc: an open session would leave no room for another.
  // The disc is in before the daemon starts, whose detection of its writers runs the
  // drive's tools.
  root.vdrive({"autoload", "0", "same"});
  root.vdrive({"insert", "0", "CD-R", "--capacity", "11500"});
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  auto client = sessionWith(daemon, {{"a.txt", "a"}});
  const Lines reply = job(*client, daemon, "burnSession multi");
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_TRUE(contains(reply, "HINT CD was closed")) << joined(reply);
}

TEST(BurnDaemon, AHungImageToolEndsTheJob) {
  PrivateRoot root(1);
  // A mkisofs that tells its version at start-up and hangs when it should make an image.
  const std::string hung = root.toolsDir() + "/mkisofs";
  fs::remove(hung);
  testing::writeFile(hung,
                     "#!/bin/sh\n[ \"$1\" = -version ] && exec genisoimage -version\n"
                     "exec sleep 600\n");
  fs::permissions(hung, fs::perms::owner_all);
  // The image tool's silence limit lowered from its two minutes: the job ends on the
  // limit, whatever its length.
  std::map<std::string, std::string> environment(kFastDrives);
  environment["DIDuvuvirImageToolSilence"] = "2";
  RunningDaemon daemon(root, withLog({"imageOnTheFly = off"}), environment);
  auto client = sessionWith(daemon, {{"a.txt", "a"}});
  const Lines reply = job(*client, daemon, "burnSession");
  EXPECT_EQ(reply.back(), "ERR mkisofs timeout") << joined(reply);
  ASSERT_EQ(sessionsLog(root).size(), 1u);
  EXPECT_NE(sessionsLog(root)[0].find("mkisofs_timeout"), std::string::npos);
}

}  // namespace
}  // namespace diduvuvir
