// The audio converters the spool uses for audio tracks: an AudioConversion over the
// decoders of the audio module (sox for WAV, mpg123 for MP3, ogg123 for Ogg Vorbis).
#pragma once

#include <memory>

namespace diduvuvir {

class AudioConversion;
class Config;

// The converters, finding their tools through `config` at every conversion; `config`
// must outlive the object. The daemon makes one and hands it to the stores it builds.
std::unique_ptr<AudioConversion> newDecoderConversion(const Config& config);

}  // namespace diduvuvir
