// Verification of written discs through the real daemon over real sockets on virtual
// drives: the real verifier reads the virtual disc after the write and compares it with
// the session's directory (with the server's default files in its root) or with a copy's
// master. Stand-ins at the verifier's configured path show what a real run cannot be
// made to do on cue: a disc changed between the write and the comparison (the stand-in
// changes one byte and then runs the real verifier) and a comparison long enough to be
// cancelled.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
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
using testing::LineClient;
using testing::Lines;
using testing::logTail;
using testing::medium;
using testing::PrivateRoot;
using testing::RunningDaemon;
using testing::sessionsLog;
using testing::sessionWith;

// The jobs log their steps at level 5; the disc stays in the drive after the job.
const std::vector<std::string> kVerifyOn{"logLevel = 5", "verify = on", "ejectOnDone = off"};

std::vector<std::string> with(std::vector<std::string> lines) {
  lines.insert(lines.begin(), kVerifyOn.begin(), kVerifyOn.end());
  return lines;
}

// A client with a fresh session holding `files`, with "setVerify" on.
std::unique_ptr<LineClient> verifiedSession(
    const RunningDaemon& daemon, const std::vector<std::pair<std::string, std::string>>& files) {
  auto client = sessionWith(daemon, files);
  EXPECT_EQ(client->command("setVerify"), Lines{"OK "});
  return client;
}

std::string someBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

// A program at `path` running `body` with /bin/sh; returns the configuration line that
// makes it the verifier of simulated writes.
std::string standInVerifier(const std::string& path, const std::string& body) {
  testing::writeFile(path, "#!/bin/sh\n" + body);
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return "verifySimulationPath = " + path;
}

Lines toolLines(const Lines& reply) {
  Lines out;
  for (const std::string& l : reply) {
    if (l.rfind("DIDazozod ", 0) == 0) out.push_back(l);
  }
  return out;
}

// The drive keeps its default loader, which changes a disc only on a tray left open: the
// reload before the comparison (open, then close at once) gives the written disc back.
TEST(VerifyDaemon, ADataSessionIsComparedWithItsFilesAndTheDefaultFiles) {
  PrivateRoot root(1);
  // Every image gets the server's default files in its root.
  fs::create_directories(root.configDir() + "/default_files/docs");
  testing::writeFile(root.configDir() + "/default_files/README.txt", "burnt by DIDuvuvir\n");
  testing::writeFile(root.configDir() + "/default_files/docs/how.txt", "how to read it\n");
  RunningDaemon daemon(root, kVerifyOn, kFastDrives);
  auto client = verifiedSession(daemon, {{"docs/mine.txt", "the user's own doc\n"},
                                         {"odd;$(x)'q'&`y`.txt", "odd\n"},
                                         {"big.bin", someBytes(3 * 1024 * 1024, 1)}});
  const Lines reply = job(*client, daemon, "burnSession");
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);

  // The verification follows the write, with the verifier's own lines and a percent
  // against what was written.
  const auto verifying = std::find(reply.begin(), reply.end(), "HINT verifying");
  ASSERT_NE(verifying, reply.end()) << joined(reply);
  EXPECT_LT(std::find(reply.begin(), reply.end(), "HINT cdrecord started"), verifying);
  const Lines tool = toolLines(reply);
  EXPECT_TRUE(contains(tool, "DIDazozod verify: no differences")) << joined(reply);
  EXPECT_FALSE(anyStartsWith(tool, "DIDazozod error:")) << joined(reply);
  EXPECT_TRUE(anyStartsWith(Lines(verifying, reply.end()), "HINT percentDone ")) << joined(reply);
  // The default files are on the disc, and were compared rather than reported extra.
  const std::string disc = medium(root, 0);
  EXPECT_EQ(isoinfo({"-R", "-x", "/README.txt", "-i", disc}), "burnt by DIDuvuvir\n");
  EXPECT_EQ(isoinfo({"-R", "-x", "/docs/how.txt", "-i", disc}), "how to read it\n");
  const std::string log = daemon.output();
  EXPECT_NE(log.find("Server::verify()"), std::string::npos);
  const auto verifyAt = log.find("Server::verify()");
  const auto ejectAt = log.find(": \"-eject\"", verifyAt);
  EXPECT_NE(ejectAt, std::string::npos) << logTail(daemon);
  EXPECT_NE(log.find(": \"-load\"", ejectAt), std::string::npos) << logTail(daemon);
  EXPECT_FALSE(fs::exists(root.vdriveDir() + "/0/discs")) << root.vdrive({"status"});
  EXPECT_NE(log.find("defaults=" + root.configDir() + "/default_files"), std::string::npos)
      << logTail(daemon);

  const std::vector<std::string> sessions = sessionsLog(root);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" S OK"), std::string::npos) << sessions[0];
}

// The disc changes after the write: the stand-in flips one byte of a file's data on the
// virtual disc, then runs the real verifier, which finds that file different.
TEST(VerifyDaemon, AByteChangedOnTheDiscFailsTheJobWithTheCountOfDifferences) {
  PrivateRoot root(1);
  const std::string changer = standInVerifier(
      root.dir() + "/changing-verifier",
      "disc=\"$VDRIVE_DIR/0/medium.img\"\n"
      "at=$(grep -obUa 'MARKER-OF-THE-CHANGED-FILE' \"$disc\" | head -n 1 | cut -d: -f1)\n"
      "[ -z \"$at\" ] || printf 'm' | dd of=\"$disc\" bs=1 seek=\"$at\" conv=notrunc 2>/dev/null\n"
      "exec '" +
          root.binDir() + "/DIDazozod-dummy' \"$@\"\n");
  RunningDaemon daemon(root, with({changer}), kFastDrives);
  auto client = verifiedSession(daemon, {{"kept.txt", "stays as it is\n"},
                                         {"dir/changed.txt", "MARKER-OF-THE-CHANGED-FILE\n"}});
  const Lines reply = job(*client, daemon, "burnSession");
  ASSERT_EQ(reply.back(), "ERR 1 verify errors") << joined(reply) << logTail(daemon);
  EXPECT_TRUE(contains(reply, "DIDazozod error: /dir/changed.txt: differs at offset 0"))
      << joined(reply);
  const std::vector<std::string> sessions = sessionsLog(root);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find("verify"), std::string::npos) << sessions[0];
  // The monitoring figures count the difference and the failed copy.
  const testing::Scrape failed = testing::scrapeMetrics(daemon);
  EXPECT_EQ(failed.value("diduvuvir_verify_errors_total"), 1);
  EXPECT_EQ(failed.value("diduvuvir_sessions_failed_total"), 1);
  EXPECT_EQ(failed.value("diduvuvir_sessions_written_total"), 0);

  // The writer is free again, and a disc the stand-in leaves alone passes.
  root.vdrive({"insert", "0", "CD-R"});
  auto next = verifiedSession(daemon, {{"other.txt", "no marker here\n"}});
  EXPECT_EQ(job(*next, daemon, "burnSession").back(), "OK cdrecord success");
  const testing::Scrape passed = testing::scrapeMetrics(daemon);
  EXPECT_EQ(passed.value("diduvuvir_verify_errors_total"), 1);
  EXPECT_EQ(passed.value("diduvuvir_sessions_written_total"), 1);
}

// The client's cancel during the comparison stops the verifier; the job then ends as a
// success, and the writer is free for the next one.
TEST(VerifyDaemon, TheClientCancelsTheComparison) {
  PrivateRoot root(1);
  const std::string endless = standInVerifier(root.dir() + "/endless-verifier",
                                              "while :; do echo '1 MB, 1 %'; sleep 0.05; done\n");
  RunningDaemon daemon(root, with({endless}), kFastDrives);
  auto client = verifiedSession(daemon, {{"a.txt", "a"}});
  client->send("burnSession");
  Lines seen;
  try {
    while (!anyStartsWith(seen, "DIDazozod ")) seen.push_back(client->readLine(kJobMs));
    client->send("cancel");
    const Lines rest = client->readReply(kJobMs);
    seen.insert(seen.end(), rest.begin(), rest.end());
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << joined(seen) << logTail(daemon);
  }
  EXPECT_EQ(seen.back(), "OK cdrecord success") << joined(seen) << logTail(daemon);
  EXPECT_TRUE(contains(seen, "HINT verifying")) << joined(seen);
  EXPECT_NE(daemon.output().find("cancelling DIDazozod..."), std::string::npos) << logTail(daemon);
  const std::vector<std::string> sessions = sessionsLog(root);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" S OK"), std::string::npos) << sessions[0];
  // The line was taken as the cancel: the connection answers the next command in step.
  EXPECT_EQ(client->command("newSession"), Lines{"OK "});
}

// An audio session has no file system to compare, and a simulated write wrote nothing.
TEST(VerifyDaemon, NeitherAudioNorASimulatedWriteIsVerified) {
  PrivateRoot root(1);
  const std::string marker = root.dir() + "/verifier-ran";
  const std::string noted =
      standInVerifier(root.dir() + "/noting-verifier", "touch '" + marker + "'\nexit 1\n");
  RunningDaemon daemon(root, with({noted}), kFastDrives);

  const std::string wav = root.dir() + "/tone.wav";
  testing::run(
      {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1", "sine", "440"});
  const std::string bytes = testing::readFile(wav);
  ASSERT_FALSE(bytes.empty()) << "sox made no " << wav;
  {
    auto client = testing::connect(daemon);
    ASSERT_EQ(client->command("newSession"), Lines{"OK "});
    client->sendRaw("putTrack wav " + std::to_string(bytes.size()) + "\n" + bytes);
    ASSERT_EQ(client->readReply(60000), Lines{"OK file stored"});
    ASSERT_EQ(client->command("setVerify"), Lines{"OK "});
    const Lines reply = job(*client, daemon, "burnSession");
    EXPECT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
    EXPECT_FALSE(contains(reply, "HINT verifying")) << joined(reply);
  }
  {
    auto client = verifiedSession(daemon, {{"a.txt", "a"}});
    ASSERT_EQ(client->command("setLaserOff"), Lines{"OK "});
    const Lines reply = job(*client, daemon, "burnSession");
    EXPECT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
    EXPECT_FALSE(contains(reply, "HINT verifying")) << joined(reply);
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  for (const std::string& line : sessionsLog(root)) EXPECT_NE(line.find(" OK"), std::string::npos);
}

// A disc copy is compared with the master in the reader.
TEST(VerifyDaemon, ADiscCopyIsComparedWithItsMaster) {
  PrivateRoot root(1);
  root.vdrive({"add", "--writes", "none", "--autoload", "same"});
  const std::string tree = root.dir() + "/master";
  fs::create_directories(tree);
  testing::writeFile(tree + "/master.txt", "the master's file");
  testing::writeFile(tree + "/big.bin", someBytes(2500000, 7));
  const std::string master = root.dir() + "/master.iso";
  testing::run({"genisoimage", "-quiet", "-R", "-V", "MASTER", "-o", master, tree});
  root.vdrive({"insert", "1", "CD-ROM", "--image", master, "--closed"});
  RunningDaemon daemon(root, with({"cdrdao = on"}), kFastDrives);

  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("setVerify"), Lines{"OK "});
  const Lines reply = job(*client, daemon, "burnCopy");
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_TRUE(contains(reply, "HINT verifying")) << joined(reply);
  EXPECT_TRUE(contains(toolLines(reply), "DIDazozod verify: no differences")) << joined(reply);
  EXPECT_TRUE(anyStartsWith(toolLines(reply), "DIDazozod comparing the disc in ")) << joined(reply);
}

// Every further session on a DVD+RW grows the disc's one volume: the first session's
// files are in the tree the second is compared with, and are no differences.
TEST(VerifyDaemon, AFurtherSessionOnADvdPlusRwIsComparedWithItsOwnFiles) {
  PrivateRoot root(0);
  root.vdrive({"add", "--writes", "DVD+RW", "--medium", "DVD+RW", "--autoload", "same"});
  RunningDaemon daemon(root, with({"DVDSupport = on"}), kFastDrives);
  const std::vector<std::vector<std::pair<std::string, std::string>>> sessions = {
      {{"first.txt", "the first session\n"}, {"keep/kept.bin", someBytes(300000, 3)}},
      {{"second.txt", "the second session\n"}, {"more/big.bin", someBytes(500000, 4)}},
      {{"third.txt", "the third session\n"}},
  };
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE("session " + std::to_string(i + 1));
    auto client = verifiedSession(daemon, sessions[i]);
    ASSERT_EQ(client->command("setMedium DVD+RW"), Lines{"OK "});
    const Lines reply = job(*client, daemon, "burnSession multi");
    ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
    EXPECT_TRUE(contains(reply, "HINT verifying")) << joined(reply);
    EXPECT_TRUE(contains(toolLines(reply), "DIDazozod verify: no differences")) << joined(reply);
    EXPECT_FALSE(anyStartsWith(toolLines(reply), "DIDazozod error:")) << joined(reply);
  }
  // All three sessions' files are on the disc.
  const std::string disc = medium(root, 0);
  EXPECT_EQ(isoinfo({"-R", "-x", "/first.txt", "-i", disc}), "the first session\n");
  EXPECT_EQ(isoinfo({"-R", "-x", "/third.txt", "-i", disc}), "the third session\n");
}

// The image maker adds the boot catalog of a bootable session to the disc's root; it is
// no difference.
TEST(VerifyDaemon, ABootableSessionIsComparedWithoutItsBootCatalog) {
  PrivateRoot root(1);
  root.vdrive({"autoload", "0", "same"});
  RunningDaemon daemon(root, kVerifyOn, kFastDrives);
  auto client = verifiedSession(
      daemon, {{"boot/boot.img", someBytes(2048, 5)}, {"readme.txt", "a bootable disc\n"}});
  ASSERT_EQ(client->command("setBootImage boot/boot.img"), Lines{"OK "});
  const Lines reply = job(*client, daemon, "burnSession");
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_TRUE(contains(toolLines(reply), "DIDazozod verify: no differences")) << joined(reply);
  EXPECT_NE(isoinfo({"-d", "-i", medium(root, 0)}).find("El Torito"), std::string::npos);
}

// Without cdrdao the copy is the master's ISO 9660 volume alone; the master's padding
// behind it is not copied and is no difference.
TEST(VerifyDaemon, ACopyOfTheMastersVolumeIsComparedOverThatVolume) {
  PrivateRoot root(1);
  root.vdrive({"add", "--writes", "none", "--autoload", "same"});
  root.vdrive({"autoload", "0", "same"});
  const std::string tree = root.dir() + "/master";
  fs::create_directories(tree);
  testing::writeFile(tree + "/master.txt", "the master's file");
  testing::writeFile(tree + "/big.bin", someBytes(700000, 7));
  const std::string master = root.dir() + "/master.iso";
  testing::run({"genisoimage", "-quiet", "-R", "-V", "MASTER", "-o", master, tree});
  // A pressed disc reads on past its volume.
  fs::resize_file(master, fs::file_size(master) + 300 * 2048);
  root.vdrive({"insert", "1", "CD-ROM", "--image", master, "--closed"});
  RunningDaemon daemon(root, with({"cdrdao = off"}), kFastDrives);

  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("setVerify"), Lines{"OK "});
  const Lines reply = job(*client, daemon, "burnCopy");
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_TRUE(contains(reply, "HINT verifying")) << joined(reply);
  EXPECT_TRUE(contains(toolLines(reply), "DIDazozod verify: no differences")) << joined(reply);
}

}  // namespace
}  // namespace diduvuvir
