#include "recording/session_layout.h"

#include "base/exception.h"

namespace diduvuvir {

bool SessionLayout::isAudio(const String& path) { return path.endsWith(".wav"); }

bool SessionLayout::hasAudio() const {
  return kind_ == Kind::kAudio || kind_ == Kind::kMixedMode || kind_ == Kind::kEnhanced;
}

SessionLayout SessionLayout::of(const std::vector<SessionTrack>& tracks) {
  if (tracks.empty()) throw Exception("empty session");
  SessionLayout layout;
  const SessionTrack& first = tracks.front();

  if (first.directory) {
    layout.dataTrack_ = first.path;
    bool directories = false;
    for (std::size_t i = 1; i < tracks.size(); ++i) {
      const SessionTrack& track = tracks[i];
      if (track.directory) {
        directories = true;
      } else if (isAudio(track.path)) {
        layout.trackFiles_.push_back(track.path);
      } else {
        throw Exception("cannot write an image track after a data track of files");
      }
    }
    if (layout.trackFiles_.empty()) {
      layout.kind_ = Kind::kData;
      return layout;
    }
    if (directories) {
      throw Exception("a mixed-mode CD holds one data track of files, before its audio tracks");
    }
    layout.kind_ = Kind::kMixedMode;
    return layout;
  }

  if (!isAudio(first.path)) {
    layout.kind_ = Kind::kImages;
    for (const SessionTrack& track : tracks) layout.trackFiles_.push_back(track.path);
    return layout;
  }

  bool images = false;
  for (const SessionTrack& track : tracks) {
    if (!track.directory) {
      if (!layout.dataTrack_.isEmpty()) {
        throw Exception("an enhanced CD holds its data track of files after all audio tracks");
      }
      images = images || !isAudio(track.path);
      layout.trackFiles_.push_back(track.path);
    } else if (!layout.dataTrack_.isEmpty()) {
      throw Exception("an enhanced CD holds one data track of files, after its audio tracks");
    } else {
      layout.dataTrack_ = track.path;
    }
  }
  if (layout.dataTrack_.isEmpty()) {
    layout.kind_ = Kind::kAudio;
    return layout;
  }
  if (images) {
    throw Exception(
        "an enhanced CD holds only audio tracks before its data track of files: an image "
        "track is not made for the place of a second session");
  }
  layout.kind_ = Kind::kEnhanced;
  return layout;
}

}  // namespace diduvuvir
