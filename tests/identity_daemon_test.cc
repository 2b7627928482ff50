// The medium identity checks through the real daemon on virtual writers: the client's key
// written into a disc's preparer identifier, and discs refused for their key, for being
// blank, for having no key or for their medium type, each taken after all once the
// client sends the matching accept command while its job waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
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

using testing::contains;
using testing::isoinfo;
using testing::joined;
using testing::kFastDrives;
using testing::kJobMs;
using testing::LineClient;
using testing::Lines;
using testing::logTail;
using testing::medium;
using testing::PrivateRoot;
using testing::RunningDaemon;

// The checks log their steps at level 5, the tools' arguments at 4. The disc in the
// drive stays there for the next job (no eject at the reservation or after a write), so
// only the checks put a disc out. A disc refused for good ends the job after a minute
// instead of keeping the client waiting (the refusals are lines, which keep its reads
// alive).
std::vector<std::string> config(std::vector<std::string> extra = {}) {
  extra.insert(extra.begin(),
               {"logLevel = 5", "ejectOnDone = off", "ejectOnReservation = off", "waitForCD = 1"});
  return extra;
}

bool waitFor(const std::function<bool()>& done, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A client with a fresh temporary session holding one small file.
std::unique_ptr<LineClient> sessionWith(const RunningDaemon& daemon, const std::string& name) {
  auto client = testing::connect(daemon);
  EXPECT_EQ(client->command("newSession"), Lines{"OK "});
  const std::string bytes = "contents of " + name;
  client->sendRaw("putFile " + name + " " + std::to_string(bytes.size()) + " 644 1000000000\n" +
                  bytes);
  EXPECT_EQ(client->readReply(), Lines{"OK file stored"});
  return client;
}

// Reads the lines of a running job up to and including `line`; the job's final reply
// coming first fails the test.
Lines readUntil(LineClient& client, const RunningDaemon& daemon, const std::string& line) {
  Lines seen;
  try {
    while (seen.empty() || seen.back() != line) {
      seen.push_back(client.readLine(kJobMs));
      const std::string& last = seen.back();
      if (last.rfind("OK", 0) == 0 || last.rfind("ERR", 0) == 0) {
        ADD_FAILURE() << "the job ended before \"" << line << "\"\n"
                      << joined(seen) << logTail(daemon);
        break;
      }
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << " waiting for \"" << line << "\"\n"
                  << joined(seen) << logTail(daemon);
  }
  return seen;
}

Lines rest(LineClient& client, const RunningDaemon& daemon) {
  try {
    return client.readReply(kJobMs);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << logTail(daemon);
    return Lines{""};
  }
}

// The drive's line of "vdrive status": "N open|closed TYPE blank|written SECTORS".
std::string status(const PrivateRoot& root) {
  const std::string all = root.vdrive({"status"});
  return all.substr(0, all.find('\n'));
}

bool trayOpen(const PrivateRoot& root) { return status(root).find(" open ") != std::string::npos; }

// What the verifier reads as the preparer identifier of the session at `sector` of
// virtual drive 0.
std::string preparerAt(const PrivateRoot& root, const std::string& sector) {
  const std::string out =
      testing::run({root.binDir() + "/DIDazozod", "-readISOHeader", sector, "/dev/sr0"});
  const std::string prefix = "preparer ID = ";
  const std::size_t at = out.find(prefix);
  if (at == std::string::npos) return "<none> " + out;
  return out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
}

// The start of the last session on virtual drive 0: the lba of the TOC's last track
// (each session holds one), also on a closed disc.
std::string lastSession(const PrivateRoot& root) {
  const std::string toc = testing::run({root.binDir() + "/cdrecord-dummy", "dev=0,0,0", "-toc"});
  std::string last = "<no track> " + toc;
  std::istringstream lines(toc);
  for (std::string line; std::getline(lines, line);) {
    int track = 0;
    int lba = 0;
    if (std::sscanf(line.c_str(), "track: %d lba: %d", &track, &lba) == 2)
      last = std::to_string(lba);
  }
  return last;
}

// How often the daemon ran a tool with the argument `arg` so far.
int runsWith(const RunningDaemon& daemon, const std::string& arg) {
  const std::string out = daemon.output();
  const std::string quoted = ": \"" + arg + "\"";
  int count = 0;
  for (std::size_t at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at + 1))
    ++count;
  return count;
}

// Another client writes an open disc under the key "Theirs"; the person at the drive puts
// it back whenever the tray opens.
void writeTheirDisc(const PrivateRoot& root, const RunningDaemon& daemon) {
  auto owner = sessionWith(daemon, "theirs.txt");
  ASSERT_EQ(owner->command("setWriteProtection Theirs"), Lines{"OK "});
  ASSERT_EQ(owner->command("burnSession multi", kJobMs).back(), "OK cdrecord success");
  root.vdrive({"autoload", "0", "same"});
}

TEST(IdentityDaemon, TheClientsKeyIsWrittenIntoThePreparerIdentifier) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, config(), kFastDrives);
  {
    auto plain = sessionWith(daemon, "plain.txt");
    ASSERT_EQ(plain->command("burnSession multi", kJobMs).back(), "OK cdrecord success");
  }
  EXPECT_EQ(preparerAt(root, "0"), "DIDuvuvir Pro 2.6.7");

  auto keyed = sessionWith(daemon, "keyed.txt");
  ASSERT_EQ(keyed->command("setWriteProtection K7"), Lines{"OK "});
  const Lines reply = keyed->command("burnSession", kJobMs);
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  // The disc had no key, which a client that did not ask otherwise accepts.
  EXPECT_TRUE(contains(reply, "HINT Medium not empty. Reading user ID...")) << joined(reply);
  const std::string last = lastSession(root);
  ASSERT_NE(last, "0");
  EXPECT_EQ(preparerAt(root, last), "Key: K7, DIDuvuvir Pro 2.6.7");
  const std::string labels = isoinfo({"-d", "-i", medium(root, 0), "-T", last});
  EXPECT_NE(labels.find("Data preparer id: Key: K7, DIDuvuvir Pro 2.6.7"), std::string::npos)
      << labels;
}

TEST(IdentityDaemon, AForeignKeyIsRefusedUntilTheClientAcceptsIt) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, config(), kFastDrives);
  ASSERT_NO_FATAL_FAILURE(writeTheirDisc(root, daemon));

  auto client = sessionWith(daemon, "mine.txt");
  ASSERT_EQ(client->command("setAcceptKey Mine"), Lines{"OK "});
  client->send("burnSession");
  const Lines refused = readUntil(*client, daemon, "905 invalid user ID \"Theirs\" -> eject");
  EXPECT_TRUE(contains(refused, "903 Theirs")) << joined(refused);
  EXPECT_FALSE(contains(refused, "HINT CD detected")) << joined(refused);
  // The disc is put out for the user; the loader closes the tray at the next look only.
  EXPECT_TRUE(waitFor([&] { return trayOpen(root); })) << status(root);
  EXPECT_EQ(runsWith(daemon, "-load"), 0);

  // The key told now counts at the next look, and the tray is closed for that look.
  client->send("setAcceptKey theirs");
  const Lines accepted = rest(*client, daemon);
  EXPECT_EQ(accepted.back(), "OK cdrecord success") << joined(accepted) << logTail(daemon);
  EXPECT_TRUE(contains(accepted, "903 Theirs")) << joined(accepted);
  EXPECT_TRUE(contains(accepted, "HINT CD detected")) << joined(accepted);
  EXPECT_FALSE(contains(accepted, "905 invalid user ID \"Theirs\" -> eject")) << joined(accepted);
  EXPECT_EQ(runsWith(daemon, "-load"), 1);
  const std::string log = daemon.output();
  EXPECT_NE(log.find("Server::filterCancel: setAcceptKey2 <theirs>"), std::string::npos);
  // The refusal is logged; the key read is, in the check's own words only.
  EXPECT_NE(log.find("905 invalid user ID \"Theirs\" -> eject"), std::string::npos);
  EXPECT_NE(log.find("medium has user ID \"Theirs\""), std::string::npos);
  EXPECT_EQ(log.find("903 Theirs"), std::string::npos);
  // The new session carries the key the client writes with ("setAcceptKey" before the
  // job set it too), not the one it accepted.
  EXPECT_EQ(preparerAt(root, lastSession(root)), "Key: Mine, DIDuvuvir Pro 2.6.7");
}

// The key is read back up to the first ", " of the preparer identifier, so a key holding
// one would make its owner's own disc a foreign one: such a key is refused when it is
// set, and the option keeps the key set before. A comma alone is a key's own.
TEST(IdentityDaemon, AKeyHoldingCommaBlankIsRefusedAndItsOwnersDiscStaysTheirs) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, config(), kFastDrives);
  {
    auto owner = sessionWith(daemon, "first.txt");
    ASSERT_EQ(owner->command("setWriteProtection a,b"), Lines{"OK "});
    // A blank is written "\_" up to protocol 3, "%20" from 4 on.
    EXPECT_EQ(owner->command("setWriteProtection a,\\_b"), Lines{"ERR invalid key"});
    ASSERT_EQ(owner->command("setProtocol 4"), Lines{"OK "});
    for (const std::string& refused :
         {std::string("setWriteProtection a,%20b"), std::string("setAcceptKey a,%20b"),
          std::string("setWriteProtection ,%20"),
          // Cut to the key's 32 characters, it ends in ", ".
          "setAcceptKey " + std::string(30, 'k') + ",%20b"}) {
      EXPECT_EQ(owner->command(refused), Lines{"ERR invalid key"}) << refused;
    }
    ASSERT_EQ(owner->command("burnSession multi", kJobMs).back(), "OK cdrecord success");
  }
  EXPECT_EQ(preparerAt(root, lastSession(root)), "Key: a,b, DIDuvuvir Pro 2.6.7");

  auto again = sessionWith(daemon, "second.txt");
  ASSERT_EQ(again->command("setAcceptKey a,b"), Lines{"OK "});
  const Lines reply = again->command("burnSession", kJobMs);
  EXPECT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_TRUE(contains(reply, "903 a,b")) << joined(reply);
  EXPECT_FALSE(contains(reply, "905 invalid user ID \"a\" -> eject")) << joined(reply);
}

// The key is written as the image maker keeps label texts: whole characters, valid
// UTF-8. A key cut to its length inside a character would be written with a stand-in
// for the half character and be refused on its owner's next disc; it is cut before the
// character instead. A key that is not UTF-8 at all is refused when it is set.
TEST(IdentityDaemon, AKeyIsKeptInWholeCharacters) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, config(), kFastDrives);
  const std::string a31(31, 'a');
  {
    auto owner = sessionWith(daemon, "first.txt");
    ASSERT_EQ(owner->command("setProtocol 4"), Lines{"OK "});
    // Raw bytes on the line, which every decoding passes as they are.
    EXPECT_EQ(owner->command("setWriteProtection k\xff"), Lines{"ERR invalid key"});
    // 31 letters and a two-byte character: the 32 bytes end inside it.
    ASSERT_EQ(owner->command("setWriteProtection " + a31 + "\xc3\xa9"), Lines{"OK "});
    ASSERT_EQ(owner->command("burnSession multi", kJobMs).back(), "OK cdrecord success");
  }
  EXPECT_EQ(preparerAt(root, lastSession(root)), "Key: " + a31 + ", DIDuvuvir Pro 2.6.7");

  auto again = sessionWith(daemon, "second.txt");
  ASSERT_EQ(again->command("setProtocol 4"), Lines{"OK "});
  ASSERT_EQ(again->command("setAcceptKey " + a31 + "\xc3\xa9"), Lines{"OK "});
  // Left open for the next client's session.
  const Lines reply = again->command("burnSession multi", kJobMs);
  EXPECT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_TRUE(contains(reply, "903 " + a31)) << joined(reply);
  again.reset();

  // The same key accepted while a job waits for the disc is cut the same way: the disc
  // refused for its key is its owner's after all.
  root.vdrive({"autoload", "0", "same"});
  auto waiting = sessionWith(daemon, "third.txt");
  ASSERT_EQ(waiting->command("setAcceptKey Mine"), Lines{"OK "});
  waiting->send("burnSession");
  readUntil(*waiting, daemon, "905 invalid user ID \"" + a31 + "\" -> eject");
  waiting->send("setAcceptKey " + a31 + "\xc3\xa9");
  const Lines accepted = rest(*waiting, daemon);
  EXPECT_EQ(accepted.back(), "OK cdrecord success") << joined(accepted) << logTail(daemon);
  EXPECT_TRUE(contains(accepted, "HINT CD detected")) << joined(accepted);
  EXPECT_NE(daemon.output().find("Server::filterCancel: setAcceptKey2 <" + a31 + ">"),
            std::string::npos)
      << logTail(daemon);
}

// An image maker told to make ISO 9660:1999 volumes adds an enhanced descriptor beside
// the primary one; the key in the primary descriptor is read all the same, so another
// client's disc is no disc without a key.
TEST(IdentityDaemon, TheKeyOfAnIso9660_1999DiscIsRead) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, config({"mkisofsArgs = -iso-level 4"}), kFastDrives);
  ASSERT_NO_FATAL_FAILURE(writeTheirDisc(root, daemon));
  auto client = sessionWith(daemon, "mine.txt");
  ASSERT_EQ(client->command("setAcceptKey Mine"), Lines{"OK "});
  client->send("burnSession");
  const Lines refused = readUntil(*client, daemon, "905 invalid user ID \"Theirs\" -> eject");
  EXPECT_TRUE(contains(refused, "903 Theirs")) << joined(refused);
  client->send("setAcceptKey Theirs");
  const Lines accepted = rest(*client, daemon);
  EXPECT_EQ(accepted.back(), "OK cdrecord success") << joined(accepted) << logTail(daemon);
}

TEST(IdentityDaemon, ABlankDiscIsRefusedUnderRejectEmptyCDUntilAccepted) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, config(), kFastDrives);
  auto client = sessionWith(daemon, "a.txt");
  ASSERT_EQ(client->command("setRejectEmptyCD"), Lines{"OK "});
  client->send("burnSession");
  const Lines refused = readUntil(*client, daemon, "902 medium is blank -> eject");
  EXPECT_TRUE(contains(refused, "HINT Medium detected. Reading TOC...")) << joined(refused);
  EXPECT_TRUE(waitFor([&] { return trayOpen(root); })) << status(root);
  // The loader brings the next blank disc, refused as well.
  readUntil(*client, daemon, "902 medium is blank -> eject");

  client->send("setAcceptEmptyCD");
  const Lines accepted = rest(*client, daemon);
  EXPECT_EQ(accepted.back(), "OK cdrecord success") << joined(accepted) << logTail(daemon);
  EXPECT_FALSE(contains(accepted, "902 medium is blank -> eject")) << joined(accepted);
  EXPECT_NE(isoinfo({"-R", "-l", "-i", medium(root, 0)}).find("a.txt"), std::string::npos);
}

// The copies of a parallel burn share the options: the key the client accepts during the
// wait counts for the worker's disc too, which the worker checks on its own thread (and
// whose lines the client never sees).
TEST(IdentityDaemon, AnAcceptedKeyCountsForEveryCopyOfAParallelBurn) {
  PrivateRoot root(2);
  RunningDaemon daemon(root, config(), kFastDrives);
  const std::string tree = root.dir() + "/theirs";
  std::filesystem::create_directories(tree);
  testing::writeFile(tree + "/theirs.txt", "theirs");
  const std::string image = root.dir() + "/theirs.iso";
  testing::run({"genisoimage", "-quiet", "-r", "-p", "Key: Theirs, elsewhere", "-o", image, tree});
  for (const char* drive : {"0", "1"}) {
    root.vdrive({"insert", drive, "CD-R", "--image", image});
    root.vdrive({"autoload", drive, "same"});
  }

  auto client = sessionWith(daemon, "mine.txt");
  ASSERT_EQ(client->command("setAcceptKey Mine"), Lines{"OK "});
  ASSERT_EQ(client->command("setCopies 2"), Lines{"OK "});
  client->send("burnSession");
  readUntil(*client, daemon, "905 invalid user ID \"Theirs\" -> eject");
  client->send("setAcceptKey Theirs");
  const Lines reply = rest(*client, daemon);
  EXPECT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);

  // Both discs got a second session, with the key of the client that wrote it.
  for (const char* drive : {"0", "1"}) {
    const std::string toc = testing::run(
        {root.binDir() + "/cdrecord-dummy", std::string("dev=0,") + drive + ",0", "-toc"});
    std::string last;
    std::istringstream lines(toc);
    for (std::string line; std::getline(lines, line);) {
      int track = 0;
      int lba = 0;
      if (std::sscanf(line.c_str(), "track: %d lba: %d", &track, &lba) == 2 && track == 2)
        last = std::to_string(lba);
    }
    ASSERT_FALSE(last.empty()) << drive << "\n" << toc;
    const std::string out = testing::run(
        {root.binDir() + "/DIDazozod", "-readISOHeader", last, std::string("/dev/sr") + drive});
    EXPECT_NE(out.find("preparer ID = Key: Mine, DIDuvuvir Pro 2.6.7"), std::string::npos)
        << drive << "\n"
        << out;
  }
}

// Only the accept commands keep the job waiting; any other line ends the wait, and the
// command is served after the job's reply.
TEST(IdentityDaemon, AnyOtherLineDuringTheWaitEndsItAndIsServedAfterwards) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, config(), kFastDrives);
  auto client = sessionWith(daemon, "a.txt");
  ASSERT_EQ(client->command("setRejectEmptyCD"), Lines{"OK "});
  client->send("burnSession");
  readUntil(*client, daemon, "902 medium is blank -> eject");
  client->send("setVolumeID LATER");
  const Lines ended = rest(*client, daemon);
  EXPECT_EQ(ended.back(), "ERR reservation cancelled") << joined(ended) << logTail(daemon);
  EXPECT_EQ(client->readReply(), Lines{"OK "});
  // The tray is closed again, and nothing was written.
  EXPECT_EQ(status(root).rfind("0 closed CD-R blank", 0), 0u) << status(root);
}

TEST(IdentityDaemon, WaitingForAnEmptyCDRefusesAWrittenDiscWithoutKey) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, config(), kFastDrives);
  // A disc written elsewhere, appendable, without any key.
  const std::string tree = root.dir() + "/elsewhere";
  std::filesystem::create_directories(tree);
  testing::writeFile(tree + "/old.txt", "old");
  const std::string image = root.dir() + "/elsewhere.iso";
  testing::run({"genisoimage", "-quiet", "-r", "-p", "Another Program", "-o", image, tree});
  root.vdrive({"insert", "0", "CD-R", "--image", image});
  ASSERT_EQ(status(root).rfind("0 closed CD-R written", 0), 0u) << status(root);

  auto client = sessionWith(daemon, "new.txt");
  ASSERT_EQ(client->command("setWaitForEmptyCD"), Lines{"OK "});
  client->send("burnSession");
  const Lines refused = readUntil(*client, daemon, "904 no user ID -> eject");
  EXPECT_TRUE(contains(refused, "HINT Medium not empty. Reading user ID...")) << joined(refused);
  // The loader takes the disc out and closes on a blank one, which passes.
  const Lines reply = rest(*client, daemon);
  EXPECT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  EXPECT_EQ(std::count(reply.begin(), reply.end(), "904 no user ID -> eject"), 0) << joined(reply);
  const std::string kept = root.vdriveDir() + "/0/discs/001.iso";
  EXPECT_EQ(testing::readFile(kept), testing::readFile(image));
}

// DVDs carry the key as CDs do: a DVD+R session written with a key keeps another client
// out until it accepts that key, and a blank DVD+R is what a client waiting for an empty
// disc takes.
TEST(IdentityDaemon, ADvdIsCheckedForItsKeyAndTakenBlank) {
  PrivateRoot root(0);
  root.vdrive({"add", "--writes", "DVD+R,DVD+RW", "--medium", "DVD+R"});
  RunningDaemon daemon(root, config(), kFastDrives);
  {
    auto blankOnly = sessionWith(daemon, "first.txt");
    ASSERT_EQ(blankOnly->command("setMedium DVD+R"), Lines{"OK "});
    ASSERT_EQ(blankOnly->command("setWaitForEmptyCD"), Lines{"OK "});
    ASSERT_EQ(blankOnly->command("setWriteProtection Theirs"), Lines{"OK "});
    const Lines reply = blankOnly->command("burnSession multi", kJobMs);
    ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
    EXPECT_TRUE(contains(reply, "HINT growisofs started")) << joined(reply);
  }
  ASSERT_EQ(status(root).rfind("0 closed DVD+R written", 0), 0u) << status(root);
  root.vdrive({"autoload", "0", "same"});

  auto client = sessionWith(daemon, "second.txt");
  ASSERT_EQ(client->command("setMedium DVD+R"), Lines{"OK "});
  ASSERT_EQ(client->command("setAcceptKey Mine"), Lines{"OK "});
  client->send("burnSession");
  const Lines refused = readUntil(*client, daemon, "905 invalid user ID \"Theirs\" -> eject");
  EXPECT_TRUE(contains(refused, "903 Theirs")) << joined(refused);
  client->send("setAcceptKey Theirs");
  const Lines accepted = rest(*client, daemon);
  EXPECT_EQ(accepted.back(), "OK cdrecord success") << joined(accepted) << logTail(daemon);
}

// In simulation the DVD inquiry takes the session's medium for the disc's type, so a
// mismatch cannot be played with DVDs there; without DVD support the type of a CD is
// never learnt and stays "CD-R", which a job asking for CD-RW does not accept.
TEST(IdentityDaemon, AnotherMediumTypeIsRefusedUntilAccepted) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, config({"DVDSupport = off"}), kFastDrives);
  auto client = sessionWith(daemon, "a.txt");
  ASSERT_EQ(client->command("setMedium CD-RW"), Lines{"OK "});
  client->send("burnSession");
  const Lines refused = readUntil(*client, daemon, "901 CD-RW expected, CD-R found -> eject");
  ASSERT_GE(refused.size(), 2u);
  EXPECT_EQ(refused[refused.size() - 2], "901 CD-R") << joined(refused);
  EXPECT_TRUE(waitFor([&] { return trayOpen(root); })) << status(root);

  client->send("setAcceptMedium");
  const Lines accepted = rest(*client, daemon);
  EXPECT_EQ(accepted.back(), "OK cdrecord success") << joined(accepted) << logTail(daemon);
  EXPECT_FALSE(contains(accepted, "901 CD-R")) << joined(accepted);
}

}  // namespace
}  // namespace diduvuvir
