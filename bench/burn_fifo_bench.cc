// How well the whole server keeps a writer fed on the fly: a data session of linked files
// burnt by the real daemon onto a virtual 52x writer, whose 4 MiB FIFO reports its true
// fill in every progress line. The figure covers everything between the files and the
// drive: the image tool the daemon starts, its real-time scheduling, the pipe into the
// writing tool and the daemon's own reading of both tools' output.
//
//   burn_fifo_bench [SIZE_MB] [RUNS]
//
// First in real time (VDRIVE_SPEED 1: 52 x 150 KiB/s), then faster virtual drives
// (VDRIVE_SPEED 2, 4, 8, ...) until the FIFO falls below 90 %; prints the lowest FIFO
// figure of each run and the fastest speed at which every run held 90 %. The writes are
// dummy writes with BURN-Free, so that a starved drive waits and the run shows how low
// the FIFO went. Figures within the last 6 MiB of the track are left out: the FIFO and the
// drive's buffer empty there by design.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace fs = std::filesystem;
using diduvuvir::testing::LineClient;
using diduvuvir::testing::PrivateRoot;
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
int lowestFifo(const PrivateRoot& root, const std::string& pace, std::string* speedLines) {
  RunningDaemon daemon(root,
                       {"logLevel = 1", "laser = off", "ejectOnDone = off",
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
  return lowest;
}

}  // namespace

int main(int argc, char** argv) {
  const int mb = argc > 1 ? std::atoi(argv[1]) : 300;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 2;
  PrivateRoot root(0);
  root.vdrive({"add", "--speed", std::to_string(kWriterSpeed)});
  std::printf("making a %d MB tree ...\n", mb);
  makeTree(root.exportDir() + "/tree", mb);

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
