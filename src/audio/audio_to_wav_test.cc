#include "audio/audio_to_wav.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "audio/audio_test_fixtures.h"
#include "base/exception.h"
#include "testing/test_support.h"

namespace diduvuvir {

// The last decoder in the chain (its output is the track's PCM); null before start.
struct AudioToWAVTestAccess {
  static const Process* converter(const AudioToWAV& a) { return a.converter_.get(); }
};

namespace {

using audiotest::fixture;
using testing::readFile;
using testing::TempDir;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// read until 0, appending the chunks to the track, as the session does.
void drain(AudioToWAV& converter, std::FILE* track) {
  const char* chunk = nullptr;
  int length;
  while ((length = converter.read(&chunk)) > 0)
    ASSERT_EQ(std::fwrite(chunk, 1, static_cast<std::size_t>(length), track),
              static_cast<std::size_t>(length));
}

// The whole upload of `source` in pieces of `piece` bytes, then the end of the track.
std::string convert(const char* type, const std::string& source, long long piece,
                    const TempDir& dir) {
  File in(std::fopen(source.c_str(), "rb"));
  File track(std::fopen(dir.file("track.wav").c_str(), "w+b"));
  EXPECT_TRUE(in && track);
  std::unique_ptr<AudioToWAV> converter = newAudioToWAV(audiotest::toolConfig(), type, nullptr);
  EXPECT_TRUE(converter);
  const long long size = static_cast<long long>(readFile(source).size());
  for (long long done = 0; done < size; done += piece) {
    converter->setInput(in.get());
    converter->addInput(std::min(piece, size - done));
    drain(*converter, track.get());
  }
  converter->finishInput();
  drain(*converter, track.get());
  converter->writeHeader(track.get());
  track.reset();
  return readFile(dir.file("track.wav"));
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// The CD-audio header with lengths that agree with the file.
void expectCDHeader(const std::string& track) {
  ASSERT_GE(track.size(), 44u);
  const std::uint32_t data = static_cast<std::uint32_t>(track.size() - 44);
  EXPECT_EQ(track.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(track, 4), data + 36);
  EXPECT_EQ(track.substr(8, 8), "WAVEfmt ");
  const unsigned char format[] = {16, 0, 0,    0,    1, 0, 2, 0, 0x44, 0xAC,
                                  0,  0, 0x10, 0xB1, 2, 0, 4, 0, 16,   0};
  EXPECT_EQ(std::memcmp(track.data() + 16, format, sizeof format), 0);
  EXPECT_EQ(track.substr(36, 4), "data");
  EXPECT_EQ(le32(track, 40), data);
}

// Largest difference between two 16-bit PCM streams of the same length.
int maxSampleDifference(const std::string& a, const std::string& b) {
  int worst = 0;
  for (std::size_t i = 0; i + 1 < std::min(a.size(), b.size()); i += 2) {
    auto sample = [](const std::string& s, std::size_t at) {
      return static_cast<int>(static_cast<std::int16_t>(static_cast<std::uint16_t>(
          static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8))));
    };
    worst = std::max(worst, std::abs(sample(a, i) - sample(b, i)));
  }
  return worst;
}

enum class Reference { kSourcePCM, kMpg123, kOgg123, kSoxOfOgg };

struct ConversionCase {
  const char* source;
  const char* type;
  long long piece;
  bool mono;
  Reference reference;
};

// What the decoder alone makes of the source, to compare the track with.
std::string referencePCM(const ConversionCase& c, const TempDir& dir) {
  const std::string source = fixture(c.source);
  const std::string out = dir.file("reference.raw");
  switch (c.reference) {
    case Reference::kSourcePCM:
      return readFile(source).substr(44);
    case Reference::kMpg123:
      audiotest::run({"mpg123", "-q", "-s", "-O", out, source});
      break;
    case Reference::kOgg123:
      audiotest::run({"ogg123", "-q", "-d", "raw", "-f", out, source});
      break;
    case Reference::kSoxOfOgg:
      audiotest::run({"sox", source, "-t", "raw", "-r", "44100", "-c", "2", "-b", "16", "-e",
                      "signed-integer", out});
      break;
  }
  return readFile(out);
}

// Every input, whatever its rate and channels, becomes a CD-audio track of the same
// length and pitch; the PCM is the decoder's own output.
TEST(AudioToWAV, ConvertsEveryTypeToCDAudio) {
  const ConversionCase cases[] = {
      {"cd.wav", "wav", 100000, false, Reference::kSourcePCM},
      {"low.wav", "wav", 7777, true, Reference::kSourcePCM},
      {"cd.mp3", "mp3", 1000, false, Reference::kMpg123},
      {"low.mp3", "MP3", 4096, true, Reference::kMpg123},
      // Pieces smaller than the identification header: the decoder is chosen only once
      // the header has arrived.
      {"cd.ogg", "ogg", 20, false, Reference::kOgg123},
      {"low.ogg", "ogg", 3000, true, Reference::kSoxOfOgg},
  };
  audiotest::fixtureDir();
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.source);
    TempDir dir;
    const std::string track = convert(c.type, fixture(c.source), c.piece, dir);
    expectCDHeader(track);
    const std::string pcm = track.substr(44);
    // 3 seconds; MP3 frames and encoder delay add a little.
    EXPECT_NEAR(static_cast<double>(pcm.size()) / 176400, 3.0, 0.08);
    EXPECT_NEAR(audiotest::leftFrequency(pcm, 44100), 440, 1);
    // Mono spread to both channels (sox dithers each channel on its own).
    if (c.mono) {
      EXPECT_LE(audiotest::maxChannelDifference(pcm), 2);
    }

    const std::string reference = referencePCM(c, dir);
    if (c.mono && c.reference != Reference::kSoxOfOgg) continue;  // not CD layout alone
    if (c.reference == Reference::kSoxOfOgg) {
      // Another resampler run: the same up to dither.
      EXPECT_EQ(pcm.size(), reference.size());
      EXPECT_LE(maxSampleDifference(pcm, reference), 4);
    } else {
      EXPECT_TRUE(pcm == reference) << pcm.size() << " bytes, reference " << reference.size();
    }
  }
}

// A decoder that takes 100 bytes of input, passes them on and ends.
class ShortLivedToWAV : public AudioToWAV {
 public:
  explicit ShortLivedToWAV(std::FILE* in) : AudioToWAV(in) {
    auto head = std::make_unique<Process>(String("head"));
    head->addArg(String("-c"));
    head->addArg(String("100"));
    startConverter(std::move(head));
  }
};

std::string messageOf(AudioToWAV& converter) {
  const char* chunk = nullptr;
  try {
    while (converter.read(&chunk) > 0) {
    }
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "(no exception)";
}

// The decoder ends with announced input left: the rest is read and dropped, so the
// stream is at the next command, and what the decoder made is still handed out.
TEST(AudioToWAV, DecoderThatEndsEarlyKeepsTheStreamInStep) {
  audiotest::fixtureDir();
  TempDir dir;
  testing::writeFile(dir.file("in"), std::string(200000, 'A') + "next command\n0123456789");
  File in(std::fopen(dir.file("in").c_str(), "rb"));
  ShortLivedToWAV converter(in.get());
  converter.addInput(200000);
  EXPECT_EQ(messageOf(converter), "unexpected end of converter");
  char line[64];
  ASSERT_NE(std::fgets(line, sizeof line, in.get()), nullptr);
  EXPECT_STREQ(line, "next command\n");

  // Later pieces of the same track are consumed and refused the same way.
  converter.addInput(4);
  EXPECT_EQ(messageOf(converter), "unexpected end of converter");
  EXPECT_EQ(std::fgetc(in.get()), '4');

  converter.finishInput();
  const char* chunk = nullptr;
  EXPECT_EQ(converter.read(&chunk), 44 + 100);
  EXPECT_EQ(std::string(chunk + 44, 100), std::string(100, 'A'));
  EXPECT_EQ(converter.read(&chunk), 0);
  EXPECT_EQ(converter.getTotal(), 100);
}

TEST(AudioToWAV, OggDecoderRefusingItsInput) {
  audiotest::fixtureDir();
  TempDir dir;
  std::string junk(1 << 20, '\0');
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) >> 3);
  testing::writeFile(dir.file("in"), junk + "next");
  File in(std::fopen(dir.file("in").c_str(), "rb"));
  OggToWAV converter(audiotest::toolConfig(), in.get());
  converter.addInput(static_cast<long long>(junk.size()));
  EXPECT_EQ(messageOf(converter), "unexpected end of converter");
  EXPECT_EQ(std::fgetc(in.get()), 'n');
}

// A count that would size a read wrongly is refused before a byte is read: the input
// stays where it was, and the converter still answers (no read past its buffer, no
// loop waiting for input that can never be announced).
TEST(AudioToWAV, InvalidCountsAreRefusedBeforeReading) {
  audiotest::fixtureDir();
  TempDir dir;
  testing::writeFile(dir.file("in"), "next" + std::string(3 * AudioToWAV::kBufferSize, 'x'));
  for (const char* type : {"wav", "ogg"}) {
    File in(std::fopen(dir.file("in").c_str(), "rb"));
    std::unique_ptr<AudioToWAV> converter = newAudioToWAV(audiotest::toolConfig(), type, in.get());
    ASSERT_TRUE(converter) << type;
    EXPECT_THROW_MESSAGE(converter->addInput(-5), "AudioToWAV: invalid input count") << type;
    const char* chunk = nullptr;
    EXPECT_EQ(converter->read(&chunk), 0) << type;
    converter->addInput(std::numeric_limits<long long>::max());
    EXPECT_THROW_MESSAGE(converter->addInput(1), "AudioToWAV: invalid input count") << type;
    EXPECT_EQ(std::fgetc(in.get()), 'n') << type;
  }
}

// The upload delivers fewer bytes than it announced.
TEST(AudioToWAV, InputShorterThanAnnounced) {
  audiotest::fixtureDir();
  TempDir dir;
  testing::writeFile(dir.file("in"), readFile(fixture("cd.wav")).substr(0, 3000));
  File in(std::fopen(dir.file("in").c_str(), "rb"));
  WAVToWAV converter(audiotest::toolConfig(), in.get());
  const char* chunk = nullptr;
  converter.addInput(0);
  EXPECT_EQ(converter.read(&chunk), 0);  // nothing announced: no wait, nothing out
  converter.addInput(5000);
  EXPECT_EQ(messageOf(converter), "unexpected end of inStream");
  // The track can still be completed with what arrived.
  EXPECT_EQ(converter.read(&chunk), 0);
  File track(std::fopen(dir.file("track.wav").c_str(), "w+b"));
  converter.finishInput();
  drain(converter, track.get());
  converter.writeHeader(track.get());
  track.reset();
  const std::string wav = readFile(dir.file("track.wav"));
  expectCDHeader(wav);
  EXPECT_EQ(wav.substr(44), readFile(fixture("cd.wav")).substr(44, 3000 - 44));
}

// A track given up half-way (a refused upload, a closed connection): ogg123 is blocked
// writing to its full output pipe and does not act on SIGTERM until its write goes
// through. Destroying the converter must still end and collect it.
TEST(AudioToWAV, DestroyedWhileTheDecoderIsBlockedOnItsOutput) {
  audiotest::fixtureDir();
  TempDir dir;
  // Far more PCM than the output pipe holds.
  audiotest::run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir.file("long.wav"), "synth",
                  "20", "sine", "440"});
  audiotest::run({"oggenc", "-Q", "-o", dir.file("long.ogg"), dir.file("long.wav")});
  File in(std::fopen(dir.file("long.ogg").c_str(), "rb"));
  ASSERT_TRUE(in);
  testing::Watchdog watchdog(60, "destroying a converter with a blocked decoder");
  int pid;
  {
    OggToWAV converter(audiotest::toolConfig(), in.get());
    converter.addInput(static_cast<long long>(readFile(dir.file("long.ogg")).size()));
    converter.finishInput();
    const char* chunk = nullptr;
    ASSERT_GT(converter.read(&chunk), 0);
    const Process* ogg123 = AudioToWAVTestAccess::converter(converter);
    ASSERT_NE(ogg123, nullptr);
    pid = ogg123->getPid();
    testing::waitUntilBlockedWriting(pid, ogg123->getOutFd());
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace diduvuvir
