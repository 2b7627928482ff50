// Sessions of data and audio tracks burned by the real daemon on a virtual drive, and the
// disc read back track by track: a data track first makes a mixed-mode CD (one session,
// the data as track 1, the audio after it), audio first an enhanced CD (the audio
// session, then the data session behind it). The layouts a writer or disc cannot take are
// refused before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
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
using testing::isoinfo;
using testing::job;
using testing::joined;
using testing::kFastDrives;
using testing::LineClient;
using testing::Lines;
using testing::logTail;
using testing::medium;
using testing::PrivateRoot;
using testing::RunningDaemon;
using testing::sessionsLog;
using testing::upload;
using testing::withLog;

// A WAV file of `seconds` of a tone at `hertz`, as a client sends it.
std::string wav(const PrivateRoot& root, const std::string& seconds, int hertz) {
  const std::string path = root.dir() + "/tone" + std::to_string(hertz) + ".wav";
  testing::run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", seconds, "sine",
                std::to_string(hertz)});
  const std::string bytes = testing::readFile(path);
  EXPECT_GT(bytes.size(), 44u) << "sox made no " << path;
  return bytes;
}

void putTrack(LineClient& client, const std::string& bytes) {
  ASSERT_EQ(upload(client, "putTrack wav " + std::to_string(bytes.size()), bytes),
            Lines{"OK file stored"});
}

// What the virtual drive's state says about the disc: its sessions and its tracks.
struct Disc {
  struct Extent {
    long start = 0;
    long size = 0;
    std::string mode;  // tracks: "audio" or "data"
  };
  std::vector<Extent> sessions;
  std::vector<Extent> tracks;
  bool written = false;
};

Disc discIn(const PrivateRoot& root, int drive) {
  Disc disc;
  std::istringstream state(
      testing::readFile(root.vdriveDir() + "/" + std::to_string(drive) + "/state"));
  for (std::string line; std::getline(state, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    Disc::Extent extent;
    if (key == "session") {
      words >> extent.start >> extent.size;
      disc.sessions.push_back(extent);
    } else if (key == "track") {
      words >> extent.start >> extent.size >> extent.mode;
      disc.tracks.push_back(extent);
    } else if (key == "written") {
      std::string value;
      words >> value;
      disc.written = value == "yes" || value == "1" || value == "true";
    }
  }
  return disc;
}

std::vector<std::string> modes(const Disc& disc) {
  std::vector<std::string> out;
  for (const Disc::Extent& t : disc.tracks) out.push_back(t.mode);
  return out;
}

// The samples of audio track `track` (from 1) as the virtual drive keeps them.
std::string audioTrack(const PrivateRoot& root, int track) {
  char name[32];
  std::snprintf(name, sizeof name, "/0/track%02d.cdda", track);
  return testing::readFile(root.vdriveDir() + name);
}

// The samples of a WAV file as the disc holds them: after the 44-byte header sox writes,
// padded with zeros to whole 2352-byte sectors.
std::string onDisc(const std::string& wavBytes) {
  std::string samples = wavBytes.substr(44);
  samples.resize((samples.size() + 2351) / 2352 * 2352, '\0');
  return samples;
}

// The cdrecord TOC lines of the disc in drive 0.
std::string toc(const PrivateRoot& root) {
  return testing::run({root.binDir() + "/cdrecord-dummy", "dev=0,0,0", "-toc"});
}

TEST(MixedSessionDaemon, DataFirstIsWrittenAsAMixedModeCD) {
  for (const char* onTheFly : {"on", "off"}) {
    SCOPED_TRACE(std::string("imageOnTheFly = ") + onTheFly);
    PrivateRoot root(1);
    RunningDaemon daemon(root,
                         withLog({"ejectOnDone = off", std::string("imageOnTheFly = ") + onTheFly}),
                         kFastDrives);
    const std::string a = wav(root, "1", 440);
    const std::string b = wav(root, "2", 660);
    auto client = testing::connect(daemon);
    ASSERT_EQ(client->command("newSession"), Lines{"OK "});
    ASSERT_EQ(testing::putFile(*client, "docs/readme.txt", "the data track\n"),
              Lines{"OK file stored"});
    putTrack(*client, a);
    putTrack(*client, b);
    const Lines reply = job(*client, daemon, "burnSession");
    ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);

    // One session of three tracks: the data first, at sector 0, the audio after it.
    const Disc disc = discIn(root, 0);
    ASSERT_EQ(disc.sessions.size(), 1u);
    EXPECT_EQ(modes(disc), (std::vector<std::string>{"data", "audio", "audio"}));
    ASSERT_EQ(disc.tracks.size(), 3u);
    EXPECT_EQ(disc.tracks[0].start, 0);
    EXPECT_EQ(disc.tracks[1].start, disc.tracks[0].start + disc.tracks[0].size);
    EXPECT_EQ(disc.tracks[2].start, disc.tracks[1].start + disc.tracks[1].size);
    const std::string lines = toc(root);
    EXPECT_NE(lines.find("first: 1 last 3\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 "
                         "mode: 1\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("track:   3 lba: "), std::string::npos) << lines;

    EXPECT_EQ(isoinfo({"-R", "-x", "/docs/readme.txt", "-i", medium(root, 0)}), "the data track\n");
    EXPECT_EQ(audioTrack(root, 2), onDisc(a));
    EXPECT_EQ(audioTrack(root, 3), onDisc(b));

    // The image file made for this write alone gives its space back.
    const fs::path image = fs::path(root.spoolDir()) / "cdimage0.iso";
    if (std::string(onTheFly) == "on" && fs::exists(image)) {
      EXPECT_EQ(fs::file_size(image), 0u);
    }
    const std::vector<std::string> log = sessionsLog(root);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(" S OK"), std::string::npos) << log[0];
  }
}

TEST(MixedSessionDaemon, AudioFirstIsWrittenAsAnEnhancedCD) {
  for (const char* onTheFly : {"on", "off"}) {
    SCOPED_TRACE(std::string("imageOnTheFly = ") + onTheFly);
    PrivateRoot root(1);
    RunningDaemon daemon(root,
                         withLog({"ejectOnDone = off", std::string("imageOnTheFly = ") + onTheFly}),
                         kFastDrives);
    const std::string a = wav(root, "1", 440);
    const std::string b = wav(root, "1.5", 550);
    auto client = testing::connect(daemon);
    ASSERT_EQ(client->command("newSession"), Lines{"OK "});
    putTrack(*client, a);
    putTrack(*client, b);
    ASSERT_EQ(testing::putFile(*client, "extra/notes.txt", "the data session\n"),
              Lines{"OK file stored"});
    // The close option closes the disc after the data session; the audio session stays
    // open for it.
    ASSERT_EQ(client->command("setCloseCD"), Lines{"OK "});
    const Lines reply = job(*client, daemon, "burnSession");
    ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
    EXPECT_EQ(std::count(reply.begin(), reply.end(), "HINT cdrecord started"), 2) << joined(reply);
    EXPECT_TRUE(anyStartsWith(reply, "HINT msinfo ")) << joined(reply);

    // Two sessions: the audio tracks first, the data track in a session of its own.
    const Disc disc = discIn(root, 0);
    ASSERT_EQ(disc.sessions.size(), 2u);
    EXPECT_EQ(disc.sessions[0].start, 0);
    EXPECT_EQ(modes(disc), (std::vector<std::string>{"audio", "audio", "data"}));
    ASSERT_EQ(disc.tracks.size(), 3u);
    EXPECT_EQ(disc.tracks[2].start, disc.sessions[1].start);
    EXPECT_GT(disc.sessions[1].start, disc.tracks[1].start + disc.tracks[1].size);
    EXPECT_EQ(audioTrack(root, 1), onDisc(a));
    EXPECT_EQ(audioTrack(root, 2), onDisc(b));

    // The data session is an image made for its place behind the audio, with only its
    // own files.
    const std::string start = std::to_string(disc.sessions[1].start);
    const std::string listing = isoinfo({"-R", "-l", "-i", medium(root, 0), "-T", start});
    EXPECT_NE(listing.find("notes.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(".wav"), std::string::npos) << listing;
    EXPECT_EQ(isoinfo({"-R", "-x", "/extra/notes.txt", "-i", medium(root, 0), "-T", start}),
              "the data session\n");
    const std::string msinfo =
        testing::run({root.binDir() + "/cdrecord-dummy", "dev=0,0,0", "-msinfo"});
    EXPECT_EQ(msinfo.find(','), std::string::npos) << "the disc is still open: " << msinfo;

    const std::vector<std::string> log = sessionsLog(root);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(" A OK"), std::string::npos) << log[0];
  }
}

// What no disc or writer can take is refused before anything is written: the reply says
// why, and the disc is as it was.
TEST(MixedSessionDaemon, LayoutsThatCannotBeWrittenAreRefusedFirst) {
  struct Case {
    const char* name;
    std::string tracks;  // d: a file in a data track, a: an audio track
    std::vector<std::string> commands;
    std::vector<std::string> disc;  // vdrive command that sets up the disc, or none
    std::string reply;
    bool reserves;  // whether the writer is reserved before the refusal
  };
  const Case cases[] = {
      {"audio for a DVD",
       "da",
       {"setMedium DVD+R"},
       {},
       "ERR DVD media cannot hold audio tracks",
       false},
      {"audio for a CD, and a DVD in the drive",
       "da",
       {},
       {"insert", "0", "DVD+R"},
       "ERR DVD media cannot hold audio tracks",
       true},
      {"a data track between audio tracks",
       "dad",
       {},
       {},
       "ERR a mixed-mode CD holds one data track of files, before its audio tracks",
       false},
      {"a mixed-mode CD on a written disc",
       "da",
       {},
       {"written"},
       "ERR a mixed-mode CD needs a blank disc",
       true},
      {"an enhanced CD on a written disc",
       "ad",
       {},
       {"written"},
       "ERR an enhanced CD needs a blank disc",
       true},
      {"an enhanced CD without room for its data session",
       "ad",
       {},
       {"insert", "0", "CD-R", "--capacity", "11500"},
       "ERR no room for the data session of an enhanced CD",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A writer of CDs and DVDs, which puts the same disc back when its tray is opened.
    PrivateRoot root(0);
    root.vdrive({"add", "--writes", "CD-R,CD-RW,DVD+R", "--medium", "CD-R", "--autoload", "same"});
    RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
    if (c.disc == std::vector<std::string>{"written"}) {
      auto first = testing::sessionWith(daemon, {{"old.txt", "already there"}});
      ASSERT_EQ(job(*first, daemon, "burnSession multi").back(), "OK cdrecord success")
          << logTail(daemon);
    } else if (!c.disc.empty()) {
      root.vdrive(c.disc);
    }
    const std::string before = testing::readFile(root.vdriveDir() + "/0/state");
    const Disc discBefore = discIn(root, 0);

    auto client = testing::connect(daemon);
    ASSERT_EQ(client->command("newSession"), Lines{"OK "});
    for (const std::string& command : c.commands) {
      ASSERT_EQ(client->command(command), Lines{"OK "}) << command;
    }
    const std::string tone = wav(root, "1", 440);
    int files = 0;
    for (char track : c.tracks) {
      if (track == 'a') {
        putTrack(*client, tone);
      } else {
        // After an audio track, a file starts a new data track.
        ASSERT_EQ(testing::putFile(*client, "f" + std::to_string(++files) + ".txt", "data"),
                  Lines{"OK file stored"});
      }
    }
    const Lines reply = job(*client, daemon, "burnSession");
    EXPECT_EQ(reply.back(), c.reply) << joined(reply) << logTail(daemon);
    EXPECT_EQ(testing::contains(reply, "HINT writer reserved"), c.reserves) << joined(reply);
    EXPECT_FALSE(testing::contains(reply, "HINT cdrecord started")) << joined(reply);
    const Disc discAfter = discIn(root, 0);
    EXPECT_EQ(discAfter.sessions.size(), discBefore.sessions.size());
    EXPECT_EQ(modes(discAfter), modes(discBefore));
    EXPECT_EQ(testing::readFile(root.vdriveDir() + "/0/state").find("track "),
              before.find("track "));
  }
}

}  // namespace
}  // namespace diduvuvir
