/*
 * Pulls format and length fields out of MP3, Ogg Vorbis and WAV files by walking their raw bytes,
 * and lays out the header of a CD-audio WAV. Each path-based reader owns its open file, which
 * closes on return and on throw alike. The MP3 and Ogg readers search byte by byte for a marker,
 * while the WAV reader relies on fixed offsets. Exceptions are thrown midway, so the caller's
 * record may then be partly filled.
 */
#include "audio/audio_info.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/exception.h"

namespace diduvuvir {

namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openForReading(const String& path) {
  // The glibc mode letter e marks the descriptor close-on-exec, so programs started meanwhile do
  // not inherit it.
  File file(std::fopen(path.c_str(), "rbe"));
  if (!file) throw Exception(String("Cannot open ") + path);
  return file;
}

long long fileSize(const String& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_size);
}

// Little-endian numbers of `bytes` bytes from a stream; the end of the file inside one
// throws.
std::uint64_t readLittleEndian(std::FILE* file, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    int c = std::getc(file);
    if (c == EOF) throw Exception("Unexpected end of input stream");
    // Widened before the shift, because a byte moved up by 24 bits or more may not fit in an int.
    value |= static_cast<std::uint64_t>(c) << (8 * i);
  }
  return value;
}

// Memory counterpart of readLittleEndian without an end check: the caller must provide `bytes`
// readable bytes, at most 4.
std::uint32_t littleEndian(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return value;
}

// The lowest byte goes first: 44100 is 0xAC44, so 4 bytes become 44 AC 00 00.
void putLittleEndian(unsigned char* p, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Kilobits a second by bitrate index 1 to 14; index 0 ("free") is handled apart.
// MPEG-1 (ISO/IEC 11172-3) layers I, II, III, then MPEG-2 (13818-3) layer I and the
// shared table of layers II and III.
constexpr int kMpeg1Bitrates[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
};
constexpr int kMpeg2Bitrates[2][15] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

// The index must not exceed 14, which readMP3Info ensures by rejecting third bytes from 0xF0 up.
// Layer 0 is handled first because it would select row -1. Version 1, layer 3, index 9 gives 128.
int mp3Bitrate(int version, int layer, int index) {
  if (layer == 0) return 0;  // reserved layer: no table entry, and no playing time
  if (index == 0) return 1;
  if (version == 1) return kMpeg1Bitrates[layer - 1][index];
  return kMpeg2Bitrates[layer == 1 ? 0 : 1][index];
}

}  // namespace

void readMP3Info(MP3Info& info, const String& path) {
  File file = openForReading(path);
  std::FILE* in = file.get();
  info.headerOffset = 0;
  int b2 = 0;
  int b3 = 0;
  // headerOffset grows by the bytes consumed in each rejected attempt, so at the break it is the
  // position of the accepted 0xFF.
  for (;;) {
    int b1 = std::getc(in);
    if (b1 == EOF) throw Exception("is not a MP3");
    if (b1 != 0xFF) {
      info.headerOffset += 1;
      continue;
    }
    b2 = std::getc(in);
    if (b2 == EOF || b2 < 0xF0) {
      info.headerOffset += 2;
      continue;
    }
    // A second byte of 0xFB has bit 3 set, hence version 1, and layer bits 01, which kLayers turns
    // into layer 3.
    info.version = (b2 & 0x08) != 0 ? 1 : 2;
    constexpr int kLayers[4] = {0, 3, 2, 1};
    info.layer = kLayers[(b2 >> 1) & 3];
    b3 = std::getc(in);
    if (b3 == EOF) throw Exception("is not a MP3");
    if (b3 >= 0xF0) {
      info.headerOffset += 3;
      continue;
    }
    break;
  }
  info.bitrate = mp3Bitrate(info.version, info.layer, b3 >> 4);
  constexpr int kRates[2][4] = {{44100, 48000, 32000, -1}, {22050, 24000, 16000, -1}};
  info.sampleRate = kRates[info.version - 1][(b3 >> 2) & 3];
  int b4 = std::getc(in);
  if (b4 == EOF) throw Exception("is not a MP3");
  info.channels = (b4 & 0xC0) == 0xC0 ? 1 : 2;
  info.size = fileSize(path);
  // One kbit/s is 1000 / 8 = 125 bytes a second, so 128 gives 16000.
  info.byteRate = info.bitrate * 125;
}

bool findVorbisIdentification(const unsigned char* data, std::size_t length, OggInfo& info) {
  static constexpr unsigned char kMarker[] = {1, 'v', 'o', 'r', 'b', 'i', 's'};
  constexpr std::size_t kNeeded = sizeof kMarker + 9;  // version 4, channels 1, rate 4
  // Adding to i instead of subtracting from length keeps the unsigned arithmetic from wrapping
  // when fewer than 16 bytes are given. A marker with its fields cut off is not reported, so
  // OggToWAV can ask again with more data.
  for (std::size_t i = 0; i + kNeeded <= length; ++i) {
    if (std::memcmp(data + i, kMarker, sizeof kMarker) != 0) continue;
    const unsigned char* p = data + i + sizeof kMarker;
    info.vorbisVersion = static_cast<int>(littleEndian(p, 4));
    info.channels = p[4];
    info.sampleRate = static_cast<int>(littleEndian(p + 5, 4));
    return true;
  }
  return false;
}

void readOggInfo(OggInfo& info, const String& path) {
  info.size = fileSize(path);
  File file = openForReading(path);
  std::FILE* in = file.get();

  // A byte 1 and then "vorbis". A mismatch restarts the comparison at the byte that
  // broke it, which may itself be the 1 of the real marker.
  static constexpr char kMarker[] = "\001vorbis";
  int matched = 0;
  while (matched < 7) {
    int c = std::getc(in);
    if (c == EOF) throw Exception("no Vorbis identification header");
    if (c == kMarker[matched])
      ++matched;
    else
      matched = c == 1 ? 1 : 0;
  }
  info.vorbisVersion = static_cast<int>(static_cast<std::int32_t>(readLittleEndian(in, 4)));
  if (info.vorbisVersion > 0)
    throw Exception(String("unknown vorbis_version ") + info.vorbisVersion);
  info.channels = static_cast<int>(readLittleEndian(in, 1));
  info.sampleRate = static_cast<int>(static_cast<std::int32_t>(readLittleEndian(in, 4)));

  // The final granule position sits in the last page; a long file is not read through.
  constexpr long kTail = 16384;
  // A file of 16384 bytes or less is not repositioned: the search carries on behind the
  // identification header, so the page start before it is not examined.
  if (info.size - kTail > 0) std::fseek(in, static_cast<long>(info.size - kTail), SEEK_SET);

  static constexpr char kCapture[] = "OggS";  // followed by the version byte 0
  matched = 0;
  for (;;) {
    int c = std::getc(in);
    if (c == EOF) break;
    if (matched < 4) {
      if (c == kCapture[matched])
        ++matched;
      else
        matched = c == 'O' ? 1 : 0;
      continue;
    }
    // Four letters seen; c is the stream structure version.
    if (c != 0) {
      // This byte may itself be the O of a real page, so it is not thrown away.
      matched = c == 'O' ? 1 : 0;
      continue;
    }
    matched = 0;
    int headerType = std::getc(in);
    if (headerType == EOF) break;
    unsigned char position[8];
    if (std::fread(position, 1, sizeof position, in) != sizeof position) break;
    // Bit 0x02 marks the first page of a stream, 0x04 the last. Later matches overwrite earlier
    // ones.
    if ((headerType & 0x06) != 0) {
      std::uint64_t value = 0;
      // Assembled here because littleEndian returns only 32 bits.
      for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(position[i]) << (8 * i);
      info.granule = static_cast<std::int64_t>(value);
    }
  }
}

void readWAVInfo(WAVInfo& info, const String& path) {
  File file = openForReading(path);
  unsigned char header[kWAVHeaderSize];
  if (std::fread(header, 1, sizeof header, file.get()) != sizeof header ||
      std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
    throw Exception("is not a WAV");
  info.format = static_cast<int>(littleEndian(header + 20, 2));
  if (info.format != 1) throw Exception("has an invalid format");
  info.channels = static_cast<int>(littleEndian(header + 22, 2));
  info.sampleRate = static_cast<int>(littleEndian(header + 24, 4));
  info.byteRate = static_cast<int>(littleEndian(header + 28, 4));
  info.blockAlign = static_cast<int>(littleEndian(header + 32, 2));
  // Going from unsigned 32 bits to long long keeps lengths of 2 GiB and more positive.
  info.dataSize = static_cast<long long>(littleEndian(header + 40, 4));
}

bool isCDFormat(const WAVInfo& info) {
  // Testing the channels first keeps the division from seeing 0. Block align 4 gives 4 * 8 / 2 =
  // 16 bits.
  return info.channels == 2 && info.blockAlign * 8 / info.channels == 16 &&
         info.sampleRate == 44100;
}

void fillCDWAVHeader(unsigned char (&header)[kWAVHeaderSize], std::uint32_t dataLength) {
  std::memcpy(header, "RIFF", 4);
  // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36. A dataLength above 0xFFFFFFFF -
  // 36 would wrap, which AudioToWAV::writeHeader avoids by capping it.
  putLittleEndian(header + 4, dataLength + 36, 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  putLittleEndian(header + 16, 16, 4);
  putLittleEndian(header + 20, 1, 2);
  putLittleEndian(header + 22, 2, 2);
  putLittleEndian(header + 24, 44100, 4);
  putLittleEndian(header + 28, 176400, 4);
  putLittleEndian(header + 32, 4, 2);
  putLittleEndian(header + 34, 16, 2);
  std::memcpy(header + 36, "data", 4);
  putLittleEndian(header + 40, dataLength, 4);
}

}  // namespace diduvuvir
