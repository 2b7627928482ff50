// AudioToWAV and its subclasses: encoded audio (MP3, Ogg Vorbis, WAV of any layout)
// piped through an external decoder into a CD-audio WAV track while the bytes arrive.
//
// A CD-audio track is a 44-byte WAV header and PCM: 2 channels, 16-bit signed
// little-endian samples, 44100 samples a second. Whatever the input's rate and channel
// count, every converter delivers exactly that.
//
// Use, as an upload does it: construct (the subclass starts its decoder); for every
// piece of the upload setInput(stream) and addInput(count), then read until it returns
// 0, appending every chunk to the track file; at the end finishInput, read until 0
// (appending), writeHeader(track file), destroy. The first chunk begins with 44 bytes
// that only hold the place of the header; writeHeader fills them in with the final
// length.
//
// A converter belongs to one thread. REQUIRES: SIGPIPE is ignored in the process (the
// daemon ignores it), so that a decoder which stops early shows up as an error and does
// not kill the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/process.h"
#include "base/string_class.h"

namespace diduvuvir {

class Config;

class AudioToWAV {
 public:
  // Bytes moved in one step in each direction; as large as a default pipe, so that one
  // read or write moves what the pipe holds.
  static constexpr int kBufferSize = 65536;
  static constexpr int kHeaderSize = 44;
  // A collection below this many bytes counts as a trickle: the next wait lets the
  // decoder run ahead first.
  static constexpr int kTrickleBytes = 16384;
  // Pauses in a row that found the decoder's input used up before pausing stops.
  static constexpr int kStarvedPauses = 4;

  // States of the conversion.
  static constexpr int kInputOpen = 0;           // more input may be announced
  static constexpr int kInputFinished = 1;       // finishInput was called
  static constexpr int kDecoderInputClosed = 2;  // all input handed to the decoder
  static constexpr int kDecoderEnded = 3;        // the decoder's output reached its end

  // `inStream` (not owned, may be null) is where the encoded bytes come from. No
  // decoder runs yet: a subclass starts it.
  explicit AudioToWAV(std::FILE* inStream = nullptr);
  // Ends the decoder (SIGTERM, then waits for it).
  virtual ~AudioToWAV();
  AudioToWAV(const AudioToWAV&) = delete;
  AudioToWAV& operator=(const AudioToWAV&) = delete;

  // The stream the next announced bytes are read from (not owned).
  void setInput(std::FILE* stream) { inStream_ = stream; }
  // `count` more encoded bytes may be read from the input stream. The count sizes the
  // reads into the input buffer, so one that is negative, or that would take the
  // announced total past the largest long long, throws Exception "AudioToWAV: invalid
  // input count" and changes nothing.
  void addInput(long long count);
  // No more input will be announced.
  void finishInput() {
    if (state_ == kInputOpen) state_ = kInputFinished;
  }

  // Moves data: reads announced input, feeds the decoder and collects its output. Sets
  // `*chunk` to the next chunk of the track and returns its length (at most
  // kBufferSize; valid until the next call), or returns 0 when there is nothing to hand
  // out now: before finishInput once the announced input is used up, after it once the
  // decoder's output has all been handed out.
  // Throws "unexpected end of inStream" when the stream ends before the announced bytes
  // arrived, and "unexpected end of converter" when the decoder ended while announced
  // input was still waiting (the rest of the announced input is read and dropped
  // first, so the stream stays in step). After either, the next calls hand out what
  // the decoder still delivers and end with 0.
  int read(const char** chunk);

  // Writes the 44-byte header at offset 0 of the track file, with the count of PCM
  // bytes received, then flushes. The file position is left behind the header.
  void writeHeader(std::FILE* track) const;

  // PCM bytes received from the decoder so far (the reserved header not counted).
  long long getTotal() const { return total_; }

 protected:
  // Starts `decoder` reading the encoded bytes on its standard input. With a
  // `resampler`, that one reads the decoder's output and its own output is the PCM.
  // Both get a separate error pipe, which is drained and dropped. Throws as
  // Process::start. REQUIRES: no decoder started yet; neither Process started.
  void startConverter(std::unique_ptr<Process> decoder,
                      std::unique_ptr<Process> resampler = nullptr);

  // Called by read while no decoder runs, with the encoded bytes received so far:
  // starts the decoder fitting them and returns true, or returns false to wait for
  // more. `complete` says no more bytes will come before the decoder starts (the
  // buffer is full or the input is finished); then the subclass must start one. The
  // default throws Exception "AudioToWAV: no converter".
  virtual bool startConverterFor(const unsigned char* head, std::size_t length, bool complete);

 private:
  // Reaches the decoder process, whose pid a test needs to see it collected.
  friend struct AudioToWAVTestAccess;

  void waitReady(bool mayBlock);
  void collectOutput();
  void feed();
  void refill(bool append);
  void closeInput() { inFd_.reset(); }
  int handOut(const char** chunk);

  std::FILE* inStream_;
  std::unique_ptr<Process> converter_;  // the last stage: its output is the PCM
  std::unique_ptr<Process> decoder_;    // the first stage when a resampler follows it
  UniqueFd inFd_;                       // the write end of the first stage's input
  bool errOpen_[2] = {false, false};    // error pipes of converter_ and decoder_
  bool inputReady_ = true;              // the last wait saw room in the input pipe
  bool trickle_ = false;                // the last collection was small
  bool batching_ = true;                // a trickle may pause (see waitReady)
  int starvedPauses_ = 0;               // pauses in a row after which the input was empty
  long long toRead_ = 0;                // announced bytes not yet read from inStream_
  int inPos_ = 0;                       // next byte of inBuf_ not yet given to the decoder
  int inLen_ = 0;                       // bytes held in inBuf_
  int outLen_ = kHeaderSize;
  long long total_ = 0;
  int state_ = kInputOpen;
  std::unique_ptr<unsigned char[]> inBuf_;
  std::unique_ptr<char[]> outBuf_;
};

// WAV of any layout through sox.
class WAVToWAV : public AudioToWAV {
 public:
  // Starts sox from soxPath of `config`. Throws the configuration's errors and
  // Process::start's.
  explicit WAVToWAV(const Config& config, std::FILE* inStream = nullptr);
};

// MP3 through mpg123, which resamples and makes stereo itself.
class MP3ToWAV : public AudioToWAV {
 public:
  // Starts mpg123 from mpg123Path of `config`. Throws as WAVToWAV.
  explicit MP3ToWAV(const Config& config, std::FILE* inStream = nullptr);
};

// Ogg Vorbis through ogg123. ogg123 keeps the stream's own rate and channel count, so
// the decoder starts only once the identification header at the front of the stream
// has been seen: a stream that is not 44100 Hz stereo gets sox behind ogg123.
class OggToWAV : public AudioToWAV {
 public:
  // Reads ogg123Path (and soxPath) of `config` when the decoder starts, so `config`
  // must outlive the converter. Throws the configuration's errors for a missing item.
  explicit OggToWAV(const Config& config, std::FILE* inStream = nullptr);

 protected:
  bool startConverterFor(const unsigned char* head, std::size_t length, bool complete) override;

 private:
  const Config& config_;
  int sampleRate_ = 0;
  int channels_ = 0;
};

// The converter for a track type ("wav", "mp3", "ogg", ignoring case) reading from
// `inStream`, with its decoder started (the Ogg decoder starts with the first bytes),
// the tools found through `config`; null for every other type. Throws the
// configuration's and Process::start's errors.
std::unique_ptr<AudioToWAV> newAudioToWAV(const Config& config, const String& type,
                                          std::FILE* inStream);

// The sox arguments that turn raw 16-bit signed PCM of `sampleRate` and `channels`
// (or, with sampleRate 0, a WAV file) on standard input into CD-format raw PCM on
// standard output.
void addSoxToCDArgs(Process& sox, int sampleRate, int channels);

}  // namespace diduvuvir
