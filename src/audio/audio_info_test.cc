/*
 * Checks the header readers against two kinds of input: hand-built byte strings, which pin down
 * single header bits and error messages, and files encoded by real tools, which show that the
 * readers agree with actual encoders. Synthetic inputs are written into a temporary directory,
 * read back through the public functions and compared field by field. The Ogg builders produce
 * just the bytes that readOggInfo looks at, not valid streams. The encoded fixtures come from
 * fixture(), which makes them on first use.
 */
#include "audio/audio_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "audio/audio_test_fixtures.h"
#include "base/exception.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

using audiotest::fixture;
using testing::TempDir;
using testing::writeFile;

// Turns a throw into its text so that messages can be compared exactly. The fallback string
// matches no expected message, so a missing exception shows up as an ordinary mismatch.
std::string exceptionText(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "(no exception)";
}

// The bytes at the start of a file and the fields readMP3Info must derive from them.
struct MP3Case {
  const char* name;
  std::string bytes;
  long long headerOffset;
  int version, layer, bitrate, sampleRate, channels;
};

TEST(ReadMP3Info, FrameHeaderTable) {
  // The explicit length keeps the final zero byte, at which a plain C string would end.
  const std::string frame("\xFF\xFB\x90\x00", 4);
  // As an example, FF FD E4 C0 has version bit 1 and layer bits 10, so MPEG-1 Layer II; E is index
  // 14, or 384 kbit/s; the low half 4 holds rate bits 01, or 48000; and C0 means mono.
  const MP3Case cases[] = {
      // MPEG-1 Layer III, bitrate index 9, rate bits 0.
      {"mpeg1 layer3 128k", frame, 0, 1, 3, 128, 44100, 2},
      {"mpeg1 layer2 384k 48k mono", std::string("\xFF\xFD\xE4\xC0", 4), 0, 1, 2, 384, 48000, 1},
      {"mpeg1 layer1 448k 32k", std::string("\xFF\xFF\xE8\x40", 4), 0, 1, 1, 448, 32000, 2},
      {"mpeg2 layer3 64k 22050 mono", std::string("\xFF\xF3\x80\xC4", 4), 0, 2, 3, 64, 22050, 1},
      {"mpeg2 layer1 144k 24000", std::string("\xFF\xF7\x94\x00", 4), 0, 2, 1, 144, 24000, 2},
      {"mpeg2 layer2 160k 16000", std::string("\xFF\xF5\xE8\x00", 4), 0, 2, 2, 160, 16000, 2},
      {"free bitrate, reserved rate", std::string("\xFF\xFB\x0C\x00", 4), 0, 1, 3, 1, -1, 2},
      {"reserved layer", std::string("\xFF\xF9\x90\x00", 4), 0, 1, 0, 0, 44100, 2},
      // A tag, a 0xFF followed by a small byte, a header with a bad bitrate byte, then
      // the frame: offsets 3 + 2 + 3.
      {"skips what is no frame header", std::string("ID3\xFF\x10\xFF\xFB\xF0", 8) + frame, 8, 1, 3,
       128, 44100, 2},
  };
  TempDir dir;
  for (const MP3Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("f.mp3");
    // The 100 zero bytes stand behind the header, so the size check below proves that the whole
    // file is counted and not just the header.
    writeFile(path, c.bytes + std::string(100, '\0'));
    MP3Info info;
    readMP3Info(info, path);
    EXPECT_EQ(info.headerOffset, c.headerOffset);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.layer, c.layer);
    EXPECT_EQ(info.bitrate, c.bitrate);
    EXPECT_EQ(info.byteRate, c.bitrate * 125);
    EXPECT_EQ(info.sampleRate, c.sampleRate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.size, static_cast<long long>(c.bytes.size() + 100));
  }
}

TEST(ReadMP3Info, EncodedFilesAndFailures) {
  MP3Info cd;
  readMP3Info(cd, fixture("cd.mp3"));
  EXPECT_EQ(cd.version, 1);
  EXPECT_EQ(cd.layer, 3);
  EXPECT_EQ(cd.sampleRate, 44100);
  EXPECT_EQ(cd.channels, 2);
  MP3Info low;
  readMP3Info(low, fixture("low.mp3"));
  // 22050 Hz appears only in the MPEG-2 row of the rate table, so version and rate must change
  // together.
  EXPECT_EQ(low.version, 2);
  EXPECT_EQ(low.sampleRate, 22050);
  EXPECT_EQ(low.channels, 1);

  TempDir dir;
  // Covers two ways to fail a match: 0xFF with too small a second byte, and a 0xFF as the very
  // last byte, where the end of the file is met while looking for the second.
  writeFile(dir.file("junk"), std::string("\xFF\x10 no frame here \xFF", 18));
  MP3Info info;
  EXPECT_EQ(exceptionText([&] { readMP3Info(info, dir.file("junk")); }), "is not a MP3");
  EXPECT_EQ(exceptionText([&] { readMP3Info(info, dir.file("none")); }),
            "Cannot open " + dir.file("none"));
}

// An Ogg page header with the given header type and granule position.
std::string oggPage(int headerType, long long granule) {
  // The page comes to 4 + 1 + 1 + 8 + 13 = 27 bytes.
  std::string page("OggS", 4);
  page += '\0';
  page += static_cast<char>(headerType);
  for (int i = 0; i < 8; ++i) page += static_cast<char>((granule >> (8 * i)) & 0xFF);
  page += std::string(13, '\0');  // serial, sequence, checksum, no segments
  return page;
}

// Builds the 16 bytes both Vorbis searches need: marker 7, version 4, channels 1, rate 4, numbers
// lowest byte first.
std::string vorbisIdentification(int version, int channels, int rate) {
  std::string id("\x01vorbis", 7);
  for (int i = 0; i < 4; ++i) id += static_cast<char>((version >> (8 * i)) & 0xFF);
  id += static_cast<char>(channels);
  for (int i = 0; i < 4; ++i) id += static_cast<char>((rate >> (8 * i)) & 0xFF);
  return id;
}

TEST(ReadOggInfo, EncodedFiles) {
  OggInfo cd;
  readOggInfo(cd, fixture("cd.ogg"));
  EXPECT_EQ(cd.vorbisVersion, 0);
  EXPECT_EQ(cd.channels, 2);
  EXPECT_EQ(cd.sampleRate, 44100);
  // The granule position counts samples per channel, so 3 seconds give 132300 whatever the number
  // of channels.
  EXPECT_EQ(cd.granule, 3 * 44100);
  OggInfo low;
  readOggInfo(low, fixture("low.ogg"));
  EXPECT_EQ(low.channels, 1);
  EXPECT_EQ(low.sampleRate, 22050);
  EXPECT_EQ(low.granule, 3 * 22050);
}

// A 20 MB file (sparse) with the final page near its end: only the last 16384 bytes
// count, so a marked page just before them is not seen, one inside them is.
TEST(ReadOggInfo, SearchesOnlyTheLast16384Bytes) {
  constexpr long long kSize = 20LL * 1024 * 1024;
  struct Case {
    const char* name;
    long long pagePosition;
    int headerType;
    long long expected;
  };
  // The tail begins at kSize - 16384. A 27-byte page placed 40 bytes before it ends 13 bytes short
  // of it, so no part of that page is read.
  const Case cases[] = {
      {"last page inside the tail", kSize - 16384 + 10, 4, 12345},
      {"first-page mark inside the tail", kSize - 16384 + 10, 2, 12345},
      {"unmarked page inside the tail", kSize - 16384 + 10, 0, -7},
      {"last page just before the tail", kSize - 16384 - 40, 4, -7},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("long.ogg");
    // This first page is marked too, with granule 0. Were the search to include it, the cases
    // expecting -7 would get 0.
    std::string head = oggPage(2, 0) + vorbisIdentification(0, 2, 48000);
    writeFile(path, head);
    // Opened for update, since the mode w+b would discard the head just written.
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    const std::string page = oggPage(c.headerType, 12345);
    std::fseek(file, static_cast<long>(c.pagePosition), SEEK_SET);
    std::fwrite(page.data(), 1, page.size(), file);
    std::fclose(file);
    // Here truncate lengthens the file: the part behind the page reads as zeros, which cannot
    // match a page start.
    ASSERT_EQ(::truncate(path.c_str(), kSize), 0);

    OggInfo info;
    // A value that none of the pages carries, so an untouched granule can be told from one that
    // was read.
    info.granule = -7;
    readOggInfo(info, path);
    EXPECT_EQ(info.sampleRate, 48000);
    EXPECT_EQ(info.size, kSize);
    EXPECT_EQ(info.granule, c.expected);
  }
}

TEST(ReadOggInfo, Failures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // In the first case the marker starts with 2 instead of 1. In the last, 14 bytes keep marker,
  // version and channels but only 2 of the 4 rate bytes, so the error comes from readLittleEndian.
  const Case cases[] = {
      {"no identification header", oggPage(2, 0) + "\x02vorbis" + std::string(20, '\0'),
       "no Vorbis identification header"},
      {"unknown version", oggPage(2, 0) + vorbisIdentification(1, 2, 44100),
       "unknown vorbis_version 1"},
      {"cut inside the rate", oggPage(2, 0) + vorbisIdentification(0, 2, 44100).substr(0, 14),
       "Unexpected end of input stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("f.ogg"), c.bytes);
    OggInfo info;
    EXPECT_EQ(exceptionText([&] { readOggInfo(info, dir.file("f.ogg")); }), c.message);
  }
  OggInfo info;
  EXPECT_EQ(exceptionText([&] { readOggInfo(info, dir.file("none")); }),
            "Cannot open " + dir.file("none"));
}

TEST(ReadWAVInfo, EncodedFiles) {
  WAVInfo cd;
  readWAVInfo(cd, fixture("cd.wav"));
  EXPECT_EQ(cd.format, 1);
  EXPECT_EQ(cd.channels, 2);
  EXPECT_EQ(cd.sampleRate, 44100);
  EXPECT_EQ(cd.byteRate, 176400);
  EXPECT_EQ(cd.blockAlign, 4);
  // Three seconds at 44100 frames of 4 bytes. The mono file below has 22050 frames of 2 bytes, or
  // 44100 bytes a second.
  EXPECT_EQ(cd.dataSize, 3 * 176400);
  EXPECT_TRUE(isCDFormat(cd));
  WAVInfo low;
  readWAVInfo(low, fixture("low.wav"));
  EXPECT_EQ(low.channels, 1);
  EXPECT_EQ(low.sampleRate, 22050);
  EXPECT_EQ(low.dataSize, 3 * 44100);
  EXPECT_FALSE(isCDFormat(low));
}

TEST(ReadWAVInfo, BrokenHeaders) {
  // Each broken variant changes one byte of a real header, so a failure can be traced to that
  // field alone.
  const std::string good = testing::readFile(fixture("cd.wav")).substr(0, 44);
  std::string riff = good;
  riff[0] = 'X';
  std::string wave = good;
  wave[8] = 'X';
  std::string compressed = good;
  compressed[20] = 3;  // IEEE float
  std::string eightBit = good;
  eightBit[32] = 2;  // block align 2: 8 bits a sample in stereo
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // null: read succeeds
  };
  // 43 bytes is one short of a header. The bare 44 bytes still succeed although their data size
  // announces samples that are absent, as the reader does not compare it with the file length.
  const Case cases[] = {
      {"short", good.substr(0, 43), "is not a WAV"},
      {"empty", "", "is not a WAV"},
      {"no RIFF", riff, "is not a WAV"},
      {"no WAVE", wave, "is not a WAV"},
      {"not PCM", compressed, "has an invalid format"},
      {"header only", good, nullptr},
      {"8 bits", eightBit, nullptr},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("f.wav"), c.bytes);
    WAVInfo info;
    if (c.message != nullptr) {
      EXPECT_EQ(exceptionText([&] { readWAVInfo(info, dir.file("f.wav")); }), c.message);
    } else {
      readWAVInfo(info, dir.file("f.wav"));
      // Only the unaltered header may count as CD audio; with block align 2 the width works out as
      // 2 * 8 / 2 = 8 bits.
      EXPECT_EQ(isCDFormat(info), c.bytes == good);
    }
  }
  WAVInfo info;
  EXPECT_EQ(exceptionText([&] { readWAVInfo(info, dir.file("none")); }),
            "Cannot open " + dir.file("none"));
}

}  // namespace
}  // namespace diduvuvir
