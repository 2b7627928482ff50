// ImageSectors: what the image streaming job (createISOImage) does with each 2048-byte
// sector the image tool produces: send it, drop it, or announce a dummy file instead.
//
// A dummy file stands for a big file the client keeps itself: in the session it holds a
// leading text "///... <size> <name> *" and zeros up to its size. In the image it starts
// on a sector of its own, so the sector that begins with that text is replaced by one
// notice (the client fills in its own bytes) and the file's further sectors are dropped.
// Only sectors actually sent count against the transfer limit.
//
// Pure logic over sector contents; the job reads the pipe and writes the connection.
#pragma once

#include <cstddef>

#include "base/string_class.h"

namespace diduvuvir {

class ImageSectors {
 public:
  static constexpr std::size_t kSectorSize = 2048;
  static constexpr const char* kDummyMark = "///... ";

  enum class Action {
    kSend,   // send `text` with the sector code, then the sector's bytes
    kDummy,  // send `text` with the dummy code instead of the sector
    kDrop,   // a further sector of a dummy file: nothing goes out
  };
  struct Decision {
    Action action;
    String text;  // "sector <n>" for kSend, "<size> <name>" for kDummy, "" for kDrop
  };

  // `transferLimitMB`: how many megabytes of image may be sent (0: none at all).
  explicit ImageSectors(long long transferLimitMB);

  // The decision for the next sector, kSectorSize bytes (not NUL-terminated). Throws
  // Exception "The transfer of image files is currently limited by the owner of the
  // server to <limit> MB!" when a sector would go beyond the limit.
  Decision next(const char* sector);

  // Sectors seen so far, dummy and dropped ones included.
  long long sectors() const { return sectors_; }

  // For a sector that begins with a dummy file's leading text: the text from its size to
  // the end of its name, and its size; false otherwise.
  static bool parseDummy(const char* sector, String* text, long long* size);

 private:
  long long limitMB_;
  long long remainingKB_;
  long long toSkip_ = 0;
  long long sectors_ = 0;
};

}  // namespace diduvuvir
