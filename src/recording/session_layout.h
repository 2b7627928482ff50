// SessionLayout: how the tracks of a session go onto a CD, decided from the tracks alone.
//
// A session's tracks are a data track of files (a directory, made into an image), audio
// tracks (".wav" files) and ready image files, in the order the client sent them. Each
// order that makes a disc people can use has one layout:
//
//   data        one directory (later directories of a reopened session stay as they
//               always were: only the first is imaged)
//   audio       an audio track first, then audio tracks or image files: an audio CD,
//               or audio with data tracks after it in the same session, every file as
//               a track, as sent
//   images      a ready image file first: every file as a track, as sent
//   mixed mode  the directory first, audio tracks after it: one session whose track 1 is
//               the data and whose further tracks are the audio, as CD-ROM drives and
//               computers expect it
//   enhanced    audio tracks first, the directory last: the audio as the disc's first
//               session (which audio players read), the data as a second session (which
//               computers read)
//
// Every other order would lose or garble a track (a directory between audio tracks, an
// image in an enhanced CD's audio session, which is not made for the addresses of a
// second session), so it is refused with a reason before anything is reserved or
// written.
#pragma once

#include <vector>

#include "base/string_class.h"

namespace diduvuvir {

// One track of a session: its path, and whether it is a directory of files.
struct SessionTrack {
  String path;
  bool directory = false;
};

class SessionLayout {
 public:
  enum class Kind { kData, kAudio, kImages, kMixedMode, kEnhanced };

  // The layout of `tracks` (in track order). Throws Exception "empty session" for none
  // and, for an order no layout takes, a message that says why it cannot be written.
  static SessionLayout of(const std::vector<SessionTrack>& tracks);

  // Whether `path` names an audio track (the converter's and the links' ".wav" files).
  static bool isAudio(const String& path);

  Kind kind() const { return kind_; }
  // The directory made into the image; empty for the audio and images layouts.
  const String& dataTrack() const { return dataTrack_; }
  // The track files cdrecord is given, in order: the audio tracks (audio, mixed mode,
  // enhanced) or every file (images).
  const std::vector<String>& trackFiles() const { return trackFiles_; }
  // True when audio tracks are written (which no DVD can hold).
  bool hasAudio() const;
  // True for the layouts that must start on a blank CD.
  bool needsBlankDisc() const { return kind_ == Kind::kMixedMode || kind_ == Kind::kEnhanced; }

 private:
  SessionLayout() = default;
  Kind kind_ = Kind::kData;
  String dataTrack_;
  std::vector<String> trackFiles_;
};

}  // namespace diduvuvir
