// DVD writing with the real daemon over real sockets on virtual DVD writers: data
// sessions made by growisofs (first and further sessions, formatting, writing a used disc
// again), image tracks copied as they are, discs laid out for DVD players, both ways of
// blanking a rewritable DVD, copies on two writers, the medium types a client may ask
// for, and the failures of a write, each of which must leave the writer free. What the
// tools were started with is read from the daemon's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
using testing::PrivateRoot;
using testing::putFile;
using testing::RunningDaemon;
using testing::sessionsLog;
using testing::upload;
using testing::withLog;

// The log holds every tool's command line as well, so a failure message shows more of its
// end.
constexpr std::size_t kToolLogTail = 6000;

// A private root with one virtual writer of all DVD types, holding a fresh blank disc of
// `medium`; the loader puts the same disc back when the server opens the tray, so that a
// test can look at the disc after the job.
class DvdRoot : public PrivateRoot {
 public:
  explicit DvdRoot(const std::string& medium = "DVD+RW") : PrivateRoot(0) {
    vdrive(
        {"add", "--writes", "DVD-R,DVD-RW,DVD+R,DVD+RW", "--medium", medium, "--autoload", "same"});
  }
  std::string disc() const { return vdriveDir() + "/0/medium.img"; }
};

// A client with a fresh temporary session holding `files`, asking for `medium` and for
// the DVD tools' own lines.
std::unique_ptr<LineClient> dvdSession(
    const RunningDaemon& daemon, const std::string& medium,
    const std::vector<std::pair<std::string, std::string>>& files) {
  auto client = testing::connect(daemon);
  EXPECT_EQ(client->command("newSession"), Lines{"OK "});
  EXPECT_EQ(client->command("setMedium " + medium), Lines{"OK "});
  EXPECT_EQ(client->command("setShowMkisofs"), Lines{"OK "});
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(putFile(*client, name, bytes), Lines{"OK file stored"});
  }
  return client;
}

// The command lines the daemon started `tool` with for work, as its log shows them (the
// program's path first), oldest first. A command line's lines come from one thread (the
// second word of a log line), so the lines of jobs running at once are told apart.
std::vector<Lines> runsOf(const RunningDaemon& daemon, const std::string& tool) {
  std::vector<Lines> runs;
  const std::regex program("Process: \"([^\"]*)\"$");
  const std::regex argument("^\\S+ (\\S+) .*\\s(\\d+): \"(.*)\"$");
  const std::string out = daemon.output();
  std::map<std::string, std::size_t> open;  // thread -> its run being read
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = out.substr(start, end - start);
    const std::size_t first = line.find(' ');
    const std::string thread = first == std::string::npos
                                   ? ""
                                   : line.substr(first + 1, line.find(' ', first + 1) - first - 1);
    std::smatch m;
    if (std::regex_search(line, m, program)) {
      open.erase(thread);
      if (fs::path(std::string(m[1])).filename() == tool) {
        open[thread] = runs.size();
        runs.push_back(Lines{m[1]});
      }
    } else if (const auto run = open.find(thread); run != open.end()) {
      Lines& args = runs[run->second];
      if (std::regex_match(line, m, argument) && std::stoul(m[2]) == args.size()) {
        args.push_back(m[3]);
      } else {
        open.erase(run);
      }
    }
  }
  // The start-up checks ask the tools for their versions only.
  std::erase_if(runs, [](const Lines& run) { return run.size() == 2 && run[1] == "-version"; });
  return runs;
}

bool has(const Lines& args, const std::string& arg) { return contains(args, arg); }

// The numbers of the "HINT percentDone" lines in `lines`, in order.
std::vector<double> percents(const Lines& lines) {
  std::vector<double> found;
  for (const std::string& l : lines) {
    if (l.rfind("HINT percentDone ", 0) == 0) found.push_back(std::atof(l.c_str() + 17));
  }
  return found;
}

TEST(DvdDaemon, ABlankDVDPlusRWIsFormattedAndWrittenFromItsStart) {
  DvdRoot root("DVD+RW");
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  auto client = dvdSession(daemon, "DVD+RW", {{"docs/readme.txt", "hello dvd\n"}});
  ASSERT_EQ(client->command("setVolumeID OUR_DVD"), Lines{"OK "});
  const Lines reply = job(*client, daemon, "burnSession", kJobMs, kToolLogTail);
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon, kToolLogTail);
  for (const char* stage : {"HINT writer reserved", "HINT CD detected", "HINT dvd-format started",
                            "HINT growisofs started"}) {
    EXPECT_TRUE(contains(reply, stage)) << stage << "\n" << joined(reply);
  }
  EXPECT_TRUE(anyStartsWith(reply, "HINT capacity ")) << joined(reply);
  EXPECT_FALSE(anyStartsWith(reply, "HINT cdrecord started")) << joined(reply);

  const std::vector<Lines> formats = runsOf(daemon, "dvd+rw-format-dummy");
  ASSERT_EQ(formats.size(), 1u) << logTail(daemon, kToolLogTail);
  EXPECT_FALSE(has(formats[0], "-force")) << joined(formats[0]);
  const std::vector<Lines> writes = runsOf(daemon, "growisofs-dummy");
  ASSERT_EQ(writes.size(), 1u) << logTail(daemon, kToolLogTail);
  const Lines& args = writes[0];
  ASSERT_GE(args.size(), 4u) << joined(args);
  EXPECT_EQ(args[1], "-Z") << joined(args);
  EXPECT_EQ(args[2], "/dev/scd0") << joined(args);
  EXPECT_EQ(args[3], "-use-the-force-luke=notray") << joined(args);
  EXPECT_FALSE(has(args, "-dvd-video")) << joined(args);

  EXPECT_EQ(isoinfo({"-R", "-x", "/docs/readme.txt", "-i", root.disc()}), "hello dvd\n");
  const std::string labels = isoinfo({"-d", "-i", root.disc()});
  EXPECT_NE(labels.find("Volume id: OUR_DVD"), std::string::npos) << labels;
  const std::vector<std::string> log = sessionsLog(root);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" SD OK"), std::string::npos) << log[0];
}

TEST(DvdDaemon, AFurtherSessionOnADVDPlusRGrowsTheFileTreeAndCountsFromZero) {
  DvdRoot root("DVD+R");
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  {
    auto first = dvdSession(daemon, "DVD+R", {{"first.txt", "one"}});
    const Lines reply = job(*first, daemon, "burnSession multi", kJobMs, kToolLogTail);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << joined(reply) << logTail(daemon, kToolLogTail);
  }
  // Large enough for the image maker to tell how far it got.
  std::string big;
  for (long i = 0; big.size() < 8000000; ++i) big += std::to_string(i * 7919) + "\n";
  auto second = dvdSession(daemon, "DVD+R", {{"second.txt", "two"}, {"big.txt", big}});
  const Lines reply = job(*second, daemon, "burnSession multi", kJobMs, kToolLogTail);
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon, kToolLogTail);

  const std::vector<Lines> writes = runsOf(daemon, "growisofs-dummy");
  ASSERT_EQ(writes.size(), 2u) << logTail(daemon, kToolLogTail);
  EXPECT_EQ(writes[0][1], "-Z") << joined(writes[0]);
  EXPECT_EQ(writes[1][1], "-M") << joined(writes[1]);
  EXPECT_EQ(writes[1][2], "/dev/scd0") << joined(writes[1]);

  // The image maker's percentages count the disc's old sessions too: the first one after
  // the "-C" line is the new zero, and from there they go up.
  const auto executing = std::find_if(reply.begin(), reply.end(), [](const std::string& l) {
    return l.rfind("MKISOFS Executing", 0) == 0 && l.find(" -C ") != std::string::npos;
  });
  ASSERT_NE(executing, reply.end()) << joined(reply);
  const std::vector<double> done = percents(Lines(executing, reply.end()));
  ASSERT_GE(done.size(), 2u) << joined(reply);
  EXPECT_EQ(done.front(), 0) << joined(reply);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end())) << joined(reply);
  EXPECT_EQ(done.back(), 100) << joined(reply);
  const auto firstPercent = std::find_if(executing, reply.end(), [](const std::string& l) {
    return l.rfind("MKISOFS ", 0) == 0 && l.find("% done") != std::string::npos;
  });
  ASSERT_NE(firstPercent, reply.end()) << joined(reply);
  EXPECT_GT(std::atof(firstPercent->c_str() + 8), 0) << *firstPercent;

  // The disc's last session shows the files of both.
  const std::string info = testing::run({root.binDir() + "/dvd+rw-mediainfo", "/dev/scd0"});
  std::smatch last;
  ASSERT_TRUE(std::regex_search(info, last,
                                std::regex("READ TRACK INFORMATION\\[#2\\]:\n.*\n"
                                           " Track Start Address: *(\\d+)\\*2KB")))
      << info;
  const std::string listing = isoinfo({"-R", "-l", "-i", root.disc(), "-T", last[1]});
  EXPECT_NE(listing.find("first.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("second.txt"), std::string::npos) << listing;
  EXPECT_EQ(isoinfo({"-R", "-x", "/big.txt", "-i", root.disc(), "-T", last[1]}).size(), big.size());
  const std::vector<std::string> log = sessionsLog(root);
  ASSERT_EQ(log.size(), 2u);
  for (const std::string& line : log) EXPECT_NE(line.find(" SD OK"), std::string::npos) << line;
}

TEST(DvdDaemon, AnImageTrackIsCopiedToTheDiscAsItIs) {
  DvdRoot root("DVD+R");
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  const std::string tree = root.dir() + "/master";
  fs::create_directories(tree);
  testing::writeFile(tree + "/inside.txt", "from the image");
  const std::string iso = root.dir() + "/master.iso";
  testing::run({"genisoimage", "-quiet", "-R", "-V", "READY_MADE", "-o", iso, tree});
  const std::string bytes = testing::readFile(iso);
  ASSERT_FALSE(bytes.empty());

  auto client = dvdSession(daemon, "DVD+R", {});
  ASSERT_EQ(upload(*client, "putTrack iso " + std::to_string(bytes.size()), bytes),
            Lines{"OK file stored"});
  const Lines reply = job(*client, daemon, "burnSession", kJobMs, kToolLogTail);
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon, kToolLogTail);
  // growisofs's own byte counters tell the progress of an image.
  EXPECT_TRUE(anyStartsWith(reply, "MKISOFS ")) << joined(reply);
  EXPECT_FALSE(percents(reply).empty()) << joined(reply);

  const std::vector<Lines> writes = runsOf(daemon, "growisofs-dummy");
  ASSERT_EQ(writes.size(), 1u) << logTail(daemon, kToolLogTail);
  ASSERT_EQ(writes[0].size(), 3u + 1u) << joined(writes[0]);
  EXPECT_EQ(writes[0][1], "-Z");
  EXPECT_EQ(writes[0][2].rfind("/dev/scd0=", 0), 0u) << writes[0][2];
  EXPECT_EQ(fs::path(writes[0][2].substr(10)).filename(), "track001.iso") << writes[0][2];
  EXPECT_EQ(writes[0][3], "-use-the-force-luke=notray");
  // No image is made from an image.
  EXPECT_FALSE(contains(reply, "HINT making image")) << joined(reply);
  EXPECT_EQ(reply.end(), std::find_if(reply.begin(), reply.end(),
                                      [](const std::string& l) {
                                        return l.find("Writing:   Primary Volume Descriptor") !=
                                               std::string::npos;
                                      }))
      << joined(reply);

  EXPECT_EQ(isoinfo({"-R", "-x", "/inside.txt", "-i", root.disc()}), "from the image");
  EXPECT_NE(isoinfo({"-d", "-i", root.disc()}).find("Volume id: READY_MADE"), std::string::npos);
  const std::vector<std::string> log = sessionsLog(root);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" ID OK"), std::string::npos) << log[0];
}

// A disc for DVD players is asked for with setDVDVideo, but only a session that holds
// the players' directory is laid out for them.
TEST(DvdDaemon, DVDVideoLayoutOnlyForASessionWithAVideoDirectory) {
  struct Case {
    const char* name;
    std::string directory;
    bool dvdVideo;
    bool wanted;
  };
  const Case cases[] = {
      {"video directory", "VIDEO_TS", true, true},
      {"video directory in lower case", "video_ts", true, true},
      {"no video directory", "DATA", true, false},
      {"video directory, not asked for", "VIDEO_TS", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DvdRoot root("DVD+R");
    RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
    auto client = dvdSession(
        daemon, "DVD+R",
        {{c.directory + "/VIDEO_TS.IFO", std::string(4096, 'v')}, {"README.TXT", "watch it"}});
    if (c.dvdVideo) {
      ASSERT_EQ(client->command("setDVDVideo"), Lines{"OK "});
    }
    const Lines reply = job(*client, daemon, "burnSession", kJobMs, kToolLogTail);
    const std::vector<Lines> writes = runsOf(daemon, "growisofs-dummy");
    ASSERT_EQ(writes.size(), 1u) << logTail(daemon, kToolLogTail);
    EXPECT_EQ(has(writes[0], "-dvd-video"), c.wanted) << joined(writes[0]);
    if (c.wanted) {
      // growisofs hands it on to the image maker, which lays the disc out for players
      // (and refuses these made-up video files; its verdict is not ours to test).
      EXPECT_TRUE(std::any_of(reply.begin(), reply.end(), [](const std::string& l) {
        return l.rfind("MKISOFS Executing '", 0) == 0 &&
               l.find(" -dvd-video ") != std::string::npos;
      })) << joined(reply);
    } else {
      // Any other session is written as data, and the disc stays open for more.
      EXPECT_EQ(reply.back(), "OK cdrecord success")
          << joined(reply) << logTail(daemon, kToolLogTail);
      const std::string info = testing::run({root.binDir() + "/dvd+rw-mediainfo", "/dev/scd0"});
      EXPECT_NE(info.find("Disc status:           appendable"), std::string::npos) << info;
    }
  }
}

// A file put where an empty session was once made from, at a fixed place below /tmp that
// any local user may create first; removed again with the directories it needed.
class PlantedFile {
 public:
  explicit PlantedFile(const std::string& path) : path_(path) {
    fs::path dir = fs::path(path).parent_path();
    while (!dir.empty() && !fs::exists(dir)) {
      made_.push_back(dir);
      dir = dir.parent_path();
    }
    fs::create_directories(fs::path(path).parent_path());
    testing::writeFile(path, "planted by another local user");
  }
  ~PlantedFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
    for (const fs::path& dir : made_) fs::remove(dir, ignored);
  }
  PlantedFile(const PlantedFile&) = delete;
  PlantedFile& operator=(const PlantedFile&) = delete;

 private:
  std::string path_;
  std::vector<fs::path> made_;  // innermost first
};

// The blank's own empty directories in the spool.
Lines blankDirectoriesIn(const std::string& spool) {
  Lines found;
  for (const auto& entry : fs::directory_iterator(spool)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".DIDuvuvir-blank-", 0) == 0) found.push_back(name);
  }
  return found;
}

TEST(DvdDaemon, BlankingARewritableDVDInBothModes) {
  // Whatever a local user put at the old fixed place, a quick blank writes an empty
  // session from a directory of its own.
  const PlantedFile planted("/tmp/DIDuvuvir/blank/planted.txt");
  struct Case {
    const char* medium;
    const char* mode;
    Lines args;  // after the program; "EMPTY" stands for the blank's own directory
  };
  const Case cases[] = {
      {"DVD+RW", "all", {"-Z", "/dev/scd0=/dev/zero", "-use-the-force-luke"}},
      {"DVD-RW", "fast", {"-Z", "/dev/scd0", "EMPTY", "-use-the-force-luke"}},
      {"DVD+RW", "fast", {"-Z", "/dev/scd0", "EMPTY", "-use-the-force-luke"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.medium) + " " + c.mode);
    DvdRoot root(c.medium);
    RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
    {
      auto writer = dvdSession(daemon, c.medium, {{"old.txt", "old"}});
      ASSERT_EQ(job(*writer, daemon, "burnSession", kJobMs, kToolLogTail).back(),
                "OK cdrecord success")
          << logTail(daemon, kToolLogTail);
    }
    ASSERT_NE(isoinfo({"-R", "-l", "-i", root.disc()}).find("old.txt"), std::string::npos);

    auto client = testing::connect(daemon);
    ASSERT_EQ(client->command("setMedium " + std::string(c.medium)), Lines{"OK "});
    const Lines reply = job(*client, daemon, std::string("blank ") + c.mode, kJobMs, kToolLogTail);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << joined(reply) << logTail(daemon, kToolLogTail);
    EXPECT_TRUE(contains(reply, "HINT growisofs started")) << joined(reply);
    std::vector<Lines> writes = runsOf(daemon, "growisofs-dummy");
    ASSERT_EQ(writes.size(), 2u) << logTail(daemon, kToolLogTail);
    Lines args(writes[1].begin() + 1, writes[1].end());
    Lines expected = c.args;
    for (std::size_t i = 0; i < expected.size() && i < args.size(); ++i) {
      if (expected[i] != "EMPTY") continue;
      const std::string prefix = root.spoolDir() + "/.DIDuvuvir-blank-";
      EXPECT_EQ(args[i].rfind(prefix, 0), 0u) << args[i];
      expected[i] = args[i];
    }
    EXPECT_EQ(args, expected) << joined(writes[1]);
    // And it is gone once the blank is done.
    EXPECT_EQ(blankDirectoriesIn(root.spoolDir()), Lines{});

    // The old file is gone: zeros read as no file system at all, an empty session as
    // an empty one.
    const std::string listing = isoinfo({"-R", "-l", "-i", root.disc()});
    EXPECT_EQ(listing.find("old.txt"), std::string::npos) << listing;
    if (std::string(c.mode) == "all") {
      const std::string bytes = fs::exists(root.disc()) ? testing::readFile(root.disc()) : "";
      EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
    } else {
      EXPECT_NE(listing.find("Directory listing of /"), std::string::npos) << listing;
      // The empty session carries plain ISO 9660 names.
      EXPECT_EQ(listing.find("PLANTED"), std::string::npos) << listing;
    }
  }
}

// Only the DVD types the writers write can be asked for; anything else is refused at
// once, before a writer is held.
TEST(DvdDaemon, AMediumTextThatIsNoWritableDVDTypeIsRefused) {
  DvdRoot root("DVD+RW");
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  {
    // The greeting tells which DVD types there are writers for.
    LineClient greeted(daemon.port());
    const Lines greeting = greeted.greet();
    EXPECT_TRUE(contains(greeting, "HINT DVD-R DVD-RW DVD+R DVD+RW")) << joined(greeting);
  }
  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  ASSERT_EQ(putFile(*client, "a.txt", "a"), Lines{"OK file stored"});
  for (const char* medium : {"DVD", "dvd+rw", "DVD-RAM", "BD-R", "R", "+RW", "DVD+RW,"}) {
    EXPECT_EQ(client->command(std::string("setMedium ") + medium).back(),
              std::string("ERR No ") + medium + " writer available!")
        << medium;
  }
  EXPECT_EQ(client->command("setMedium DVD+R DL").back(),
            "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]");
  // The refused texts left the session's medium alone: still the default, a CD-R,
  // which this DVD writer does not write.
  EXPECT_EQ(job(*client, daemon, "burnSession", kJobMs, kToolLogTail).back(),
            "ERR No 1x CD-R writer available!");
  EXPECT_TRUE(runsOf(daemon, "growisofs-dummy").empty());
  // A writable one is taken.
  EXPECT_EQ(client->command("setMedium DVD-R"), Lines{"OK "});
  ASSERT_EQ(job(*client, daemon, "burnSession", kJobMs, kToolLogTail).back(), "OK cdrecord success")
      << logTail(daemon, kToolLogTail);
}

TEST(DvdDaemon, WithoutDVDSupportNoDVDTypeCanBeAskedFor) {
  DvdRoot root("DVD+RW");
  RunningDaemon daemon(root, withLog({"DVDSupport = off"}), kFastDrives);
  LineClient client(daemon.port());
  const Lines greeting = client.greet();
  EXPECT_FALSE(anyStartsWith(greeting, "HINT DVD")) << joined(greeting);
  for (const char* medium : {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW"}) {
    EXPECT_EQ(client.command(std::string("setMedium ") + medium).back(),
              std::string("ERR No ") + medium + " writer available!");
  }
}

// A write the drive refuses or breaks off ends with the drive's own message, leaves a
// sessions-log line with it, keeps what the disc held, and frees the writer.
TEST(DvdDaemon, FailedDVDWritesAreReportedLoggedAndFreeTheWriter) {
  struct Case {
    const char* name;
    bool closedDisc;                 // a DVD+R closed by an earlier write
    std::vector<std::string> fault;  // or another vdrive command
    std::string reply;
  };
  const Case cases[] = {
      {"closed disc", true, {}, "ERR :-( media is not appendable"},
      {"full disc",
       false,
       {"fault", "0", "full"},
       "ERR :-[ WRITE@LBA=0h failed with SK=5h/ASC=21h/ACQ=00h]: No space left on device"},
      {"media error", false, {"fault", "0", "media-error", "50"}, "ERR :-[ WRITE@LBA="},
      // A simulated disc is taken for what the session asks; the drive knows better.
      {"a CD in the drive",
       false,
       {"insert", "0", "CD-R"},
       "ERR :-( /dev/scd0: media is not recognized as recordable DVD: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DvdRoot root("DVD+R");
    std::string before;
    if (c.closedDisc) {
      const std::string tree = root.dir() + "/old";
      fs::create_directories(tree);
      testing::writeFile(tree + "/old.txt", "closed in");
      const std::string iso = root.dir() + "/old.iso";
      testing::run({"genisoimage", "-quiet", "-R", "-o", iso, tree});
      root.vdrive({"insert", "0", "DVD+R", "--image", iso, "--closed"});
      before = testing::readFile(root.disc());
    }
    if (!c.fault.empty()) root.vdrive(c.fault);
    RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
    auto client = dvdSession(daemon, "DVD+R", {{"a.bin", std::string(3000000, 'z')}});
    const Lines reply = job(*client, daemon, "burnSession", kJobMs, kToolLogTail);
    EXPECT_EQ(reply.back().rfind(c.reply, 0), 0u) << joined(reply) << logTail(daemon, kToolLogTail);
    EXPECT_EQ(runsOf(daemon, "growisofs-dummy").size(), 1u) << logTail(daemon, kToolLogTail);
    const std::vector<std::string> log = sessionsLog(root);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(" SD "), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find(" SD OK"), std::string::npos) << log[0];
    EXPECT_EQ(fs::exists(root.disc()) ? testing::readFile(root.disc()) : "", before);

    // The writer takes the next job at once.
    root.vdrive({"clear", "0"});
    root.vdrive({"insert", "0", "DVD+R"});
    auto next = dvdSession(daemon, "DVD+R", {{"next.txt", "next"}});
    const Lines again = job(*next, daemon, "burnSession", kJobMs, kToolLogTail);
    EXPECT_EQ(again.back(), "OK cdrecord success")
        << joined(again) << logTail(daemon, kToolLogTail);
    EXPECT_FALSE(anyStartsWith(again, "HINT rank")) << joined(again);
    EXPECT_EQ(isoinfo({"-R", "-x", "/next.txt", "-i", root.disc()}), "next");
  }
}

// The daemon's growisofs replaced by one that plays back a run of the installed growisofs,
// captured on a machine without a drive, with its streams and its exit code. Asked for
// its version at start-up it answers as the virtual drive's does.
void replayCapturedGrowisofs(const PrivateRoot& root, const std::string& transcript) {
  const std::string base = std::string(TRANSCRIPTS_DIR) + "/growisofs/" + transcript;
  const std::string exit = testing::readFile(base + ".exit");
  const std::string tool = root.binDir() + "/growisofs-dummy";
  fs::remove(tool);
  testing::writeFile(tool,
                     "#!/bin/bash\n"
                     "[ \"$1\" = -version ] && exec -a growisofs-dummy " +
                         root.binDir() +
                         "/vdrive \"$@\"\n"
                         "cat " +
                         base +
                         ".out\n"
                         "cat " +
                         base +
                         ".err >&2\n"
                         "exit " +
                         exit.substr(exit.find("exit ") + 5));
  fs::permissions(tool, fs::perms::owner_all);
}

TEST(DvdDaemon, ARealGrowisofsFailureEndsTheJobWithItsMessage) {
  struct Case {
    const char* transcript;
    std::string reply;
  };
  const Case cases[] = {
      // Exit 150 after the volume descriptor could not be read, and a hint line.
      {"M-regular-dir",
       "ERR :-( unable to pread64(2) primary volume descriptor: Input/output error"},
      // Exit 130, the device and image named as one.
      {"Z-nonexistent-image",
       "ERR :-( \"/dev/nonexistent=image.iso\": unexpected errno:No such file or directory"},
      // Exit 150 with no sad line at all.
      {"Z-regular-no-options", "ERR growisofs failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transcript);
    DvdRoot root("DVD+R");
    replayCapturedGrowisofs(root, c.transcript);
    RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
    auto client = dvdSession(daemon, "DVD+R", {{"a.txt", "never written"}});
    const Lines reply = job(*client, daemon, "burnSession", kJobMs, kToolLogTail);
    EXPECT_EQ(reply.back(), c.reply) << joined(reply) << logTail(daemon, kToolLogTail);
    EXPECT_FALSE(anyStartsWith(reply, "OK")) << joined(reply);
    const std::vector<std::string> log = sessionsLog(root);
    ASSERT_EQ(log.size(), 1u) << joined(log);
    EXPECT_NE(log[0].find(" SD "), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find(" SD OK"), std::string::npos) << log[0];
  }
}

TEST(DvdDaemon, ACancelStopsGrowisofsWhileItWritesAndWhileItClosesTheSession) {
  struct Case {
    const char* when;
    const char* cue;  // the line after which the client cancels
  };
  // growisofs runs the image tool itself; cancelled at its start, both are still busy.
  const Case cases[] = {{"writing", "HINT growisofs started"}, {"closing", "HINT fixating"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    DvdRoot root("DVD+R");
    // A pace near a real drive's: the write and the close take seconds each. The disc
    // wait looks every second.
    RunningDaemon daemon(
        root, withLog({"ejectOnDone = off"}),
        {{"VDRIVE_SPEED", "4"}, {"DIDuvuvirDiscPoll", "1"}, {"DIDuvuvirBecomingReadyPause", "1"}});
    auto client = dvdSession(daemon, "DVD+R", {{"a.bin", std::string(8 << 20, 'z')}});
    ASSERT_EQ(client->command("setSpeed 1"), Lines{"OK "});
    client->send("burnSession");
    Lines seen;
    ASSERT_TRUE(testing::readUntil(*client, daemon, c.cue, seen));
    client->send("cancel");
    const Lines reply = client->readReply(kJobMs);
    EXPECT_EQ(reply.back(), "ERR write cancelled") << joined(reply) << logTail(daemon);
    EXPECT_EQ(testing::childrenOf(daemon.pid()), Lines{}) << logTail(daemon);
    // Nothing the write started goes on writing: the image tool growisofs ran ends
    // with growisofs's pipe.
    for (int waited = 0; waited < 10000; waited += 50) {
      if (testing::processesMentioning(root.dir(), daemon.pid()).empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(testing::processesMentioning(root.dir(), daemon.pid()), Lines{});
    EXPECT_TRUE(testing::writersIdle(daemon)) << testing::writersStatus(daemon);
    const std::vector<std::string> log = sessionsLog(root);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(" SD write_cancelled"), std::string::npos) << log[0];
    EXPECT_EQ(client->command("noop"), Lines{"OK "});
  }
}

// A used DVD+RW grows by a further session, or is written again from its start when the
// client asks for a format or a blank table of contents.
TEST(DvdDaemon, AUsedDVDPlusRWGrowsOrStartsAgain) {
  struct Case {
    const char* option;  // empty: none
    bool format;         // dvd+rw-format runs, with -force
    const char* target;
    const char* force;
    bool oldFileStays;
  };
  const Case cases[] = {
      {"", false, "-M", "-use-the-force-luke=notray", true},
      {"setFormat", true, "-Z", "-use-the-force-luke=notray,tty", false},
      {"setBlankTOC", false, "-Z", "-use-the-force-luke=notray,tty", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.option ? c.option : "no option");
    DvdRoot root("DVD+RW");
    RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
    {
      auto first = dvdSession(daemon, "DVD+RW", {{"old.txt", "old"}});
      ASSERT_EQ(job(*first, daemon, "burnSession", kJobMs, kToolLogTail).back(),
                "OK cdrecord success")
          << logTail(daemon, kToolLogTail);
    }
    auto second = dvdSession(daemon, "DVD+RW", {{"new.txt", "new"}});
    if (*c.option) {
      ASSERT_EQ(second->command(c.option), Lines{"OK "});
    }
    const Lines reply = job(*second, daemon, "burnSession", kJobMs, kToolLogTail);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << joined(reply) << logTail(daemon, kToolLogTail);

    const std::vector<Lines> formats = runsOf(daemon, "dvd+rw-format-dummy");
    // The first write formatted the new disc.
    ASSERT_EQ(formats.size(), c.format ? 2u : 1u) << logTail(daemon, kToolLogTail);
    if (c.format) {
      EXPECT_TRUE(has(formats[1], "-force")) << joined(formats[1]);
    }
    const std::vector<Lines> writes = runsOf(daemon, "growisofs-dummy");
    ASSERT_EQ(writes.size(), 2u) << logTail(daemon, kToolLogTail);
    EXPECT_EQ(writes[1][1], c.target) << joined(writes[1]);
    EXPECT_EQ(writes[1][3], c.force) << joined(writes[1]);

    // A disc overwritten in place shows its newest file tree from its start.
    const std::string listing = isoinfo({"-R", "-l", "-i", root.disc()});
    EXPECT_NE(listing.find("new.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("old.txt") != std::string::npos, c.oldFileStays) << listing;
  }
}

// A writer that writes CDs and DVDs learns from the disc itself that it holds a DVD, when
// the client did not say which medium it wants.
TEST(DvdDaemon, ADVDInACombinedWriterIsWrittenAsADVDWithoutSetMedium) {
  PrivateRoot root(0);
  root.vdrive({"add", "--writes", "CD-R,CD-RW,DVD+R,DVD+RW", "--medium", "DVD+R"});
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("newSession"), Lines{"OK "});
  ASSERT_EQ(putFile(*client, "plain.txt", "no medium asked for"), Lines{"OK file stored"});
  const Lines reply = job(*client, daemon, "burnSession", kJobMs, kToolLogTail);
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon, kToolLogTail);
  EXPECT_TRUE(contains(reply, "HINT growisofs started")) << joined(reply);
  EXPECT_FALSE(contains(reply, "HINT cdrecord started")) << joined(reply);
  const std::vector<Lines> writes = runsOf(daemon, "growisofs-dummy");
  ASSERT_EQ(writes.size(), 1u) << logTail(daemon, kToolLogTail);
  EXPECT_EQ(writes[0][1], "-Z") << joined(writes[0]);
  EXPECT_EQ(isoinfo({"-R", "-x", "/plain.txt", "-i", root.vdriveDir() + "/0/medium.img"}),
            "no medium asked for");
  const std::vector<std::string> log = sessionsLog(root);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" SD OK"), std::string::npos) << log[0];
}

// Two copies of a DVD session go to two DVD writers at once.
TEST(DvdDaemon, TwoCopiesOnTwoDVDWriters) {
  DvdRoot root("DVD+R");
  root.vdrive({"add", "--writes", "DVD+R,DVD+RW", "--medium", "DVD+R", "--autoload", "same"});
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  auto client = dvdSession(daemon, "DVD+R", {{"copy.txt", "copied"}});
  ASSERT_EQ(client->command("setCopies 2"), Lines{"OK "});
  const Lines reply = job(*client, daemon, "burnSession", kJobMs, kToolLogTail);
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon, kToolLogTail);
  // The worker's copy may still be logged a moment after the reply.
  for (int waited = 0; sessionsLog(root).size() < 2 && waited < 30000; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::vector<std::string> log = sessionsLog(root);
  ASSERT_EQ(log.size(), 2u) << logTail(daemon, kToolLogTail);
  for (const std::string& line : log) EXPECT_NE(line.find(" SD OK"), std::string::npos) << line;
  std::vector<std::string> devices;
  for (const Lines& run : runsOf(daemon, "growisofs-dummy")) devices.push_back(run.at(2));
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (Lines{"/dev/scd0", "/dev/scd1"}));
  for (const char* drive : {"0", "1"}) {
    EXPECT_EQ(
        isoinfo({"-R", "-x", "/copy.txt", "-i", root.vdriveDir() + "/" + drive + "/medium.img"}),
        "copied")
        << drive;
  }
}

// A write-once DVD cannot be blanked: the request fails, the disc keeps its files, and
// the writer is free again.
TEST(DvdDaemon, BlankingAWriteOnceDVDFailsAndKeepsTheDisc) {
  DvdRoot root("DVD+R");
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  {
    auto writer = dvdSession(daemon, "DVD+R", {{"kept.txt", "kept"}});
    ASSERT_EQ(job(*writer, daemon, "burnSession", kJobMs, kToolLogTail).back(),
              "OK cdrecord success")
        << logTail(daemon, kToolLogTail);
  }
  const std::string before = testing::readFile(root.disc());
  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("setMedium DVD+R"), Lines{"OK "});
  const Lines reply = job(*client, daemon, "blank all", kJobMs, kToolLogTail);
  // Not a DVD the DVD tools blank: the CD blanking tries and the drive refuses.
  EXPECT_EQ(reply.back(), "ERR cannot write medium - incompatible format")
      << joined(reply) << logTail(daemon, kToolLogTail);
  EXPECT_EQ(runsOf(daemon, "growisofs-dummy").size(), 1u);
  EXPECT_EQ(testing::readFile(root.disc()), before);

  auto next = dvdSession(daemon, "DVD+R", {{"next.txt", "next"}});
  const Lines again = job(*next, daemon, "burnSession", kJobMs, kToolLogTail);
  EXPECT_EQ(again.back(), "OK cdrecord success") << joined(again) << logTail(daemon, kToolLogTail);
  EXPECT_FALSE(anyStartsWith(again, "HINT rank")) << joined(again);
}

// What the client and the configuration choose reaches growisofs: a write without the
// laser leaves the disc as it was, the speed and overburning are passed on.
TEST(DvdDaemon, LaserSpeedAndOverburnReachGrowisofs) {
  struct Case {
    const char* name;
    std::vector<std::string> config;
    std::vector<std::string> options;
    Lines wanted;
    Lines unwanted;
  };
  const Case cases[] = {
      {"plain", {}, {}, {}, {"-dry-run", "-overburn", "-speed=1"}},
      {"laser off by the client", {}, {"setLaserOff"}, {"-dry-run"}, {}},
      {"laser off in the configuration", {"laser = off"}, {}, {"-dry-run"}, {}},
      {"speed", {}, {"setSpeed 1"}, {"-speed=1"}, {"-dry-run"}},
      {"overburn", {"overburnSupport = on"}, {}, {"-overburn"}, {"-dry-run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DvdRoot root("DVD+R");
    std::vector<std::string> config = c.config;
    config.push_back("ejectOnDone = off");
    RunningDaemon daemon(root, withLog(config), kFastDrives);
    auto client = dvdSession(daemon, "DVD+R", {{"a.txt", "a"}});
    for (const std::string& option : c.options) {
      ASSERT_EQ(client->command(option), Lines{"OK "}) << option;
    }
    const Lines reply = job(*client, daemon, "burnSession", kJobMs, kToolLogTail);
    ASSERT_EQ(reply.back(), "OK cdrecord success")
        << joined(reply) << logTail(daemon, kToolLogTail);
    const std::vector<Lines> writes = runsOf(daemon, "growisofs-dummy");
    ASSERT_EQ(writes.size(), 1u) << logTail(daemon, kToolLogTail);
    for (const std::string& arg : c.wanted) EXPECT_TRUE(has(writes[0], arg)) << joined(writes[0]);
    for (const std::string& arg : c.unwanted) {
      EXPECT_FALSE(has(writes[0], arg)) << joined(writes[0]);
    }
    const bool dryRun = has(writes[0], "-dry-run");
    EXPECT_EQ(fs::exists(root.disc()), !dryRun);
  }
}

// A drive that stops talking for a while (shorter than the tools' silence limit, which is
// minutes) is waited for: the inquiry, the format and the write all go on.
TEST(DvdDaemon, ADriveThatPausesIsWaitedFor) {
  DvdRoot root("DVD+RW");
  root.vdrive({"fault", "0", "hang", "1"});
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  auto client = dvdSession(daemon, "DVD+RW", {{"slow.txt", std::string(3000000, 's')}});
  const Lines reply = job(*client, daemon, "burnSession", kJobMs, kToolLogTail);
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon, kToolLogTail);
  EXPECT_EQ(isoinfo({"-R", "-x", "/slow.txt", "-i", root.disc()}), std::string(3000000, 's'));
}

}  // namespace
}  // namespace diduvuvir
