// The session, upload, export-directory and project commands of the real daemon over real
// sockets: temporary and named sessions, reopening and restarts, the session limit with
// its waiting and cancel, the spool limits, links out of the export directory, listings,
// audio tracks through the real decoders, and projects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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
using testing::LineClient;
using testing::Lines;
using testing::PrivateRoot;
using testing::putFile;
using testing::RunningDaemon;
using testing::upload;

using testing::addAccount;
using testing::connect;

// The reply lines other than the writer report (199) of a waiting client.
Lines withoutWriterReport(const Lines& lines) {
  Lines kept;
  for (const std::string& line : lines) {
    if (line.rfind("199 ", 0) != 0) kept.push_back(line);
  }
  return kept;
}

// Waits until `path` exists (or no longer does).
bool waitForPath(const std::string& path, bool present, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (fs::exists(fs::symlink_status(path)) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The spool path of `name`. A temporary session is named by its owner part and number
// ("alice-0001"): its directory name goes on with '-' and a tag of the daemon's run.
std::string spoolEntry(const PrivateRoot& root, const std::string& name) {
  return root.spoolEntry(name);
}

TEST(SessionDaemon, AnonymousSessionIsTemporary) {
  PrivateRoot root;
  RunningDaemon daemon(root);
  auto client = connect(daemon);
  // Without a login the ID asked for is ignored: the connection number is the ID.
  EXPECT_EQ(client->command("newSession myDisc"), Lines{"OK "});
  const std::string dir = spoolEntry(root, ":unknown-0001");
  ASSERT_TRUE(fs::is_directory(dir)) << daemon.output();
  EXPECT_EQ(putFile(*client, "a/b.txt", "hello"), Lines{"OK file stored"});
  EXPECT_EQ(testing::readFile(dir + "/track001/a/b.txt"), "hello");
  EXPECT_EQ(fs::perms(fs::status(dir + "/track001/a/b.txt").permissions() & fs::perms::mask),
            fs::perms(0644));
  // Closing keeps the directory; the end of the connection deletes it.
  EXPECT_EQ(client->command("closeSession"), Lines{"OK "});
  EXPECT_TRUE(fs::exists(dir));
  client->command("quit");
  EXPECT_TRUE(client->closedByServer());
  EXPECT_TRUE(waitForPath(dir, false)) << daemon.output();
}

TEST(SessionDaemon, NamedSessionsSurviveReopeningAndRestart) {
  PrivateRoot root;
  addAccount(root, "alice", "secret");
  {
    RunningDaemon daemon(root);
    auto client = connect(daemon, "alice", "secret");
    // Without an ID the session is temporary; it goes when the named one is opened.
    EXPECT_EQ(client->command("newSession"), Lines{"OK "});
    const std::string temporary = spoolEntry(root, "alice-0001");
    EXPECT_TRUE(fs::is_directory(temporary)) << daemon.output();
    EXPECT_EQ(client->command("newSession disc1"), Lines{"OK "});
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(putFile(*client, "one.txt", "1"), Lines{"OK file stored"});
    EXPECT_EQ(putFile(*client, "two.txt", "22"), Lines{"OK file stored"});
    EXPECT_EQ(client->command("closeSession"), Lines{"OK "});

    // Reopening reports the stored counts; a data operation starts a new track.
    EXPECT_EQ(client->command("openSession disc1"),
              (Lines{"HINT files 2", "HINT tracks 1", "OK "}));
    EXPECT_EQ(putFile(*client, "three.txt", "333"), Lines{"OK file stored"});
    EXPECT_TRUE(fs::exists(spoolEntry(root, "alice-disc1/track002/three.txt")));
    EXPECT_EQ(client->command("newSession disc2"), Lines{"OK "});
    EXPECT_EQ(client->command("mkdir d 755 1000000000"), Lines{"OK directory created"});
    client->command("quit");
    EXPECT_TRUE(client->closedByServer());

    // Another connection of the same user sees both; an open one cannot be opened twice.
    auto other = connect(daemon, "alice", "secret");
    EXPECT_EQ(other->command("getSessionInfo disc1"),
              (Lines{"HINT files 3", "HINT tracks 2", "OK "}));
    auto holder = connect(daemon, "alice", "secret");
    EXPECT_EQ(holder->command("openSession disc2").back(), "OK ");
    EXPECT_EQ(other->command("openSession disc2"), Lines{"ERR The session ID is already active."});
    EXPECT_EQ(other->command("putFile x 0 644 0"), Lines{"ERR no open session"});
  }
  // A new daemon counts the sessions again from the spool.
  RunningDaemon daemon(root);
  auto client = connect(daemon, "alice", "secret");
  Lines sessions = client->command("listSessions");
  std::sort(sessions.begin(), sessions.end() - 1);
  EXPECT_EQ(sessions, (Lines{"HINT disc1", "HINT disc2", "OK "}));
  EXPECT_EQ(client->command("getSessionInfo disc1"),
            (Lines{"HINT files 3", "HINT tracks 2", "OK "}));
  EXPECT_EQ(client->command("getSessionInfo disc2"),
            (Lines{"HINT files 0", "HINT tracks 1", "OK "}));
  EXPECT_EQ(client->command("getSessionInfo nosuch"),
            (Lines{"HINT files 0", "HINT tracks 0", "OK "}));
  EXPECT_EQ(client->command("getSessionInfo"), Lines{"ERR in command getSessionInfo"});
  EXPECT_EQ(client->command("openSession disc1"), (Lines{"HINT files 3", "HINT tracks 2", "OK "}));
}

TEST(SessionDaemon, UploadCommandsAndTheirErrors) {
  PrivateRoot root;
  RunningDaemon daemon(root, {"maxMBytesPerSession = 1"});
  auto client = connect(daemon);
  // Before a session the bytes are not read; with 0 bytes nothing is left over.
  EXPECT_EQ(client->command("putFile x 0 644 0"), Lines{"ERR no open session"});
  EXPECT_EQ(client->command("mkdir d 755 0"), Lines{"ERR no open session"});
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  const std::string track = spoolEntry(root, ":unknown-0001/track001");

  // A file in three commands.
  EXPECT_EQ(client->command("putFileStart dir/piece.bin"), Lines{"OK file created"});
  EXPECT_EQ(upload(*client, "putFileContinue 3", "abc"), Lines{"OK file continued"});
  EXPECT_EQ(upload(*client, "putFileContinue 2", "de"), Lines{"OK file continued"});
  EXPECT_EQ(client->command("putFileEnd 600 1000000000"), Lines{"OK file closed"});
  EXPECT_EQ(testing::readFile(track + "/dir/piece.bin"), "abcde");
  struct stat st {};
  ASSERT_EQ(::stat((track + "/dir/piece.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(putFile(*client, "empty", ""), Lines{"OK file stored"});
  EXPECT_EQ(fs::file_size(track + "/empty"), 0u);

  // Dummies: the size must leave room for the text.
  EXPECT_EQ(client->command("putDummy dummy 10 644 0 hello"), Lines{"ERR error in command"});
  EXPECT_EQ(client->command("putDummy dummy 100 644 0 hello"), Lines{"OK dummy created"});
  const std::string dummy = testing::readFile(track + "/dummy");
  EXPECT_EQ(dummy.size(), 100u);
  EXPECT_EQ(dummy.substr(0, 17), "///... 100 hello ");
  EXPECT_EQ(dummy[17], '*');
  EXPECT_EQ(dummy.find_first_not_of('\0', 18), std::string::npos);

  EXPECT_EQ(client->command("mkdir made/deep 755 1000000000"), Lines{"OK directory created"});
  EXPECT_TRUE(fs::is_directory(track + "/made/deep"));
  EXPECT_EQ(client->command("remove made"), Lines{"OK file removed"});
  EXPECT_FALSE(fs::exists(track + "/made"));

  // Argument errors: nothing is read or done.
  const struct {
    const char* line;
    const char* reply;
  } refused[] = {
      {"putFile x 0 644", "ERR error in command"},
      {"putFile x many 644 0", "ERR error in command"},
      {"putFile x 0 9 0", "ERR error in command"},
      {"putFileEnd 644", "ERR error in command"},
      {"putFileContinue", "ERR error in command"},
      {"putFileStart", "ERR error in command"},
      {"putTrack wav", "ERR error in command"},
      {"mkdir d 755", "ERR error in command"},
      {"mkdir d rwx 0", "ERR error in command"},
      {"remove", "ERR error in command"},
      {"putFile ../x 0 644 0", "ERR file name contains /../"},
      {"putFileStart a/../../b", "ERR file name contains /../"},
      {"mkdir .. 755 0", "ERR file name contains /../"},
      {"putTrack mp3 0", "ERR no MP3 decoding"},
      {"putTrack ogg 0", "ERR no ogg decoding"},
  };
  for (const auto& r : refused) EXPECT_EQ(client->command(r.line), Lines{r.reply}) << r.line;

  // Failures during a transfer drop the rest of the bytes: the next line is a command.
  EXPECT_EQ(upload(*client, "putTrack continue 4", "\x01\x02\x03\x04"),
            Lines{"ERR cannot store track"});
  EXPECT_EQ(client->command("noop"), Lines{"OK "});
  EXPECT_EQ(client->command("putFileEnd 644 0"), Lines{"OK file closed"});
  EXPECT_EQ(upload(*client, "putFileContinue 3", "\n\t\n"), Lines{"ERR no open file"});
  EXPECT_EQ(client->command("noop"), Lines{"OK "});
  const std::string big(1100 * 1024, '\x07');
  EXPECT_EQ(putFile(*client, "big.bin", big), Lines{"ERR session to big"});
  EXPECT_EQ(client->command("noop"), Lines{"OK "});
  EXPECT_EQ(putFile(*client, "small", "ok"), Lines{"OK file stored"});
  // So do the audio types the server does not decode: the track is refused and its
  // bytes dropped.
  for (const char* type : {"mp3", "ogg", "MP3"}) {
    const std::string reply =
        std::string("ERR no ") + (type[0] == 'o' ? "ogg" : "MP3") + " decoding";
    EXPECT_EQ(upload(*client, std::string("putTrack ") + type + " 5", "\x01\x02\x03\x04\n"),
              Lines{reply});
    EXPECT_EQ(client->command("noop"), Lines{"OK "}) << type;
  }

  // A piece of raw data sent where a check fails before the transfer becomes command
  // lines; control characters in them end the connection.
  client->sendRaw("putFile ../bad 3 644 0\n\x01\x02\n");
  EXPECT_EQ(client->readReply(), Lines{"ERR file name contains /../"});
  EXPECT_EQ(client->readReply(), Lines{"ERR command contains control-characters"});
  EXPECT_TRUE(client->closedByServer());
}

TEST(SessionDaemon, SpoolFullAfterThePurgeFindsNothing) {
  PrivateRoot root;
  addAccount(root, "bob", "pw");
  RunningDaemon daemon(root, {"maxMBytesInSpoolDir = 1"});
  auto client = connect(daemon, "bob", "pw");
  const std::string chunk(600 * 1024, 'x');
  ASSERT_EQ(client->command("newSession old"), Lines{"OK "});
  EXPECT_EQ(putFile(*client, "a", chunk), Lines{"OK file stored"});
  ASSERT_EQ(client->command("newSession new"), Lines{"OK "});
  // The closed session is purged to make room...
  EXPECT_EQ(putFile(*client, "b", chunk), Lines{"OK file stored"});
  EXPECT_FALSE(fs::exists(spoolEntry(root, "bob-old")));
  // ...and once only the open one is left, the spool is full.
  EXPECT_EQ(putFile(*client, "c", chunk), Lines{"ERR out of disk space"});
  EXPECT_EQ(client->command("noop"), Lines{"OK "});
  EXPECT_EQ(putFile(*client, "d", "small"), Lines{"OK file stored"});
}

TEST(SessionDaemon, SessionLimitWaitsAndCancels) {
  PrivateRoot root;
  RunningDaemon daemon(root, {"maxOpenSessions = 1"});
  auto first = connect(daemon);
  auto second = connect(daemon);
  ASSERT_EQ(first->command("newSession"), Lines{"OK "});

  second->send("newSession");
  EXPECT_EQ(second->readLine(), "HINT rank 1");
  second->send("cancel");
  // The writers are reported while the client waits; the rank is told once.
  EXPECT_EQ(withoutWriterReport(second->readReply()), Lines{"ERR Waiting for session cancelled."});
  EXPECT_EQ(second->command("noop"), Lines{"OK "});

  // A waiting client gets its place when the holder closes its session.
  second->send("newSession");
  EXPECT_EQ(second->readLine(), "HINT rank 1");
  EXPECT_EQ(first->command("closeSession"), Lines{"OK "});
  EXPECT_EQ(withoutWriterReport(second->readReply()), Lines{"OK "});
  EXPECT_TRUE(fs::is_directory(spoolEntry(root, ":unknown-0002")));
}

TEST(SessionDaemon, ExportDirectoryLinksAndListings) {
  PrivateRoot root;
  const std::string exportDir = root.exportDir();
  fs::create_directories(exportDir + "/tree/sub");
  testing::writeFile(exportDir + "/tree/one", "1");
  testing::writeFile(exportDir + "/tree/sub/two", "22");
  testing::writeFile(exportDir + "/tree/sub/big", std::string(2048, 'b'));
  testing::writeFile(exportDir + "/file.txt", "hello\n");
  fs::create_directory_symlink("/etc", exportDir + "/escape");
  fs::create_directories(root.dir() + "/outside");
  testing::writeFile(root.dir() + "/outside/secret", "s");
  fs::create_symlink(root.dir() + "/outside/secret", exportDir + "/secret");
  // Inside a tree too: sizes must not reach through it.
  fs::create_symlink(root.dir() + "/outside/secret", exportDir + "/tree/sub/leak");
  // A file of more than 1023 KB, so the digest reports progress.
  testing::writeFile(exportDir + "/large.bin", std::string(1500 * 1024, 'L'));
  testing::run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", exportDir + "/tone.wav", "synth",
                "2", "sine", "440"});
  testing::writeFile(exportDir + "/fake.mp3", "not an mp3 at all");

  RunningDaemon daemon(root);
  auto client = connect(daemon);

  // Listings need no session.
  Lines listing = client->command("list .");
  ASSERT_EQ(listing.back(), "OK list done");
  listing.pop_back();
  std::sort(listing.begin(), listing.end());
  ASSERT_EQ(listing.size(), 5u) << ::testing::PrintToString(listing);
  // The links out of the export directory are not shown.
  EXPECT_TRUE(std::regex_match(listing[0], std::regex("HINT d [0-9]+ tree"))) << listing[0];
  EXPECT_EQ(listing[1], "HINT f 1536000 large.bin");
  EXPECT_EQ(listing[2], "HINT f 17 fake.mp3");
  EXPECT_EQ(listing[3], "HINT f 352844 tone.wav WAV 2");
  EXPECT_EQ(listing[4], "HINT f 6 file.txt");
  EXPECT_EQ(client->command("list file.txt"), Lines{"ERR not a directory"});
  EXPECT_EQ(client->command("list escape"), Lines{"ERR not a directory"});
  EXPECT_EQ(client->command("list ../.."), Lines{"ERR file name contains /../"});

  const Lines tree = client->command("stat tree");
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_TRUE(std::regex_match(tree[0], std::regex("HINT d [0-9]+ treeSizeKB 31000000004")))
      << tree[0];
  EXPECT_EQ(client->command("stat tone.wav"), (Lines{"HINT f 352844 WAV 2", "OK "}));
  EXPECT_EQ(client->command("stat nothing"), Lines{"ERR does not exist"});
  EXPECT_EQ(client->command("stat secret"), Lines{"ERR does not exist"});

  EXPECT_EQ(client->command("linkFile file.txt x"), Lines{"ERR no open session"});
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  const std::string track = spoolEntry(root, ":unknown-0001/track001");
  EXPECT_EQ(
      client->command("linkFile file.txt docs/file.txt md5"),
      (Lines{"711 1 KB", "710 b1946ac92492d2347c6235b4d2611184  docs/file.txt", "OK file linked"}));
  EXPECT_EQ(fs::read_symlink(track + "/docs/file.txt"), fs::canonical(exportDir + "/file.txt"));
  const Lines large = client->command("linkFile large.bin /large.bin md5");
  EXPECT_EQ(large.front(), "711 1024 KB");
  EXPECT_EQ(large.size(), 4u);
  EXPECT_EQ(large[1], "711 476 KB");
  EXPECT_EQ(large[2].substr(large[2].size() - 11), "  large.bin");
  // A tree that holds a link out of the export directory is not linked at all.
  EXPECT_EQ(client->command("linkFile tree linked"), Lines{"ERR file name contains link"});
  fs::remove(exportDir + "/tree/sub/leak");
  EXPECT_EQ(client->command("linkFile tree linked"), Lines{"OK file linked"});
  const Lines treeDigests = client->command("linkFile tree digested md5");
  EXPECT_EQ(treeDigests.back(), "OK file linked");
  EXPECT_EQ(treeDigests.size(), 7u) << ::testing::PrintToString(treeDigests);
  for (const std::string& line : treeDigests) EXPECT_EQ(line.find("leak"), std::string::npos);
  // Nothing can be written through a link.
  EXPECT_EQ(client->command("putFileStart linked/one"), Lines{"ERR file name contains link"});

  const struct {
    const char* line;
    const char* reply;
  } refused[] = {
      {"linkFile nothing x", "ERR The file nothing does not exist on the server"},
      {"linkFile escape/passwd x", "ERR The file escape/passwd does not exist on the server"},
      {"linkFile secret x", "ERR The file secret does not exist on the server"},
      {"linkFile ../outside/secret x", "ERR file name contains /../"},
      {"linkFile file.txt ../x", "ERR file name contains /../"},
      {"linkFile file.txt", "ERR error in command"},
      {"linkTrack nothing wav", "ERR Track nothing does not exist on the server"},
      {"linkTrack escape/passwd data", "ERR Track escape/passwd does not exist on the server"},
      {"linkTrack tone.wav", "ERR error in command"},
  };
  for (const auto& r : refused) EXPECT_EQ(client->command(r.line), Lines{r.reply}) << r.line;
  EXPECT_FALSE(fs::exists(fs::symlink_status(track + "/x")));

  // The verifier of the browser client is found in the bin directory when the export
  // directory has none.
  EXPECT_EQ(client->command("linkFile MD5Verify.jar v.jar"),
            Lines{"ERR The file " + root.binDir() + "/MD5Verify.jar does not exist on the server"});
  testing::writeFile(root.binDir() + "/MD5Verify.jar", "jar");
  EXPECT_EQ(client->command("linkFile MD5Verify.jar v.jar"), Lines{"OK file linked"});
  EXPECT_EQ(fs::read_symlink(track + "/v.jar"), root.binDir() + "/MD5Verify.jar");

  // A CD-format WAV is linked as a track.
  EXPECT_EQ(client->command("linkTrack tone.wav wav"), Lines{"OK track linked"});
  EXPECT_EQ(fs::read_symlink(spoolEntry(root, ":unknown-0001/track002.wav")),
            fs::canonical(exportDir + "/tone.wav"));
}

// The data length of a CD-audio WAV track, after checking its header.
std::size_t cdTrackData(const std::string& path) {
  const std::string wav = testing::readFile(path);
  EXPECT_GE(wav.size(), 44u) << path;
  if (wav.size() < 44) return 0;
  const auto u32 = [&wav](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24;
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(24), 44100u) << path;
  EXPECT_EQ(wav[22], 2) << path;
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), wav.size() - 44) << path;
  return wav.size() - 44;
}

TEST(SessionDaemon, AudioTracksOfEveryType) {
  PrivateRoot root;
  const std::string fixtures = root.dir() + "/fixtures";
  fs::create_directories(fixtures);
  const std::string stereo = fixtures + "/stereo.wav";
  const std::string mono = fixtures + "/mono.wav";
  testing::run(
      {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", stereo, "synth", "1", "sine", "440"});
  testing::run(
      {"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", mono, "synth", "1", "sine", "330"});
  testing::run({"lame", "--quiet", stereo, fixtures + "/tone.mp3"});
  testing::run({"oggenc", "-Q", mono, "-o", fixtures + "/tone.ogg"});
  fs::copy_file(mono, root.exportDir() + "/mono.wav");
  for (const char* f : {"/tone.mp3", "/tone.ogg"}) ASSERT_TRUE(fs::exists(fixtures + f)) << f;

  RunningDaemon daemon(root, {"MP3decoding = on", "oggDecoding = on", "soxPath = /usr/bin/sox",
                              "mpg123Path = /usr/bin/mpg123", "ogg123Path = /usr/bin/ogg123"});
  auto client = connect(daemon);
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});

  // The WAV in two pieces: the second continues the track.
  const std::string wav = testing::readFile(mono);
  const std::size_t half = wav.size() / 2;
  EXPECT_EQ(upload(*client, "putTrack wav " + std::to_string(half), wav.substr(0, half)),
            Lines{"OK file stored"});
  EXPECT_EQ(
      upload(*client, "putTrack continue " + std::to_string(wav.size() - half), wav.substr(half)),
      Lines{"OK file stored"});
  EXPECT_EQ(upload(*client, "putTrack inf 6", "info\n\n"), Lines{"OK file stored"});
  for (const char* name : {"tone.mp3", "tone.ogg"}) {
    const std::string bytes = testing::readFile(fixtures + "/" + name);
    EXPECT_EQ(
        upload(*client, std::string("putTrack ") + (name + 5) + " " + std::to_string(bytes.size()),
               bytes),
        Lines{"OK file stored"})
        << name;
  }
  // A WAV that is not CD audio is converted, not linked.
  EXPECT_EQ(client->command("linkTrack mono.wav wav"), Lines{"OK track linked"});
  EXPECT_EQ(client->command("noop"), Lines{"OK "});
  EXPECT_EQ(client->command("closeSession"), Lines{"OK "});

  const std::string dir = spoolEntry(root, ":unknown-0001");
  EXPECT_EQ(testing::readFile(dir + "/track001.inf"), "info\n\n");
  // One second of CD audio is 176400 bytes; the MP3 decoder adds its frame padding.
  EXPECT_EQ(cdTrackData(dir + "/track001.wav"), 176400u);
  const std::size_t mp3 = cdTrackData(dir + "/track002.wav");
  EXPECT_GE(mp3, 176400u);
  EXPECT_LE(mp3, 176400u + 4 * 4608u);
  EXPECT_EQ(cdTrackData(dir + "/track003.wav"), 176400u);
  EXPECT_FALSE(fs::is_symlink(dir + "/track004.wav"));
  EXPECT_EQ(cdTrackData(dir + "/track004.wav"), 176400u);
  EXPECT_NE(testing::readFile(dir + "/DIDuvuvir.info").find("tracks=4\n"), std::string::npos);
}

TEST(SessionDaemon, ProjectsAreRecordedAndLoaded) {
  PrivateRoot root;
  addAccount(root, "carol", "pw");
  RunningDaemon daemon(root);
  auto anonymous = connect(daemon);
  EXPECT_EQ(anonymous->command("saveProject p"), Lines{"ERR Not logged in."});
  EXPECT_EQ(anonymous->command("loadProject p"), Lines{"ERR Not logged in."});

  auto client = connect(daemon, "carol", "pw");
  EXPECT_EQ(client->command("listProjects"),
            Lines{"ERR Cannot open the directory " + root.projectsDir() + "/carol"});
  EXPECT_EQ(client->command("saveProject ../p"), Lines{"ERR file name contains /../"});
  ASSERT_EQ(client->command("saveProject p1"), Lines{"OK "});
  // Project commands are stored, not run; "list" runs and the recording goes on.
  EXPECT_EQ(client->command("mkdir a 755 0"), Lines{"OK "});
  EXPECT_EQ(client->command("ADD some%20file there"), Lines{"OK "});
  EXPECT_EQ(client->command("list .").back(), "OK list done");
  EXPECT_EQ(client->command("type audio"), Lines{"OK "});
  // Any other command ends the recording and is run.
  EXPECT_EQ(client->command("noop"), Lines{"OK "});
  EXPECT_EQ(client->command("mkdir b 755 0"), Lines{"ERR no open session"});

  EXPECT_EQ(client->command("loadProject p1"),
            (Lines{"HINT mkdir a 755 0", "HINT ADD some%20file there", "HINT type audio", "OK "}));
  EXPECT_EQ(client->command("loadProject none"),
            Lines{"ERR Cannot open " + root.projectsDir() + "/carol/none"});

  // A session of the project's name shows its counts beside the project.
  ASSERT_EQ(client->command("newSession p1"), Lines{"OK "});
  EXPECT_EQ(putFile(*client, "f", "x"), Lines{"OK file stored"});
  ASSERT_EQ(client->command("closeSession"), Lines{"OK "});
  const Lines projects = client->command("listProjects");
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_TRUE(std::regex_match(projects[0], std::regex("HINT p1 1 1 1 [0-9]+"))) << projects[0];
  EXPECT_EQ(client->command("listProjects x"), Lines{"ERR error in command"});
}

}  // namespace
}  // namespace diduvuvir

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using testing::ClientFiles;
using testing::LineClient;
using testing::PrivateRoot;
using testing::RunningDaemon;

constexpr std::size_t kMiB = 1048576;

// `size` bytes that differ from one position to the next.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// "putFileStart" naming the local copy, the bytes in "putFileContinue" pieces of
// `piece`, "putFileEnd": the replies of the pieces.
Lines uploadWithLocalCopy(LineClient& client, const std::string& name, const std::string& local,
                          const std::string& bytes, std::size_t piece) {
  EXPECT_EQ(client.command("putFileStart " + name + " " + local), Lines{"OK file created"});
  Lines replies;
  for (std::size_t done = 0; done < bytes.size(); done += piece) {
    const std::string part = bytes.substr(done, piece);
    const Lines reply = upload(client, "putFileContinue " + std::to_string(part.size()), part);
    replies.insert(replies.end(), reply.begin(), reply.end());
  }
  EXPECT_EQ(client.command("putFileEnd 644 1000000000"), Lines{"OK file closed"});
  return replies;
}

// True when the spool's `entry` is the client's file `local` itself (a hard link to it).
bool isLink(const std::string& entry, const std::string& local) {
  struct stat a;
  struct stat b;
  return ::lstat(entry.c_str(), &a) == 0 && ::stat(local.c_str(), &b) == 0 && S_ISREG(a.st_mode) &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

TEST(SessionDaemon, UploadsFromTheServersHostAreLinkedToTheClientsCopy) {
  PrivateRoot root;
  ClientFiles mine;
  RunningDaemon daemon(root, {"logLevel = 3"});
  auto client = connect(daemon);
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  const std::string track = spoolEntry(root, ":unknown-0001") + "/track001";

  const std::string small = mine.add("small.txt", "0123456789");
  EXPECT_EQ(uploadWithLocalCopy(*client, "small.txt", small, "0123456789", 10),
            Lines{"OK file continued"});
  ASSERT_TRUE(isLink(track + "/small.txt", small)) << daemon.output();

  // One byte differs: the session gets all ten bytes the client sent.
  EXPECT_EQ(uploadWithLocalCopy(*client, "changed.txt", small, "01234X6789", 10),
            Lines{"OK file continued"});
  EXPECT_FALSE(isLink(track + "/changed.txt", small));
  EXPECT_EQ(testing::readFile(track + "/changed.txt"), "01234X6789");
  EXPECT_NE(daemon.output().find(small + " does not match"), std::string::npos);

  // 5 MB in halves of a MiB: "file linked" from the piece that completes the first MiB.
  const std::string big = pattern(5 * kMiB);
  const std::string bigPath = mine.add("big.bin", big);
  Lines expected(10, "OK file linked");
  expected[0] = "OK file continued";
  EXPECT_EQ(uploadWithLocalCopy(*client, "big.bin", bigPath, big, kMiB / 2), expected);
  EXPECT_TRUE(isLink(track + "/big.bin", bigPath));

  // The same replies for a copy that differs only after its first MiB, but no link: the
  // head of a file does not vouch for the rest of it.
  std::string late = big;
  late[4 * kMiB + 3] ^= 1;
  EXPECT_EQ(uploadWithLocalCopy(*client, "late.bin", bigPath, late, kMiB / 2), expected);
  EXPECT_FALSE(isLink(track + "/late.bin", bigPath));
  EXPECT_TRUE(testing::readFile(track + "/late.bin") == late);

  // What a hostile local user names as his copy (the daemon runs as root here): a file
  // he may not be able to read, a link to it, a FIFO that would stall the connection,
  // a way round through "..". None is taken, none blocks: normal uploads.
  const std::string secret = mine.add("secret", "0123456789", 0600);
  fs::create_symlink(secret, mine.dir() + "/toSecret");
  ASSERT_EQ(::mkfifo((mine.dir() + "/fifo").c_str(), 0666), 0);
  fs::create_directory(mine.dir() + "/sub");
  const std::string hostile[] = {secret, mine.dir() + "/toSecret", mine.dir() + "/fifo",
                                 mine.dir() + "/sub/../small.txt"};
  int n = 0;
  for (const std::string& path : hostile) {
    SCOPED_TRACE(path);
    const std::string name = "hostile" + std::to_string(++n);
    EXPECT_EQ(uploadWithLocalCopy(*client, name, path, "0123456789", 10),
              Lines{"OK file continued"});
    EXPECT_FALSE(isLink(track + "/" + name, path));
    EXPECT_EQ(testing::readFile(track + "/" + name), "0123456789");
  }
  // And the command stream stayed in step all along.
  EXPECT_EQ(client->command("mkdir d 755 1000000000"), Lines{"OK directory created"});
}

TEST(SessionDaemon, AClientFromAnotherAddressNeverGetsALink) {
  PrivateRoot root;
  ClientFiles mine;
  RunningDaemon daemon(root);
  const std::string path = mine.add("file.txt", "0123456789");
  LineClient other(daemon.port(), "127.0.0.2");
  ASSERT_EQ(other.greet().back(), "OK connected");
  ASSERT_EQ(other.command("newSession"), Lines{"OK "});
  EXPECT_EQ(uploadWithLocalCopy(other, "file.txt", path, "0123456789", 10),
            Lines{"OK file continued"});
  const std::string stored = spoolEntry(root, ":unknown-0001") + "/track001/file.txt";
  EXPECT_FALSE(isLink(stored, path));
  EXPECT_EQ(testing::readFile(stored), "0123456789");
}

}  // namespace
}  // namespace diduvuvir
