/*
 * Produces the sample audio files by running external tools and measures decoded PCM for the
 * tests. The first call of fixtureDir creates the files, and later calls share them. The measuring
 * helpers expect headerless 16-bit stereo, 4 bytes a frame.
 */
#include "audio/audio_test_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "base/process.h"
#include "config/config.h"
#include "testing/test_support.h"

namespace diduvuvir::audiotest {

namespace {

// The WAV files must come first, since lame and oggenc read them.
void makeFixtures(const std::string& dir) {
  const std::string cd = dir + "/cd.wav";
  const std::string low = dir + "/low.wav";
  run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", cd, "synth", "3", "sine", "440"});
  run({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", low, "synth", "3", "sine", "440"});
  for (const char* name : {"cd", "low"}) {
    const std::string wav = dir + "/" + name + ".wav";
    run({"lame", "--quiet", wav, dir + "/" + name + ".mp3"});
    run({"oggenc", "-Q", "-o", dir + "/" + name + ".ogg", wav});
  }
}

}  // namespace

const std::string& fixtureDir() {
  struct Fixtures {
    Fixtures() {
      // The signal setting applies to the whole process and stays in force afterwards.
      std::signal(SIGPIPE, SIG_IGN);
      makeFixtures(dir.path());
    }
    testing::TempDir dir;  // removed when the program ends
  };
  // A local static is built once, on the first call, even with several threads.
  static const Fixtures fixtures;
  return fixtures.dir.path();
}

std::string fixture(const char* name) { return fixtureDir() + "/" + name; }

const Config& toolConfig() {
  struct ToolConfig : Config {
    ToolConfig() { createItems(); }
  };
  static const ToolConfig config;
  return config;
}

void run(std::initializer_list<std::string> argv) {
  auto it = argv.begin();
  // With parentheses instead of braces this would declare a function. The list must hold at least
  // the program name.
  Process process{String(*it)};
  for (++it; it != argv.end(); ++it) process.addArg(String(*it));
  const int result = process.runToEnd();
  ASSERT_EQ(result, 0) << "failed: " << *argv.begin();
}

namespace {

int sampleAt(const std::string& pcm, std::size_t frame, int channel) {
  // Frame 1, channel 1 starts at byte 1 * 4 + 1 * 2 = 6.
  const std::size_t i = frame * 4 + static_cast<std::size_t>(channel) * 2;
  const auto lo = static_cast<unsigned char>(pcm[i]);
  const auto hi = static_cast<unsigned char>(pcm[i + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

}  // namespace

double leftFrequency(const std::string& pcm, int rate) {
  // Rising crossings with hysteresis: the noise of a lossy codec around zero must not
  // count as periods.
  constexpr int kThreshold = 8000;
  const std::size_t frames = pcm.size() / 4;
  std::size_t first = 0;
  std::size_t last = 0;
  int periods = 0;
  bool armed = false;
  for (std::size_t f = 0; f < frames; ++f) {
    const int sample = sampleAt(pcm, f, 0);
    if (sample < -kThreshold) {
      armed = true;
    } else if (sample > kThreshold && armed) {
      armed = false;
      if (periods == 0) first = f;
      last = f;
      ++periods;
    }
  }
  // A single crossing spans no interval, and last - first would be 0.
  if (periods < 2) return 0;
  // Crossings at frames 100, 200 and 300 enclose two periods: 2 * 44100 / 200 = 441 Hz.
  return static_cast<double>(periods - 1) * rate / static_cast<double>(last - first);
}

// Gives 0 for identical channels and also for input shorter than one frame.
int maxChannelDifference(const std::string& pcm) {
  int worst = 0;
  for (std::size_t f = 0; f < pcm.size() / 4; ++f)
    worst = std::max(worst, std::abs(sampleAt(pcm, f, 0) - sampleAt(pcm, f, 1)));
  return worst;
}

}  // namespace diduvuvir::audiotest
