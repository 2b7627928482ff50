// The command-line client zelvar as a user runs it: the built program as a child
// process against the real daemon on virtual drives. Trees with awkward names must come
// back from the disc byte for byte through three independent readers; audio from three
// formats becomes three tracks; refusals, cancels and lost servers end with the right
// exit status and the server's words; with two servers the job goes to the free one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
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
using testing::contains;
using testing::kFastDrives;
using testing::kJobMs;
using testing::LineClient;
using testing::Lines;
using testing::logTail;
using testing::PrivateRoot;
using testing::readFile;
using testing::RunningDaemon;
using testing::withLog;
using testing::writeFile;

// A zelvar run: started at once, its standard output and error kept in files of `dir`.
class Zelvar {
 public:
  Zelvar(const std::string& dir, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& environment = {})
      : out_(dir + "/zelvar-" + std::to_string(++runs_) + ".out"), err_(out_ + ".err") {
    std::vector<std::string> argv{DIDUVUVIR_ZELVAR_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // No controlling terminal: zelvar can ask no one, as under a scheduler.
      ::setsid();
      ::unsetenv("ZELVAR_SERVER");
      ::unsetenv("ZELVAR_PASSWORD");
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> cargv;
      for (std::string& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~Zelvar() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Zelvar(const Zelvar&) = delete;
  Zelvar& operator=(const Zelvar&) = delete;

  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }
  // Waits until standard output holds `text`; false when the program ended first or
  // the job's time ran out.
  bool waitForOutput(const std::string& text) {
    for (int waited = 0; waited < kJobMs; waited += 20) {
      if (out().find(text) != std::string::npos) return true;
      if (status_ < 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_)
        return out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void interrupt() const { ::kill(pid_, SIGINT); }
  // The exit status; a run that outlives the job's time is killed and gives -1.
  int wait() {
    for (int waited = 0; status_ < 0 && waited < kJobMs; waited += 20) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      return -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  std::string report() const { return "--- stdout\n" + out() + "--- stderr\n" + err(); }

 private:
  static inline int runs_ = 0;
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string server(const RunningDaemon& daemon) {
  return "127.0.0.1:" + std::to_string(daemon.port());
}

// Runs "tool ARGS..." and returns its output; a failing tool fails the test.
std::string tool(const std::vector<std::string>& argv) {
  int status = 0;
  std::string text = testing::run(argv, &status);
  EXPECT_EQ(status, 0) << argv[0] << ": " << text;
  return text;
}

// Every file below `dir` (relative path -> bytes), and every directory (-> "<dir>").
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    tree[name] = e.is_directory() ? "<dir>" : readFile(e.path().string());
  }
  return tree;
}

// A tree whose names a careless client or server would mangle: blanks, UTF-8, percent
// signs that look like escapes, a 200-character name, directories twelve deep, an empty
// file and one of several upload pieces.
std::string makeOddTree(const std::string& parent) {
  const std::string top = parent + "/odd";
  std::string bytes;
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i)
    bytes += static_cast<char>((i * 7 + i / 251) & 0xFF);
  const std::map<std::string, std::string> files{
      {"with blanks/two  blanks and a tail .txt", "blanks\n"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC/Caf\xC3\xA9 \xC3\xA0 la cr\xC3\xA8me.txt",
       "utf-8\n"},
      {"percent %20 sign/100% sure %u00E9 %41.txt", "percent\n"},
      {std::string(196, 'n') + ".txt", "long name\n"},
      {"d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/deep.txt", "deep\n"},
      {"empty", ""},
      {"big.bin", bytes},
  };
  for (const auto& [name, content] : files) {
    fs::create_directories(fs::path(top + "/" + name).parent_path());
    writeFile(top + "/" + name, content);
  }
  return top;
}

TEST(ZelvarDaemon, ATreeWithOddNamesReadsBackByteForByteThroughThreeReaders) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  const std::string tree = makeOddTree(root.dir());
  Zelvar run(root.dir(), {"--server", server(daemon), "burn", "--joliet", "--rock-ridge", "--volid",
                          "ODD NAMES", tree + "/"});
  ASSERT_EQ(run.wait(), 0) << run.report() << logTail(daemon);
  for (const char* stage :
       {"writer reserved", "making image", "cdrecord started", "done: cdrecord success"}) {
    EXPECT_NE(run.out().find(stage), std::string::npos) << stage << "\n" << run.report();
  }

  const std::string img = testing::medium(root, 0);
  const std::map<std::string, std::string> expected = treeOf(tree);
  EXPECT_NE(tool({"isoinfo", "-d", "-i", img}).find("Volume id: ODD NAMES"), std::string::npos);
  // isoinfo: every Rock Ridge name, and every file's bytes.
  const std::string listing = tool({"isoinfo", "-R", "-f", "-i", img});
  for (const auto& [name, content] : expected) {
    EXPECT_NE(listing.find("/" + name + "\n"), std::string::npos) << name << "\n" << listing;
    if (content != "<dir>") {
      EXPECT_TRUE(tool({"isoinfo", "-R", "-x", "/" + name, "-i", img}) == content) << name;
    }
  }
  // xorriso: the whole Rock Ridge tree extracted equals the source tree.
  const std::string byXorriso = root.dir() + "/xorriso";
  tool({"xorriso", "-osirrox", "on", "-indev", img, "-extract", "/", byXorriso});
  EXPECT_TRUE(treeOf(byXorriso) == expected);
  // 7z reads the Joliet tree, whose names stop at 64 characters: every other file
  // comes back under its own name with its own bytes.
  const std::string by7z = root.dir() + "/7z";
  tool({"7z", "x", "-y", "-sccUTF-8", "-o" + by7z, img});
  const std::map<std::string, std::string> joliet = treeOf(by7z);
  for (const auto& [name, content] : expected) {
    if (name.find(std::string(65, 'n')) != std::string::npos) continue;
    const auto found = joliet.find(name);
    ASSERT_NE(found, joliet.end()) << name;
    EXPECT_TRUE(found->second == content) << name;
  }
}

TEST(ZelvarDaemon, JsonEventsTellTheStagesTheProgressAndTheResult) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  writeFile(root.dir() + "/note.txt", std::string(200000, 'j'));
  Zelvar run(root.dir(), {"--server", server(daemon), "--json", "burn", root.dir() + "/note.txt"});
  ASSERT_EQ(run.wait(), 0) << run.report();
  std::vector<nlohmann::json> events;
  const std::string out = run.out();
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    events.push_back(nlohmann::json::parse(out.substr(start, end - start)));
  }
  std::vector<std::string> stages;
  bool uploadDone = false;
  bool writeProgress = false;
  for (const nlohmann::json& e : events) {
    const std::string kind = e.at("event");
    if (kind == "stage") stages.push_back(e.at("stage"));
    if (kind == "upload" && e.value("percent", 0.0) == 100.0 && e.contains("mb")) uploadDone = true;
    if (kind == "progress" && e.at("stage") == "cdrecord started" && e.contains("percent") &&
        e.contains("mb")) {
      writeProgress = true;
    }
  }
  EXPECT_TRUE(uploadDone) << out;
  EXPECT_TRUE(writeProgress) << out;
  for (const char* stage : {"writer reserved", "CD detected", "making image", "cdrecord started"}) {
    EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage << "\n" << out;
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (nlohmann::json{{"event", "result"},
                                           {"ok", true},
                                           {"message", "cdrecord success"},
                                           {"stage", events.back().value("stage", "")}}));
  EXPECT_TRUE(run.err().empty()) << run.err();
}

TEST(ZelvarDaemon, AnAudioDiscFromThreeFormatsHasThreeTracksInTheOrderGiven) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off", "MP3decoding = on", "oggDecoding = on"}),
                       kFastDrives);
  const std::string wav = root.dir() + "/one.wav";
  const std::string source = root.dir() + "/source.wav";
  tool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1", "sine", "440"});
  const std::string longer = root.dir() + "/longer.wav";
  // One, two and three seconds: the track lengths show the order on the disc.
  tool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", source, "synth", "2", "sine", "660"});
  tool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", longer, "synth", "3", "sine", "880"});
  tool({"lame", "--quiet", source, root.dir() + "/two.mp3"});
  tool({"oggenc", "--quiet", longer, "-o", root.dir() + "/three.ogg"});
  Zelvar run(root.dir(),
             {"--server", server(daemon), "burn", "--audio", "--title", "Three Ways", "--performer",
              "The Tests", wav, root.dir() + "/two.mp3", root.dir() + "/three.ogg"});
  ASSERT_EQ(run.wait(), 0) << run.report() << logTail(daemon);
  const std::string toc = testing::run({root.binDir() + "/cdrecord-dummy", "dev=0,0,0", "-toc"});
  for (const char* track : {"track:   1", "track:   2", "track:   3"}) {
    EXPECT_NE(toc.find(track), std::string::npos) << toc;
  }
  EXPECT_EQ(toc.find("track:   4"), std::string::npos) << toc;
  std::vector<long> starts;
  for (std::size_t at = 0; (at = toc.find("lba:", at)) != std::string::npos; at += 4) {
    starts.push_back(std::stol(toc.substr(at + 4)));
  }
  ASSERT_EQ(starts.size(), 4u) << toc;  // three tracks and the lead-out
  EXPECT_LT(starts[1] - starts[0], starts[2] - starts[1]) << toc;
  EXPECT_LT(starts[2] - starts[1], starts[3] - starts[2]) << toc;
  // The CD-TEXT files went with the tracks, so the write uses them.
  const std::vector<std::string> log = testing::sessionsLog(root);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" A OK"), std::string::npos) << log[0];
  EXPECT_NE(daemon.output().find("-useinfo"), std::string::npos) << logTail(daemon);
}

TEST(ZelvarDaemon, ARefusedMediumEndsWithTheServersReasonUnlessAccepted) {
  PrivateRoot root(1);
  // Without DVD support the server never learns a CD's type and takes it for a CD-R,
  // which a job asking for CD-RW refuses.
  RunningDaemon daemon(root, withLog({"DVDSupport = off", "ejectOnReservation = off"}),
                       kFastDrives);
  writeFile(root.dir() + "/f.txt", "f");
  // No writer writes DVDs: the option is refused before any wait.
  Zelvar dvd(root.dir(),
             {"--server", server(daemon), "burn", "--medium", "DVD+R", root.dir() + "/f.txt"});
  EXPECT_EQ(dvd.wait(), 1) << dvd.report();
  EXPECT_NE(dvd.err().find("DVD+R"), std::string::npos) << dvd.report();
  // The drive holds CD-Rs: a CD-RW job is refused at the disc check, and the client
  // gives up at once instead of waiting for the reservation to run out.
  Zelvar refused(root.dir(),
                 {"--server", server(daemon), "burn", "--medium", "CD-RW", root.dir() + "/f.txt"});
  EXPECT_EQ(refused.wait(), 3) << refused.report();
  EXPECT_NE(refused.out().find("disc check 901: CD-RW expected, CD-R found -> eject"),
            std::string::npos)
      << refused.report();
  EXPECT_NE(refused.err().find("the disc was refused: CD-RW expected, CD-R found"),
            std::string::npos)
      << refused.report();
  EXPECT_TRUE(testing::writersIdle(daemon)) << testing::writersStatus(daemon);
  // Told to take what is there, it writes the CD-R.
  Zelvar accepted(root.dir(), {"--server", server(daemon), "burn", "--medium", "CD-RW",
                               "--accept-medium", root.dir() + "/f.txt"});
  EXPECT_EQ(accepted.wait(), 0) << accepted.report();
  EXPECT_NE(accepted.out().find("answered: setAcceptMedium"), std::string::npos)
      << accepted.report();
}

TEST(ZelvarDaemon, ADiscWithAnotherKeyIsWrittenOnlyWhenItsKeyIsAccepted) {
  PrivateRoot root(1);
  RunningDaemon daemon(root,
                       withLog({"ejectOnDone = off", "ejectOnReservation = off", "waitForCD = 1"}),
                       kFastDrives);
  writeFile(root.dir() + "/theirs.txt", "theirs");
  Zelvar owner(root.dir(), {"--server", server(daemon), "burn", "--multi", "--key", "Theirs",
                            root.dir() + "/theirs.txt"});
  ASSERT_EQ(owner.wait(), 0) << owner.report();
  // The person at the drive puts the same disc back whenever the tray opens.
  root.vdrive({"autoload", "0", "same"});
  writeFile(root.dir() + "/mine.txt", "mine");
  const std::vector<std::string> mine{"--server",     server(daemon), "burn",
                                      "--multi",      "--key",        "Mine",
                                      "--accept-key", "Mine",         root.dir() + "/mine.txt"};
  Zelvar refused(root.dir(), mine);
  EXPECT_EQ(refused.wait(), 3) << refused.report();
  EXPECT_NE(refused.out().find("disc key: Theirs"), std::string::npos) << refused.report();
  EXPECT_NE(refused.err().find("invalid user ID \"Theirs\" -> eject"), std::string::npos)
      << refused.report();
  // The key the disc carries, accepted during the wait.
  std::vector<std::string> anyKey = mine;
  anyKey.insert(anyKey.end() - 1, "--accept-any-key");
  Zelvar accepted(root.dir(), anyKey);
  EXPECT_EQ(accepted.wait(), 0) << accepted.report() << logTail(daemon);
  EXPECT_NE(accepted.out().find("answered: setAcceptKey2 Theirs"), std::string::npos)
      << accepted.report();
  // Now the disc is ours: our own key passes without a question.
  Zelvar again(root.dir(), mine);
  EXPECT_EQ(again.wait(), 0) << again.report();
  EXPECT_EQ(again.out().find("answered:"), std::string::npos) << again.report();
}

// A job that holds the only writer: the drive finds no disc, so it waits for one.
std::unique_ptr<LineClient> holdWriter(const PrivateRoot& root, const RunningDaemon& daemon) {
  root.vdrive({"fault", "0", "no-medium"});
  auto holder = testing::sessionWith(daemon, {{"a.txt", "a"}});
  holder->send("burnSession");
  Lines seen;
  EXPECT_TRUE(testing::readUntil(*holder, daemon, "HINT writer reserved", seen));
  return holder;
}

void releaseWriter(const PrivateRoot& root, LineClient& holder) {
  holder.send("cancel");
  EXPECT_EQ(holder.readReply(kJobMs).back(), "ERR reservation cancelled");
  root.vdrive({"clear", "0"});
}

TEST(ZelvarDaemon, CtrlCInTheQueueCancelsTheWaitAndTheServerSaysSo) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({}), kFastDrives);
  auto holder = holdWriter(root, daemon);
  ASSERT_FALSE(HasFailure());
  writeFile(root.dir() + "/f.txt", "f");
  Zelvar run(root.dir(), {"--server", server(daemon), "burn", root.dir() + "/f.txt"});
  ASSERT_TRUE(run.waitForOutput("waiting: 1 job ahead in the queue")) << run.report();
  run.interrupt();
  EXPECT_EQ(run.wait(), 130) << run.report();
  EXPECT_NE(run.out().find("answered: cancel"), std::string::npos) << run.report();
  EXPECT_NE(run.err().find("waiting for writer cancelled"), std::string::npos) << run.report();
  releaseWriter(root, *holder);
  // Nothing of the cancelled job is left in the queue: the next one writes at once.
  Zelvar next(root.dir(), {"--server", server(daemon), "burn", root.dir() + "/f.txt"});
  EXPECT_EQ(next.wait(), 0) << next.report();
  EXPECT_EQ(next.out().find("ahead in the queue"), std::string::npos) << next.report();
}

TEST(ZelvarDaemon, ALostServerIsReportedWithWhatWasDone) {
  PrivateRoot root(1);
  auto daemon = std::make_unique<RunningDaemon>(root, withLog({}), kFastDrives);
  auto holder = holdWriter(root, *daemon);
  ASSERT_FALSE(HasFailure());
  writeFile(root.dir() + "/f.txt", "lost");
  Zelvar run(root.dir(), {"--server", server(*daemon), "burn", root.dir() + "/f.txt"});
  ASSERT_TRUE(run.waitForOutput("ahead in the queue")) << run.report();
  daemon->stop(SIGKILL);
  EXPECT_EQ(run.wait(), 4) << run.report();
  EXPECT_NE(run.err().find("uploaded before: 1 files"), std::string::npos) << run.report();
  EXPECT_NE(run.err().find("closed the connection"), std::string::npos) << run.report();
}

TEST(ZelvarDaemon, CtrlCDuringTheWriteCancelsItAndFreesTheWriter) {
  PrivateRoot root(1);
  // Near a real drive's pace, so the write lasts long enough to be interrupted.
  RunningDaemon daemon(
      root, withLog({}),
      {{"VDRIVE_SPEED", "4"}, {"DIDuvuvirDiscPoll", "1"}, {"DIDuvuvirBecomingReadyPause", "1"}});
  std::string bytes(2 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  writeFile(root.dir() + "/big.bin", bytes);
  Zelvar run(root.dir(),
             {"--server", server(daemon), "burn", "--speed", "1", root.dir() + "/big.bin"});
  ASSERT_TRUE(run.waitForOutput("writing [")) << run.report();
  run.interrupt();
  EXPECT_EQ(run.wait(), 130) << run.report();
  EXPECT_NE(run.err().find("write cancelled"), std::string::npos) << run.report();
  EXPECT_NE(run.err().find("last stage: cdrecord started"), std::string::npos) << run.report();
  EXPECT_TRUE(testing::writersIdle(daemon)) << testing::writersStatus(daemon);
}

TEST(ZelvarDaemon, TheLocalLinkGivesTheSameDiscAsAnUpload) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  testing::ClientFiles files;
  std::string bytes(3 << 20, 'L');
  bytes[5] = 'x';
  files.add("local.bin", bytes);
  files.add("small.txt", "small");
  Zelvar run(root.dir(),
             {"--server", server(daemon), "burn", "--local", "--rock-ridge", files.dir() + "/"});
  ASSERT_EQ(run.wait(), 0) << run.report() << logTail(daemon);
  EXPECT_NE(
      run.out().find("uploaded 2 files, 0 directories, 0 tracks (3.0 MB), 1 linked from this host"),
      std::string::npos)
      << run.report();
  const std::string img = testing::medium(root, 0);
  EXPECT_TRUE(tool({"isoinfo", "-R", "-x", "/local.bin", "-i", img}) == bytes);
  EXPECT_EQ(tool({"isoinfo", "-R", "-x", "/small.txt", "-i", img}), "small");
}

TEST(ZelvarDaemon, BlankingARewritableDisc) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  root.vdrive({"insert", "0", "CD-RW"});
  root.vdrive({"autoload", "0", "same"});
  writeFile(root.dir() + "/f.txt", "f");
  Zelvar burn(root.dir(),
              {"--server", server(daemon), "burn", "--medium", "CD-RW", root.dir() + "/f.txt"});
  ASSERT_EQ(burn.wait(), 0) << burn.report();
  ASSERT_NE(root.vdrive({"status"}).find("written"), std::string::npos) << root.vdrive({"status"});
  Zelvar blank(root.dir(),
               {"--server", server(daemon), "blank", "--mode", "fast", "--medium", "CD-RW"});
  ASSERT_EQ(blank.wait(), 0) << blank.report() << logTail(daemon);
  EXPECT_NE(blank.out().find("done: cdrecord success"), std::string::npos) << blank.report();
  EXPECT_NE(root.vdrive({"status"}).find("blank"), std::string::npos) << root.vdrive({"status"});
  Zelvar badMode(root.dir(), {"--server", server(daemon), "blank", "--mode", "most"});
  EXPECT_EQ(badMode.wait(), 2) << badMode.report();
}

TEST(ZelvarDaemon, ACopyOfTheReadersDiscIsWrittenAndVerified) {
  PrivateRoot root(1);
  // A reader with a master disc whose tray closes on the same disc again.
  root.vdrive({"add", "--writes", "none", "--autoload", "same"});
  const std::string tree = root.dir() + "/master";
  fs::create_directories(tree);
  writeFile(tree + "/master.txt", "the master's file");
  const std::string master = root.dir() + "/master.iso";
  tool({"genisoimage", "-quiet", "-R", "-V", "MASTER", "-o", master, tree});
  root.vdrive({"insert", "1", "CD-ROM", "--image", master, "--closed"});
  RunningDaemon daemon(root, withLog({"ejectOnDone = off", "cdrdao = on", "verify = on"}),
                       kFastDrives);
  Zelvar copy(root.dir(), {"--server", server(daemon), "copy", "--verify"});
  ASSERT_EQ(copy.wait(), 0) << copy.report() << logTail(daemon);
  EXPECT_NE(copy.out().find("Please insert the master CD into the drive No. "), std::string::npos)
      << copy.report();
  EXPECT_NE(copy.out().find("verifying"), std::string::npos) << copy.report();
  EXPECT_EQ(readFile(testing::medium(root, 0)), readFile(master));
}

TEST(ZelvarDaemon, WithTwoServersTheJobGoesToTheOneWithAFreeWriter) {
  PrivateRoot busyRoot(1);
  PrivateRoot freeRoot(1);
  RunningDaemon busy(busyRoot, withLog({"ejectOnDone = off"}), kFastDrives);
  RunningDaemon idle(freeRoot, withLog({"ejectOnDone = off"}), kFastDrives);
  auto holder = holdWriter(busyRoot, busy);
  ASSERT_FALSE(HasFailure());
  writeFile(freeRoot.dir() + "/choice.txt", "chosen");
  Zelvar run(freeRoot.dir(), {"--server", server(busy) + "," + server(idle), "burn", "--rock-ridge",
                              freeRoot.dir() + "/choice.txt"});
  ASSERT_EQ(run.wait(), 0) << run.report();
  EXPECT_NE(run.out().find("chose " + server(idle) + " (a free writer)"), std::string::npos)
      << run.report();
  EXPECT_EQ(tool({"isoinfo", "-R", "-x", "/choice.txt", "-i", testing::medium(freeRoot, 0)}),
            "chosen");
  releaseWriter(busyRoot, *holder);
  // With the busy server alone the client waits; with a server that is not there and
  // the free one, it takes the free one.
  Zelvar second(freeRoot.dir(), {"--server", "127.0.0.1:1," + server(idle), "image",
                                 freeRoot.dir() + "/choice.txt", "-o", freeRoot.dir() + "/c.iso"});
  EXPECT_EQ(second.wait(), 0) << second.report();
}

TEST(ZelvarDaemon, AnImageComesBackAsAFileAndIsWrittenAsItIs) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  const std::string tree = makeOddTree(root.dir());
  const std::string iso = root.dir() + "/out.iso";
  Zelvar run(root.dir(), {"--server", server(daemon), "image", "--rock-ridge", tree, "-o", iso});
  ASSERT_EQ(run.wait(), 0) << run.report() << logTail(daemon);
  EXPECT_NE(run.out().find("image written to " + iso), std::string::npos) << run.report();
  EXPECT_FALSE(fs::exists(iso + ".part"));
  const std::string extracted = root.dir() + "/x";
  tool({"xorriso", "-osirrox", "on", "-indev", iso, "-extract", "/odd", extracted});
  EXPECT_TRUE(treeOf(extracted) == treeOf(tree));
  // The image written as it is: the disc begins with its bytes.
  Zelvar burn(root.dir(), {"--server", server(daemon), "burn", "--image", iso});
  ASSERT_EQ(burn.wait(), 0) << burn.report() << logTail(daemon);
  const std::string image = readFile(iso);
  EXPECT_TRUE(readFile(testing::medium(root, 0)).substr(0, image.size()) == image);
  // A failed image leaves no file behind.
  Zelvar bad(root.dir(), {"--server", server(daemon), "image", "--boot", "missing.img", tree, "-o",
                          root.dir() + "/bad.iso"});
  EXPECT_EQ(bad.wait(), 1) << bad.report();
  EXPECT_FALSE(fs::exists(root.dir() + "/bad.iso"));
  EXPECT_FALSE(fs::exists(root.dir() + "/bad.iso.part"));
  // A link planted where a partial image could be written leads nowhere: the file it
  // points to stays as it was.
  const std::string victim = root.dir() + "/victim.txt";
  writeFile(victim, "keep me");
  const std::string planted = root.dir() + "/planted.iso";
  fs::create_symlink(victim, planted + ".part");
  Zelvar linked(root.dir(), {"--server", server(daemon), "image", tree, "-o", planted});
  EXPECT_EQ(linked.wait(), 0) << linked.report();
  EXPECT_EQ(readFile(victim), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted)));
}

TEST(ZelvarDaemon, AUsersProjectsSessionsAndPasswords) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({}), kFastDrives);
  testing::addAccount(root, "alice", "secret1");
  if (HasFailure()) return;
  const std::map<std::string, std::string> login{{"ZELVAR_PASSWORD", "secret1"}};
  const std::vector<std::string> as{"--server", server(daemon), "--user", "alice"};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), as.begin(), as.end());
    return args;
  };
  writeFile(root.dir() + "/project.txt", "add /home/alice/a.txt a.txt\nmkdir docs\n");
  Zelvar save(root.dir(), with({"project", "save", "My Project", root.dir() + "/project.txt"}),
              login);
  ASSERT_EQ(save.wait(), 0) << save.report();
  Zelvar load(root.dir(), with({"project", "load", "My Project"}), login);
  ASSERT_EQ(load.wait(), 0) << load.report();
  EXPECT_EQ(load.out(), "add /home/alice/a.txt a.txt\nmkdir docs\n");
  Zelvar list(root.dir(), with({"project", "list"}), login);
  ASSERT_EQ(list.wait(), 0) << list.report();
  EXPECT_EQ(list.out().rfind("My Project  files 0", 0), 0u) << list.report();

  // A named session keeps its files: the second run makes the image without uploading
  // them again.
  writeFile(root.dir() + "/kept.txt", "kept");
  for (const char* iso : {"/k1.iso", "/k2.iso"}) {
    Zelvar image(root.dir(),
                 with({"image", "--session", "keep", "--rock-ridge", root.dir() + "/kept.txt", "-o",
                       root.dir() + iso}),
                 login);
    ASSERT_EQ(image.wait(), 0) << image.report();
    EXPECT_EQ(image.out().find("not uploading them again") != std::string::npos,
              std::string(iso) == "/k2.iso")
        << image.report();
    EXPECT_EQ(tool({"isoinfo", "-R", "-x", "/kept.txt", "-i", root.dir() + iso}), "kept");
  }
  Zelvar sessions(root.dir(), with({"sessions"}), login);
  ASSERT_EQ(sessions.wait(), 0) << sessions.report();
  EXPECT_EQ(sessions.out(), "keep  files 1  tracks 1\n") << sessions.report();
  // Without a login there is no named session to keep.
  Zelvar anonymous(root.dir(), {"--server", server(daemon), "burn", "--session", "keep",
                                root.dir() + "/kept.txt"});
  EXPECT_EQ(anonymous.wait(), 2) << anonymous.report();

  Zelvar wrong(root.dir(), with({"sessions"}), {{"ZELVAR_PASSWORD", "wrong"}});
  EXPECT_EQ(wrong.wait(), 1) << wrong.report();
  EXPECT_NE(wrong.err().find("login"), std::string::npos) << wrong.report();

  // A new password, from a file; the old one no longer logs in.
  writeFile(root.dir() + "/new-password", "secret2\n");
  Zelvar change(root.dir(),
                with({"account", "password", "--new-password-file", root.dir() + "/new-password"}),
                login);
  ASSERT_EQ(change.wait(), 0) << change.report();
  Zelvar old(root.dir(), with({"sessions"}), login);
  EXPECT_EQ(old.wait(), 1) << old.report();
  Zelvar fromFile(root.dir(), with({"--password-file", root.dir() + "/new-password", "sessions"}));
  EXPECT_EQ(fromFile.wait(), 0) << fromFile.report();
  // Names the server keeps for itself are no accounts.
  Zelvar reserved(root.dir(), {"--server", server(daemon), "account", "new", "archive", "a@b.c"});
  EXPECT_EQ(reserved.wait(), 1) << reserved.report();
  EXPECT_NE(reserved.err().find("reserved user name"), std::string::npos) << reserved.report();
}

TEST(ZelvarDaemon, OfflineTheClientLeavesOnceTheDiscIsInAndTheServerWritesIt) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({"ejectOnDone = off"}), kFastDrives);
  writeFile(root.dir() + "/alone.txt", "written alone");
  // Global options may also follow the subcommand.
  Zelvar run(root.dir(), {"burn", "--server", server(daemon), "--offline", "--rock-ridge",
                          root.dir() + "/alone.txt"});
  ASSERT_EQ(run.wait(), 0) << run.report();
  EXPECT_NE(run.out().find("done: burning offline"), std::string::npos) << run.report();
  for (int waited = 0; waited < kJobMs && testing::sessionsLog(root).empty(); waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(testing::sessionsLog(root).size(), 1u) << logTail(daemon);
  EXPECT_EQ(tool({"isoinfo", "-R", "-x", "/alone.txt", "-i", testing::medium(root, 0)}),
            "written alone");
}

TEST(ZelvarDaemon, StatusHelpAndAServerThatIsNotThere) {
  PrivateRoot root(1);
  RunningDaemon daemon(root, withLog({}), kFastDrives);
  Zelvar status(root.dir(), {"--server", server(daemon), "status"});
  ASSERT_EQ(status.wait(), 0) << status.report();
  EXPECT_NE(status.out().find("VDRIVE"), std::string::npos) << status.report();
  for (const std::vector<std::string>& help : {std::vector<std::string>{"--help"},
                                               {"burn", "--help"},
                                               {"image", "--help"},
                                               {"blank", "--help"},
                                               {"copy", "--help"},
                                               {"sessions", "--help"},
                                               {"project", "save", "--help"},
                                               {"account", "password", "--help"},
                                               {"status", "--help"}}) {
    Zelvar run(root.dir(), help);
    EXPECT_EQ(run.wait(), 0) << help[0] << "\n" << run.report();
    EXPECT_NE(run.out().find("Usage"), std::string::npos) << run.report();
  }
  Zelvar usage(root.dir(), {"burn"});
  EXPECT_EQ(usage.wait(), 2) << usage.report();
  // A server that is not there: nothing was done, and the message says why.
  writeFile(root.dir() + "/f.txt", "f");
  Zelvar nobody(root.dir(), {"--server", "127.0.0.1:" + std::to_string(testing::freePort()), "burn",
                             root.dir() + "/f.txt"});
  EXPECT_EQ(nobody.wait(), 4) << nobody.report();
  EXPECT_NE(nobody.err().find("cannot connect to 127.0.0.1:"), std::string::npos)
      << nobody.report();
  EXPECT_EQ(nobody.err().find("uploaded before"), std::string::npos) << nobody.report();
}

}  // namespace
}  // namespace diduvuvir
