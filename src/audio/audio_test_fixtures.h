// Audio files made at test time for the converter and reader tests, and small helpers
// to look at what came out. Temporary directories and whole-file reads and writes are
// the shared ones of testing/test_support.h.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace diduvuvir {
class Config;
}

namespace diduvuvir::audiotest {

// A directory holding, made once per test program with sox, lame and oggenc, each 3
// seconds of a 440 Hz sine:
//   cd.wav   44100 Hz stereo 16-bit      low.wav  22050 Hz mono 16-bit
//   cd.mp3   from cd.wav                 low.mp3  from low.wav
//   cd.ogg   from cd.wav                 low.ogg  from low.wav
// SIGPIPE is ignored as in the daemon once it has been called.
const std::string& fixtureDir();
std::string fixture(const char* name);

// The configuration the converters of the tests find their tools through: the
// built-in items (tool paths from /usr/bin), made once per test program.
const Config& toolConfig();

// Runs a program with its arguments (no shell) and fails the test unless it exits 0.
void run(std::initializer_list<std::string> argv);

// 16-bit little-endian stereo PCM: the left channel's frequency estimated from its
// periods, given the sample rate. REQUIRES: a loud tone (peaks above 8000).
double leftFrequency(const std::string& pcm, int rate);
// The largest difference between the two samples of a frame.
int maxChannelDifference(const std::string& pcm);

}  // namespace diduvuvir::audiotest
