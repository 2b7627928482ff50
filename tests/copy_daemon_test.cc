// Disc copies through the real daemon over a real socket, with cdrdao copying from a
// virtual reader to a virtual writer: the client's lines, the copied disc read back with
// the real ISO tools, the sessions log, and both drives free afterwards; and masters the
// daemon burnt itself (audio tracks among them) carried into the reader and copied.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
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
using testing::Lines;
using testing::logTail;
using testing::medium;
using testing::PrivateRoot;
using testing::RunningDaemon;
using testing::sessionsLog;
using testing::upload;

TEST(CopyDaemon, BurnCopyWithCdrdaoCopiesFromDriveToDrive) {
  PrivateRoot root(1);
  // A reader that writes nothing, with a master disc in it whose tray closes on the same
  // disc again.
  root.vdrive({"add", "--writes", "none", "--autoload", "same"});
  const std::string tree = root.dir() + "/master";
  fs::create_directories(tree);
  testing::writeFile(tree + "/master.txt", "the master's file");
  std::string big(2500000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 253);
  testing::writeFile(tree + "/big.bin", big);
  const std::string master = root.dir() + "/master.iso";
  testing::run({"genisoimage", "-quiet", "-R", "-V", "MASTER", "-o", master, tree});
  root.vdrive({"insert", "1", "CD-ROM", "--image", master, "--closed"});
  RunningDaemon daemon(root, {"logLevel = 5", "ejectOnDone = off", "cdrdao = on"}, kFastDrives);

  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("setShowCdrecord"), Lines{"OK "});
  const Lines reply = job(*client, daemon, "burnCopy");
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_TRUE(contains(reply, "HINT cdrecord started")) << joined(reply);
  // cdrdao's own lines, and the progress made of them, megabyte by megabyte.
  EXPECT_TRUE(contains(reply, "CDRECORD Starting on-the-fly CD copy at speed 8..."))
      << joined(reply);
  EXPECT_TRUE(anyStartsWith(reply, "CDRECORD  1      DATA    4      00:00:00(     0)"))
      << joined(reply);
  EXPECT_TRUE(contains(reply, "HINT Track 01: 1 of 2")) << joined(reply);
  EXPECT_TRUE(contains(reply, "HINT Track 01: 2 of 2")) << joined(reply);
  EXPECT_FALSE(anyStartsWith(reply, "CDRECORD Track 01:")) << "cdrecord copied";

  // The copy lies on the writer's open tray: a copy is always given out.
  const std::string status = root.vdrive({"status"});
  EXPECT_NE(status.find("0 open CD-R written"), std::string::npos) << status;
  const std::string disc = medium(root, 0);
  EXPECT_EQ(testing::readFile(disc), testing::readFile(master));
  EXPECT_EQ(isoinfo({"-R", "-x", "/master.txt", "-i", disc}), "the master's file");
  const std::string log = testing::readFile(root.logDir() + "/sessions");
  EXPECT_NE(log.find(" C OK"), std::string::npos) << log;

  // Both drives are free again: the next copy reserves them at once.
  root.vdrive({"insert", "0", "CD-R"});
  const Lines again = client->command("burnCopy", kJobMs);
  EXPECT_EQ(again.back(), "OK cdrecord success") << joined(again) << logTail(daemon);
}

// A writer's tray that will not open after the copy is written leaves the copy a
// success, said once in the reply and once in the sessions log.
TEST(CopyDaemon, AWriterTrayThatWillNotOpenAfterAGoodCopyIsNoFailure) {
  PrivateRoot root(1);
  root.vdrive({"add", "--writes", "none", "--autoload", "same"});
  testing::insertMasterDisc(root, 1);
  testing::makeTrayStickOnceWritten(root, 0);
  RunningDaemon daemon(root, {"logLevel = 5", "ejectOnDone = off", "cdrdao = on"}, kFastDrives);

  auto client = testing::connect(daemon);
  const Lines reply = job(*client, daemon, "burnCopy");
  EXPECT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_EQ(isoinfo({"-R", "-x", "/master.txt", "-i", medium(root, 0)}), "the master's file");
  const std::vector<std::string> log = sessionsLog(root);
  ASSERT_EQ(log.size(), 1u) << joined(log);
  EXPECT_NE(log[0].find(" C OK"), std::string::npos) << log[0];
}

TEST(CopyDaemon, ACancelStopsTheCdrdaoCopy) {
  PrivateRoot root(1);
  root.vdrive({"add", "--writes", "none", "--autoload", "same"});
  const std::string tree = root.dir() + "/master";
  fs::create_directories(tree);
  testing::writeFile(tree + "/big.bin", std::string(2500000, 'm'));
  const std::string master = root.dir() + "/master.iso";
  testing::run({"genisoimage", "-quiet", "-R", "-o", master, tree});
  root.vdrive({"insert", "1", "CD-ROM", "--image", master, "--closed"});
  // A pace near a real drive's: the copy takes seconds. The disc wait looks every second.
  RunningDaemon daemon(
      root, {"logLevel = 5", "ejectOnDone = off", "cdrdao = on"},
      {{"VDRIVE_SPEED", "4"}, {"DIDuvuvirDiscPoll", "1"}, {"DIDuvuvirBecomingReadyPause", "1"}});

  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("setSpeed 1"), Lines{"OK "});
  client->send("burnCopy");
  Lines seen;
  ASSERT_TRUE(testing::readUntil(*client, daemon, "HINT Track 01: ", seen));
  client->send("cancel");
  const Lines reply = client->readReply(kJobMs);
  EXPECT_EQ(reply.back(), "ERR write cancelled") << joined(reply) << logTail(daemon);
  EXPECT_EQ(testing::childrenOf(daemon.pid()), Lines{}) << logTail(daemon);
  // The reader and the writer are free again, their queues empty.
  EXPECT_TRUE(testing::writersIdle(daemon)) << testing::writersStatus(daemon);
  const std::string log = testing::readFile(root.logDir() + "/sessions");
  EXPECT_NE(log.find(" C write_cancelled"), std::string::npos) << log;
  EXPECT_EQ(client->command("noop"), Lines{"OK "});
}

// One track of a master disc: its "putTrack" type and its bytes.
struct MasterTrack {
  std::string type;
  std::string bytes;
};

std::string wavOf(const PrivateRoot& root, int seconds, int hertz) {
  const std::string wav = root.dir() + "/" + std::to_string(hertz) + ".wav";
  testing::run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                std::to_string(seconds), "sine", std::to_string(hertz)});
  return testing::readFile(wav);
}

std::string isoOf(const PrivateRoot& root, const std::string& text) {
  const std::string tree = root.dir() + "/tree";
  fs::create_directories(tree);
  testing::writeFile(tree + "/data.txt", text);
  const std::string iso = root.dir() + "/data.iso";
  testing::run({"genisoimage", "-quiet", "-R", "-V", "DATA", "-o", iso, tree});
  return testing::readFile(iso);
}

// The table of contents of a drive's disc without the lines about the drive.
std::string tocOf(const PrivateRoot& root, int drive) {
  const std::string out = testing::run(
      {root.binDir() + "/cdrecord-dummy", "dev=0," + std::to_string(drive) + ",0", "-toc"});
  std::string table;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    if (line.rfind("first:", 0) == 0 || line.rfind("track:", 0) == 0) table += line + "\n";
  }
  return table;
}

std::string audioTrack(const PrivateRoot& root, int drive, std::size_t track) {
  char name[32];
  std::snprintf(name, sizeof name, "/track%02zu.cdda", track);
  return testing::readFile(root.vdriveDir() + "/" + std::to_string(drive) + name);
}

// The daemon burns the master itself on writer 0, the operator carries it into reader 1
// and puts a blank disc into the writer, and the daemon copies it back with cdrdao, asked
// to verify. Only a disc that begins with a data track has a file system to compare, so
// copies of discs that begin with audio are left unverified; the copy holds the master's
// tracks either way.
TEST(CopyDaemon, DiscsThatBeginWithAudioAreCopiedButOnlyDataFirstOnesVerified) {
  struct Case {
    const char* name;
    std::vector<std::string> types;  // "wav" or "iso", in track order
    bool verified;
  } cases[] = {
      {"an audio CD", {"wav", "wav"}, false},
      {"audio, then data", {"wav", "iso"}, false},
      {"data, then audio", {"iso", "wav"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateRoot root(1);
    root.vdrive({"add", "--writes", "none", "--medium", "none", "--autoload", "same"});
    // The copy stays in the writer after its tray opened, to be compared with the master.
    root.vdrive({"autoload", "0", "same"});
    RunningDaemon daemon(root, {"logLevel = 5", "ejectOnDone = off", "cdrdao = on", "verify = on"},
                         kFastDrives);

    std::vector<MasterTrack> tracks;
    int hertz = 440;
    for (const std::string& type : c.types) {
      tracks.push_back(
          {type, type == "wav" ? wavOf(root, 1, hertz += 110) : isoOf(root, "the data track")});
    }
    auto burner = testing::connect(daemon);
    ASSERT_EQ(burner->command("newSession"), Lines{"OK "});
    for (const MasterTrack& track : tracks) {
      ASSERT_EQ(upload(*burner, "putTrack " + track.type + " " + std::to_string(track.bytes.size()),
                       track.bytes),
                Lines{"OK file stored"});
    }
    const Lines burnt = job(*burner, daemon, "burnSession");
    ASSERT_EQ(burnt.back(), "OK cdrecord success") << joined(burnt) << logTail(daemon);
    const std::string masterToc = tocOf(root, 0);
    ASSERT_NE(masterToc.find("track:   2 "), std::string::npos) << masterToc;

    root.vdrive({"move", "0", "1"});
    root.vdrive({"insert", "0", "CD-R"});
    auto client = testing::connect(daemon);
    ASSERT_EQ(client->command("setShowCdrecord"), Lines{"OK "});
    ASSERT_EQ(client->command("setVerify"), Lines{"OK "});
    const Lines reply = job(*client, daemon, "burnCopy");
    ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
    // cdrdao's list of the master's tracks, the first one as the master begins.
    const bool audioFirst = c.types[0] == "wav";
    EXPECT_TRUE(anyStartsWith(reply, audioFirst ? "CDRECORD  1      AUDIO   0      00:00:00("
                                                : "CDRECORD  1      DATA    4      00:00:00("))
        << joined(reply);
    EXPECT_TRUE(anyStartsWith(
        reply, c.types[1] == "wav" ? "CDRECORD  2      AUDIO   0 " : "CDRECORD  2      DATA    4 "))
        << joined(reply);
    EXPECT_EQ(contains(reply, "HINT verifying"), c.verified) << joined(reply);

    // The copy holds the master's tracks: the same table, the same samples, the same data.
    EXPECT_EQ(tocOf(root, 0), masterToc);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (tracks[i].type != "wav") continue;
      const std::string samples = audioTrack(root, 1, i + 1);
      EXPECT_GE(samples.size(), tracks[i].bytes.size() - 44) << "track " << i + 1;
      EXPECT_TRUE(audioTrack(root, 0, i + 1) == samples) << "track " << i + 1;
    }
    const std::string copied = testing::readFile(medium(root, 0));
    EXPECT_TRUE(copied == testing::readFile(medium(root, 1)));
    if (contains(c.types, "iso")) {
      EXPECT_NE(copied.find("the data track"), std::string::npos);
    }
    const std::string log = testing::readFile(root.logDir() + "/sessions");
    EXPECT_NE(log.find(" C OK"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace diduvuvir
