// The seam between the spool and audio conversion.
//
// An audio track is written while its encoded bytes arrive: the session feeds a
// TrackConverter (one decoder run) and writes what it hands back into the track file.
// The audio module supplies the converters and the WAV check through AudioConversion;
// the spool only knows these two interfaces, so it builds and tests without it.
//
// The inputs a session hands to a converter are FileSource objects (the connection's
// stdio stream, or the server file of a linked track), so an adapter over a converter
// that reads a stdio stream can take FileSource::file().
#pragma once

#include <memory>

#include "base/string_class.h"

namespace diduvuvir {

class ByteSource;

// One running decoder that turns encoded audio into the bytes of a CD-audio WAV file.
// Calling order: for every piece of the upload setInput, addInput(count), then read
// until it returns 0; at the end finishInput, read until 0, writeHeader; destroy.
class TrackConverter {
 public:
  virtual ~TrackConverter() = default;
  // Where the encoded bytes come from (not owned; valid until the next setInput).
  virtual void setInput(ByteSource& input) = 0;
  // `count` more encoded bytes may be read from the input. REQUIRES: count >= 0. The
  // count sizes reads into the converter's buffers, so a converter refuses one below 0
  // (or one that overflows its announced total) with an Exception and changes nothing.
  virtual void addInput(long long count) = 0;
  // No more input will be announced.
  virtual void finishInput() = 0;
  // Sets `chunk` to the next bytes for the end of the track file and returns their
  // length; 0 means nothing now (more input needed, or all delivered after
  // finishInput). The first bytes handed out reserve the place of the header. Throws
  // Exception on decoder trouble, after dropping the announced input it never read.
  virtual int read(const char*& chunk) = 0;
  // Writes the final header at offset 0 of the track file `fd`.
  virtual void writeHeader(int fd) = 0;
};

class AudioConversion {
 public:
  virtual ~AudioConversion() = default;
  // A converter for the track type "wav", "mp3" or "ogg" (compared ignoring case), its
  // decoder started. Throws Exception when the decoder cannot be found or started.
  virtual std::unique_ptr<TrackConverter> makeConverter(const String& type) = 0;
  // True when `path` is a WAV file already in CD format (2 channels, 16 bits, 44100
  // samples a second); false when it is not or cannot be read. Never throws.
  virtual bool isCDFormatWAV(const String& path) = 0;
};

}  // namespace diduvuvir
