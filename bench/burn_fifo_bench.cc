// How well the whole server keeps a writer fed on the fly: a data session of linked files
// burnt by the real daemon onto a virtual 52x writer, whose 4 MiB FIFO reports its true
// fill in every progress line. The figure covers everything between the files and the
// drive: the image tool the daemon starts, its real-time scheduling, the pipe into the
// writing tool and the daemon's own reading of both tools' output.
//
//   burn_fifo_bench [SIZE_MB] [RUNS]
//   burn_fifo_bench --pairs MIB_PER_SECOND [SIZE_MB] [RUNS]
//
// With --pairs, at the one rate given: RUNS (default 5, at least 3) interleaved pairs of
// the daemon's burn and its baseline, the image tool piped straight into the same writing
// tool, both with exactly the arguments the daemon used (read from its log in a probe run
// that is not counted); prints each pair, the medians, the gap and the machine's load.
//
// First in real time (VDRIVE_SPEED 1: 52 x 150 KiB/s), then faster virtual drives
// (VDRIVE_SPEED 2, 4, 8, ...) until the FIFO falls below 90 %; prints the lowest FIFO
// figure of each run and the fastest speed at which every run held 90 %. The writes are
// dummy writes with BURN-Free, so that a starved drive waits and the run shows how low
// the FIFO went. Figures within the last 6 MiB of the track are left out: the FIFO and the
// drive's buffer empty there by design.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace fs = std::filesystem;
using diduvuvir::testing::LineClient;
using diduvuvir::testing::PrivateRoot;
using diduvuvir::testing::readFile;
using diduvuvir::testing::RunningDaemon;

namespace {

// Writes `mb` MB of incompressible files under `dir`: a few big ones, many small ones.
void makeTree(const std::string& dir, int mb) {
  fs::create_directories(dir + "/big");
  fs::create_directories(dir + "/small");
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string block(1 << 20, '\0');
  const int smallMB = mb / 6;
  for (int i = 0; i < (mb - smallMB) / 10; ++i) {
    std::ofstream out(dir + "/big/file" + std::to_string(i) + ".bin", std::ios::binary);
    for (int m = 0; m < 10; ++m) {
      random.read(block.data(), static_cast<std::streamsize>(block.size()));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string piece(32768, '\0');
  for (int i = 0; i < smallMB * 32; ++i) {
    random.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    std::ofstream(dir + "/small/f" + std::to_string(i), std::ios::binary)
        .write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
}

// The writer's top speed. The drive tells it in its name and its capabilities; the
// daemon takes a writer's speeds from its configuration items, named after the drive
// ("device." + vendor and model without blanks + "-1"), so the item says it too.
constexpr int kWriterSpeed = 52;
std::string speedItem() {
  const std::string speed = std::to_string(kWriterSpeed);
  return "device.VDRIVECD-RW" + speed + "X-1.CD-R = " + speed;
}

// One burn at virtual pace `pace`; the lowest FIFO figure seen before the track's last
// 6 MiB, or -1 when the burn failed or ran at another speed than the writer's. The
// writing tool's lines about its speed go to `speedLines`.
int lowestFifo(const PrivateRoot& root, const std::string& pace, std::string* speedLines,
               std::string* daemonLog = nullptr) {
  RunningDaemon daemon(
      root,
      {daemonLog != nullptr ? "logLevel = 4" : "logLevel = 1", "laser = off", "ejectOnDone = off",
       "ejectOnReservation = off", "maxMBytesPerSession = 4000", speedItem()},
      {{"VDRIVE_SPEED", pace}});
  LineClient client(daemon.port());
  client.greet();
  client.command("newSession");
  client.command("linkFile tree tree");
  client.command("setShowCdrecord");
  client.command("setSpeed " + std::to_string(kWriterSpeed));
  client.send("burnSession");
  const std::regex progress("Track 01: +(\\d+) of +(\\d+) MB written \\(fifo +(\\d+)%\\)");
  const std::regex started("Starting to write CD/DVD at speed +(\\d+)\\.");
  int lowest = 101;
  int speed = 0;
  speedLines->clear();
  for (;;) {
    const std::string line = client.readLine(3600000);
    if (line.rfind("OK", 0) == 0) break;
    if (line.rfind("ERR", 0) == 0) {
      std::fprintf(stderr, "burnSession: %s\n", line.c_str());
      return -1;
    }
    if (line.rfind("CDRECORD ", 0) != 0) continue;
    std::smatch start;
    if (std::regex_search(line, start, started)) {
      speed = std::stoi(start[1]);
      *speedLines += line + "\n";
    } else if (line.find("Speed set to ") != std::string::npos) {
      *speedLines += line + "\n";
    }
    // A progress line may carry several carriage-return updates.
    for (std::sregex_iterator it(line.begin(), line.end(), progress), end; it != end; ++it) {
      const int written = std::stoi((*it)[1]), size = std::stoi((*it)[2]);
      if (size - written > 6) lowest = std::min(lowest, std::stoi((*it)[3]));
    }
  }
  if (speed != kWriterSpeed) {
    std::fprintf(stderr, "burnSession: written at speed %d, not %d\n", speed, kWriterSpeed);
    return -1;
  }
  if (daemonLog != nullptr) *daemonLog = daemon.output();
  return lowest;
}

// The argument vectors the daemon logged (level 4) for its runs of the image tool and the
// writing tool that wrote, each with its program first. The tools' version and drive
// queries come before and are passed over: a write names its input "-" and the image
// tool has more than one argument.
void loggedCommands(const std::string& log, std::vector<std::string>* image,
                    std::vector<std::string>* writer) {
  const std::regex program("Process: \"(.*)\"$");
  const std::regex argument("^.*[ ]+[0-9]+: \"(.*)\"$");
  std::vector<std::vector<std::string>> commands;
  bool inCommand = false;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, program)) {
      commands.push_back({m[1]});
      inCommand = true;
    } else if (inCommand && std::regex_match(line, m, argument)) {
      commands.back().push_back(m[1]);
    } else {
      inCommand = false;
    }
  }
  for (const std::vector<std::string>& command : commands) {
    const std::string name = fs::path(command[0]).filename().string();
    if ((name == "mkisofs" || name == "genisoimage") && command.size() > 2) *image = command;
    if (name.find("cdrecord") != std::string::npos && command.back() == "-") *writer = command;
  }
}

// The baseline: the image tool with the daemon's arguments piped straight into the writing
// tool with the daemon's arguments, in the daemon's working directory for the image tool
// and with its environment; the lowest FIFO figure as for the daemon's burn.
int directPipeFifo(const PrivateRoot& root, const std::string& pace, const std::string& cwd,
                   const std::vector<std::string>& image, const std::vector<std::string>& writer) {
  const std::string out = root.dir() + "/direct.out";
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const auto spawn = [&](const std::vector<std::string>& argv, int in, int outFd, int errFd,
                         const char* dir) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    for (const auto& [name, value] : root.environment()) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("VDRIVE_SPEED", pace.c_str(), 1);
    ::setenv("LC_ALL", "C", 1);
    if (in >= 0) ::dup2(in, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    if (dir != nullptr && ::chdir(dir) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  };
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int outFile = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t maker = spawn(image, -1, pipeFds[1], devNull, cwd.c_str());
  const pid_t burner = spawn(writer, pipeFds[0], outFile, outFile, nullptr);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(devNull);
  ::close(outFile);
  int makerStatus = 0, burnerStatus = 0;
  ::waitpid(maker, &makerStatus, 0);
  ::waitpid(burner, &burnerStatus, 0);
  if (makerStatus != 0 || burnerStatus != 0) {
    std::fprintf(stderr, "direct pipe failed (%d, %d)\n", makerStatus, burnerStatus);
    return -1;
  }
  std::string text = readFile(out);
  std::replace(text.begin(), text.end(), '\r', '\n');
  const std::regex progress("Track 01: +(\\d+) of +(\\d+) MB written \\(fifo +(\\d+)%\\)");
  int lowest = 101;
  for (std::sregex_iterator it(text.begin(), text.end(), progress), end; it != end; ++it) {
    const int written = std::stoi((*it)[1]), size = std::stoi((*it)[2]);
    if (size - written > 6) lowest = std::min(lowest, std::stoi((*it)[3]));
  }
  return lowest;
}

double median(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::string loadAverage() {
  std::string load = readFile("/proc/loadavg");
  std::istringstream in(load);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The daemon's burn and the direct pipe at one rate, in interleaved pairs.
int comparePairs(const PrivateRoot& root, double mibPerSecond, int runs) {
  const double pace = mibPerSecond * 1048576 / (kWriterSpeed * 153600.0);
  char paceText[32];
  std::snprintf(paceText, sizeof paceText, "%.3f", pace);
  std::string speedLines, log;
  // A probe run logs the daemon's commands; it is not counted.
  if (lowestFifo(root, paceText, &speedLines, &log) < 0) return 1;
  std::vector<std::string> image, writer;
  loggedCommands(log, &image, &writer);
  if (image.empty() || writer.empty()) {
    std::fprintf(stderr, "the daemon's commands are not in its log\n");
    return 1;
  }
  // The image tool runs in the session directory, which names the tree by a link ("."
  // is its last argument); the session has gone with the probe's daemon, so the baseline
  // gets a directory like it.
  const std::string cwd = root.dir() + "/direct-session";
  fs::create_directories(cwd);
  fs::create_symlink(root.exportDir() + "/tree", cwd + "/tree");
  std::printf("image tool:");
  for (const std::string& arg : image) std::printf(" %s", arg.c_str());
  std::printf("\nwriting tool:");
  for (const std::string& arg : writer) std::printf(" %s", arg.c_str());
  std::printf("\n%.0f MiB/s (VDRIVE_SPEED %s), load before %s\n", mibPerSecond, paceText,
              loadAverage().c_str());
  std::vector<int> ours, direct;
  for (int run = 0; run < runs; ++run) {
    // The order within a pair alternates.
    if (run % 2 == 0) {
      ours.push_back(lowestFifo(root, paceText, &speedLines));
      direct.push_back(directPipeFifo(root, paceText, cwd, image, writer));
    } else {
      direct.push_back(directPipeFifo(root, paceText, cwd, image, writer));
      ours.push_back(lowestFifo(root, paceText, &speedLines));
    }
    std::printf("  pair %d: daemon %d %%, direct pipe %d %%\n", run + 1, ours.back(),
                direct.back());
    std::fflush(stdout);
  }
  std::printf("load after %s\n", loadAverage().c_str());
  std::printf(
      "lowest FIFO, median of %d: daemon %.1f %%, direct pipe %.1f %%, gap %.1f points "
      "(goal: at most 5)\n",
      runs, median(ours), median(direct), median(direct) - median(ours));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double pairRate = 0;
  if (argc > 2 && std::strcmp(argv[1], "--pairs") == 0) {
    pairRate = std::atof(argv[2]);
    argc -= 2;
    argv += 2;
  }
  const int mb = argc > 1 ? std::atoi(argv[1]) : 300;
  const int runs = argc > 2 ? std::atoi(argv[2]) : (pairRate > 0 ? 5 : 2);
  PrivateRoot root(0);
  root.vdrive({"add", "--speed", std::to_string(kWriterSpeed)});
  std::printf("making a %d MB tree ...\n", mb);
  makeTree(root.exportDir() + "/tree", mb);
  if (pairRate > 0) return comparePairs(root, pairRate, std::max(runs, 3));

  int fastest = 0;
  std::string speedLines;
  for (int pace : {1, 2, 4, 8, 16, 32, 48, 64, 96, 128, 192, 256}) {
    bool held = true;
    std::printf("%5dx (VDRIVE_SPEED %2d):", kWriterSpeed * pace, pace);
    for (int run = 0; run < (pace == 1 ? 1 : runs); ++run) {
      const int lowest = lowestFifo(root, std::to_string(pace), &speedLines);
      std::printf(" %d%%", lowest);
      std::fflush(stdout);
      if (lowest < 90) held = false;
    }
    std::printf("\n");
    // What the writing tool said about its speed, once: the speed the writer is named by.
    if (pace == 1) std::printf("%s", speedLines.c_str());
    if (!held) break;
    fastest = kWriterSpeed * pace;
  }
  std::printf("fastest virtual speed with the FIFO never below 90 %%: %dx\n", fastest);
  return 0;
}
