// DVD writing with the real daemon over real sockets on virtual DVD writers: data
// sessions made by growisofs (first and further sessions), image tracks copied as they
// are, discs laid out for DVD players, both ways of blanking a rewritable DVD, and the
// failures of a write, each of which must leave the writer free.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_clients.h"
#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using testing::LineClient;
using testing::PrivateRoot;
using testing::RunningDaemon;
using Lines = std::vector<std::string>;

constexpr int kJobMs = 120000;

std::vector<std::string> withLog(std::vector<std::string> config) {
  config.insert(config.begin(), "logLevel = 5");
  return config;
}

// The virtual drives run without pauses.
const std::map<std::string, std::string> kFastDrives{{"VDRIVE_SPEED", "0"}};

// A private root with one virtual writer for every DVD type, holding a fresh blank disc of
// `medium`; the loader puts the same disc back when the server opens the tray, so that a
// test can look at the disc after the job.
class DvdRoot : public PrivateRoot {
 public:
  explicit DvdRoot(const std::string& medium = "DVD+RW") : PrivateRoot(0) {
    vdrive({"add", "--writes", "DVD-R,DVD-RW,DVD+R,DVD+RW", "--medium", medium, "--autoload",
            "same"});
  }
  std::string disc() const { return vdriveDir() + "/0/medium.img"; }
};

Lines upload(LineClient& client, const std::string& line, const std::string& bytes) {
  client.sendRaw(line + "\n" + bytes);
  return client.readReply(60000);
}

Lines putFile(LineClient& client, const std::string& name, const std::string& bytes) {
  return upload(client, "putFile " + name + " " + std::to_string(bytes.size()) + " 644 1000000000",
                bytes);
}

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool anyStartsWith(const Lines& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::string joined(const Lines& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

std::string isoinfo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"isoinfo"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run(argv);
}

std::vector<std::string> sessionsLog(const PrivateRoot& root) {
  std::vector<std::string> lines;
  std::string text = testing::readFile(root.logDir() + "/sessions");
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string logTail(const RunningDaemon& daemon) {
  const std::string out = daemon.output();
  return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
}

Lines job(LineClient& client, const RunningDaemon& daemon, const std::string& line,
          int ms = kJobMs) {
  try {
    return client.command(line, ms);
  } catch (const std::exception& e) {
    ADD_FAILURE() << line << ": " << e.what() << "\n" << logTail(daemon);
    return Lines{""};
  }
}

// A client with a fresh temporary session holding `files`, asking for `medium`.
std::unique_ptr<LineClient> dvdSession(const RunningDaemon& daemon, const std::string& medium,
                                       const std::vector<std::pair<std::string, std::string>>& files) {
  auto client = testing::connect(daemon);
  EXPECT_EQ(client->command("newSession"), Lines{"OK "});
  EXPECT_EQ(client->command("setMedium " + medium), Lines{"OK "});
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(putFile(*client, name, bytes), Lines{"OK file stored"});
  }
  return client;
}

// The command lines the daemon started `tool` with for work, as its log shows them (the
// program's path first), oldest first.
std::vector<Lines> runsOf(const RunningDaemon& daemon, const std::string& tool) {
  std::vector<Lines> runs;
  const std::regex program("Process: \"([^\"]*)\"$");
  const std::regex argument("^.*\\s(\\d+): \"(.*)\"$");
  const std::string out = daemon.output();
  bool inRun = false;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = out.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, program)) {
      const std::string path = m[1];
      inRun = fs::path(path).filename() == tool;
      if (inRun) runs.push_back(Lines{path});
    } else if (inRun && std::regex_match(line, m, argument) &&
               std::stoul(m[1]) == runs.back().size()) {
      runs.back().push_back(m[2]);
    } else {
      inRun = false;
    }
  }
  // The start-up checks ask the tools for their versions only.
  std::erase_if(runs, [](const Lines& run) { return run.size() == 2 && run[1] == "-version"; });
  return runs;
}

bool has(const Lines& args, const std::string& arg) { return contains(args, arg); }

// The numbers of the "HINT percentDone" lines in `lines`, in order.
[[maybe_unused]] std::vector<double> percents(const Lines& lines) {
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
  const Lines reply = job(*client, daemon, "burnSession");
  ASSERT_EQ(reply.back(), "OK cdrecord success") << joined(reply) << logTail(daemon);
  for (const char* stage : {"HINT writer reserved", "HINT CD detected", "HINT dvd-format started",
                            "HINT growisofs started"}) {
    EXPECT_TRUE(contains(reply, stage)) << stage << "\n" << joined(reply);
  }
  EXPECT_TRUE(anyStartsWith(reply, "HINT capacity ")) << joined(reply);
  EXPECT_FALSE(anyStartsWith(reply, "HINT cdrecord started")) << joined(reply);

  const std::vector<Lines> formats = runsOf(daemon, "dvd+rw-format-dummy");
  ASSERT_EQ(formats.size(), 1u) << logTail(daemon);
  EXPECT_FALSE(has(formats[0], "-force")) << joined(formats[0]);
  const std::vector<Lines> writes = runsOf(daemon, "growisofs-dummy");
  ASSERT_EQ(writes.size(), 1u) << logTail(daemon);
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

}  // namespace
}  // namespace diduvuvir
