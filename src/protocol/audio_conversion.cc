// The adapter between the spool's TrackConverter seam and AudioToWAV.
#include "protocol/audio_conversion.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "audio/audio_info.h"
#include "audio/audio_to_wav.h"
#include "base/exception.h"
#include "config/config.h"
#include "spool/byte_source.h"
#include "spool/track_converter.h"

namespace diduvuvir {

namespace {

// One AudioToWAV run. The sessions hand it FileSource inputs only (the connection's
// stdio stream or a server file), whose stream the decoder feed reads directly.
class AudioTrackConverter : public TrackConverter {
 public:
  explicit AudioTrackConverter(std::unique_ptr<AudioToWAV> audio) : audio_(std::move(audio)) {}

  void setInput(ByteSource& input) override {
    auto* file = dynamic_cast<FileSource*>(&input);
    if (file == nullptr) throw Exception("audio input is not a stream");
    audio_->setInput(file->file());
  }
  void addInput(long long count) override { audio_->addInput(count); }
  void finishInput() override { audio_->finishInput(); }
  int read(const char*& chunk) override { return audio_->read(&chunk); }

  void writeHeader(int fd) override {
    // The same header AudioToWAV writes through a stdio stream, written in place so the
    // track's descriptor needs no stream of its own.
    unsigned char header[kWAVHeaderSize];
    const long long limit = 0xFFFFFFFFLL - 36;
    fillCDWAVHeader(header, static_cast<std::uint32_t>(std::min(audio_->getTotal(), limit)));
    if (::pwrite(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
      throw Exception("cannot write the WAV header");
    }
  }

 private:
  std::unique_ptr<AudioToWAV> audio_;
};

class DecoderConversion : public AudioConversion {
 public:
  explicit DecoderConversion(const Config& config) : config_(config) {}

  std::unique_ptr<TrackConverter> makeConverter(const String& type) override {
    std::unique_ptr<AudioToWAV> audio = newAudioToWAV(config_, type, nullptr);
    if (!audio) throw Exception("no converter for " + type);
    return std::make_unique<AudioTrackConverter>(std::move(audio));
  }

  bool isCDFormatWAV(const String& path) override {
    try {
      WAVInfo info;
      readWAVInfo(info, path);
      return isCDFormat(info);
    } catch (const Exception&) {
      return false;
    }
  }

 private:
  const Config& config_;
};

}  // namespace

std::unique_ptr<AudioConversion> newDecoderConversion(const Config& config) {
  return std::make_unique<DecoderConversion>(config);
}

}  // namespace diduvuvir
