// The audio converters the spool uses for audio tracks: an AudioConversion over the
// decoders of the audio module (sox for WAV, mpg123 for MP3, ogg123 for Ogg Vorbis).
#pragma once

namespace diduvuvir {

// Installs the process-wide audio converters (setAudioConversion) that stores built
// from the configuration hand to their sessions, unless some are installed already.
// Call it before the store is built; calling it again does nothing more. Never throws.
void installAudioConversion();

}  // namespace diduvuvir
