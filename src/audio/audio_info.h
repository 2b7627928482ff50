// Readers that look into MP3, Ogg Vorbis and WAV files without decoding them, and the
// CD-audio WAV header that the converters write.
//
// The session asks readWAVInfo whether a WAV file is CD audio already (and can then be
// linked instead of converted); the file listings use all three for the playing time.
// Each reader either fills its record and returns or throws Exception.
#pragma once

#include <cstdint>

#include "base/string_class.h"

namespace diduvuvir {

// The first MPEG audio frame header of a file.
struct MP3Info {
  int channels = 0;
  int sampleRate = 0;          // -1 for the reserved rate bits
  int byteRate = 0;            // bitrate * 125
  long long size = 0;          // file length; 0 when it cannot be stat'ed
  long long headerOffset = 0;  // position of the frame header found
  int version = 0;             // 1 MPEG-1, 2 MPEG-2
  int layer = 0;               // 1 to 3; 0 for the reserved layer bits
  int bitrate = 0;             // kbit/s; 1 for a "free" bitrate, 0 for the reserved layer
};

// The Vorbis identification header and the last granule position of an Ogg file.
struct OggInfo {
  int channels = 0;
  int sampleRate = 0;
  long long size = 0;        // file length; 0 when it cannot be stat'ed
  std::int64_t granule = 0;  // samples a channel at the end of the stream
  int vorbisVersion = 0;
};

// The fixed header fields of a canonical 44-byte WAV header.
struct WAVInfo {
  int format = 0;
  int channels = 0;
  int sampleRate = 0;
  int byteRate = 0;
  int blockAlign = 0;
  long long dataSize = 0;
};

// Finds the first frame header: the first 0xFF followed by a byte of at least 0xF0 and
// then a byte below 0xF0 (so a tag in front is skipped). Throws "Cannot open " + path
// or "is not a MP3".
void readMP3Info(MP3Info& info, const String& path);

// Reads the Vorbis identification header, then searches only the last 16384 bytes of
// the file for the pages marked first or last of a stream; `granule` is that of the last
// such page found there and keeps the caller's value when there is none. Throws
// "Cannot open " + path, "no Vorbis identification header", "unknown vorbis_version "
// + number, "Unexpected end of input stream".
void readOggInfo(OggInfo& info, const String& path);

// Reads the first 44 bytes; the "fmt " and "data" markers are not compared. Throws
// "Cannot open " + path, "is not a WAV" (short file, no RIFF/WAVE) or "has an invalid
// format" (not PCM).
void readWAVInfo(WAVInfo& info, const String& path);

// True when the WAV is CD audio: 2 channels of 16 bits at 44100 samples a second.
bool isCDFormat(const WAVInfo& info);

// Scans `data` for a Vorbis identification header (a 1, "vorbis", version, channels,
// rate) as the first page of an Ogg stream carries it. True and `info`'s channels,
// sampleRate and vorbisVersion set when a complete one is found.
bool findVorbisIdentification(const unsigned char* data, std::size_t length, OggInfo& info);

constexpr int kWAVHeaderSize = 44;

// Fills `header` with the CD-audio WAV header (PCM, 2 channels, 16 bits, 44100 Hz) for
// `dataLength` bytes of samples.
void fillCDWAVHeader(unsigned char (&header)[kWAVHeaderSize], std::uint32_t dataLength);

}  // namespace diduvuvir
