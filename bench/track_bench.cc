// Conversion cost of an audio upload: "putTrack mp3" of a file into the real daemon,
// side by side with mpg123 alone decoding the same file; prints medians and the ratio.
// bench/audio_bench.sh makes a 10-minute MP3 and measures the converter alone; this
// measures the whole upload through the protocol.
//
//   track_bench FILE.mp3 [runs]
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

using diduvuvir::testing::LineClient;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: track_bench FILE.mp3 [runs]\n");
    return 2;
  }
  const std::string mp3 = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string data = diduvuvir::testing::readFile(mp3);

  diduvuvir::testing::PrivateRoot root(1);
  diduvuvir::testing::RunningDaemon daemon(root, {"MP3decoding = on", "maxMBytesPerSession = 4000",
                                                  "maxMBytesInSpoolDir = 20000", "logLevel = 1"});

  std::vector<double> upload, alone;
  for (int run = 0; run < runs; ++run) {
    {
      LineClient client(daemon.port());
      client.greet();
      client.command("newSession");
      const Clock::time_point start = Clock::now();
      client.send("putTrack mp3 " + std::to_string(data.size()));
      client.sendRaw(data);
      std::vector<std::string> reply = client.readReply(600000);
      upload.push_back(seconds(Clock::now() - start));
      if (reply.back() != "OK file stored") {
        std::fprintf(stderr, "putTrack: %s\n", reply.back().c_str());
        return 1;
      }
      client.command("closeSession");
    }
    int status = 0;
    const Clock::time_point start = Clock::now();
    diduvuvir::testing::run({"/bin/sh", "-c", "exec mpg123 -q -s \"$0\" > /dev/null", mp3},
                            &status);
    alone.push_back(seconds(Clock::now() - start));
  }
  const double u = median(upload), a = median(alone);
  std::printf("putTrack mp3 (%zu bytes): median %.2f s\n", data.size(), u);
  std::printf("mpg123 alone: median %.2f s\n", a);
  std::printf("ratio %.2f\n", u / a);
  return 0;
}
