// Which layout each order of tracks gets, and which orders are refused.
#include "recording/session_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"

namespace diduvuvir {
namespace {

using Kind = SessionLayout::Kind;

// A track list written as one letter a track: d a directory, a an audio track, i an
// image file. Paths are numbered as the session numbers them.
std::vector<SessionTrack> tracks(const std::string& letters) {
  std::vector<SessionTrack> list;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    String path = String("/spool/s/track00") + static_cast<int>(i + 1);
    if (letters[i] == 'a') path += ".wav";
    if (letters[i] == 'i') path += ".iso";
    list.push_back({path, letters[i] == 'd'});
  }
  return list;
}

TEST(SessionLayout, EachOrderOfTracksHasItsLayout) {
  struct Row {
    const char* tracks;
    Kind kind;
    const char* dataTrack;  // "" none
    std::vector<std::string> files;
  };
  const Row rows[] = {
      {"d", Kind::kData, "/spool/s/track001", {}},
      // Directories of a session opened again: only the first is imaged, as before.
      {"dd", Kind::kData, "/spool/s/track001", {}},
      {"a", Kind::kAudio, "", {"/spool/s/track001.wav"}},
      {"aaa",
       Kind::kAudio,
       "",
       {"/spool/s/track001.wav", "/spool/s/track002.wav", "/spool/s/track003.wav"}},
      {"i", Kind::kImages, "", {"/spool/s/track001.iso"}},
      {"ia", Kind::kImages, "", {"/spool/s/track001.iso", "/spool/s/track002.wav"}},
      // Audio with a ready data image after it, in one session, as before.
      {"ai", Kind::kAudio, "", {"/spool/s/track001.wav", "/spool/s/track002.iso"}},
      {"da", Kind::kMixedMode, "/spool/s/track001", {"/spool/s/track002.wav"}},
      {"daa",
       Kind::kMixedMode,
       "/spool/s/track001",
       {"/spool/s/track002.wav", "/spool/s/track003.wav"}},
      {"ad", Kind::kEnhanced, "/spool/s/track002", {"/spool/s/track001.wav"}},
      {"aad",
       Kind::kEnhanced,
       "/spool/s/track003",
       {"/spool/s/track001.wav", "/spool/s/track002.wav"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tracks);
    const SessionLayout layout = SessionLayout::of(tracks(row.tracks));
    EXPECT_EQ(layout.kind(), row.kind);
    EXPECT_EQ(layout.dataTrack().str(), row.dataTrack);
    std::vector<std::string> files;
    for (const String& f : layout.trackFiles()) files.push_back(f.str());
    EXPECT_EQ(files, row.files);
    const bool audio = std::string(row.tracks).find('a') != std::string::npos;
    EXPECT_EQ(layout.hasAudio(), audio && row.kind != Kind::kImages);
    EXPECT_EQ(layout.needsBlankDisc(), row.kind == Kind::kMixedMode || row.kind == Kind::kEnhanced);
  }
}

TEST(SessionLayout, OrdersThatWouldLoseOrGarbleATrackAreRefusedWithTheReason) {
  const std::pair<const char*, const char*> rows[] = {
      {"", "empty session"},
      {"di", "cannot write an image track after a data track of files"},
      {"dai", "cannot write an image track after a data track of files"},
      {"dad", "a mixed-mode CD holds one data track of files, before its audio tracks"},
      {"dda", "a mixed-mode CD holds one data track of files, before its audio tracks"},
      {"ada", "an enhanced CD holds its data track of files after all audio tracks"},
      {"add", "an enhanced CD holds one data track of files, after its audio tracks"},
      {"aid",
       "an enhanced CD holds only audio tracks before its data track of files: an image track "
       "is not made for the place of a second session"},
      {"adi", "an enhanced CD holds its data track of files after all audio tracks"},
  };
  for (const auto& [letters, message] : rows) {
    SCOPED_TRACE(letters);
    try {
      SessionLayout::of(tracks(letters));
      ADD_FAILURE() << "not refused";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), message);
    }
  }
}

TEST(SessionLayout, AudioIsTheFileNameEnding) {
  EXPECT_TRUE(SessionLayout::isAudio("/s/track002.wav"));
  EXPECT_FALSE(SessionLayout::isAudio("/s/track002.WAV"));
  EXPECT_FALSE(SessionLayout::isAudio("/s.wav/track002.iso"));
}

}  // namespace
}  // namespace diduvuvir
