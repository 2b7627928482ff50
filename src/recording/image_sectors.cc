/*
 * Decides sector by sector what becomes of an image stream. next() first asks parseDummy whether a
 * dummy file starts here, then drops that file's remaining sectors, and only then charges a sector
 * to the limit. Its counters carry over between calls, so sectors must arrive in order, one call
 * for each.
 */
#include "recording/image_sectors.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "base/exception.h"

namespace diduvuvir {

// A limit too large to express in kilobytes is held at the largest value instead of overflowing.
ImageSectors::ImageSectors(long long transferLimitMB)
    : limitMB_(transferLimitMB),
      remainingKB_(transferLimitMB > std::numeric_limits<long long>::max() / 1024
                       ? std::numeric_limits<long long>::max()
                       : transferLimitMB * 1024) {}

bool ImageSectors::parseDummy(const char* sector, String* text, long long* size) {
  // Everything is looked for within the one sector: its bytes are not a C text.
  std::string_view bytes(sector, kSectorSize);
  const std::size_t markLength = std::strlen(kDummyMark);
  if (!bytes.starts_with(kDummyMark)) return false;
  std::size_t at = markLength;
  const std::size_t digits = at;
  long long n = 0;
  while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
    // A size too big for any disc is no dummy of ours.
    if (n > (std::numeric_limits<long long>::max() - 9) / 10) return false;
    n = n * 10 + (bytes[at] - '0');
    ++at;
  }
  if (at == digits || at >= bytes.size() || bytes[at] != ' ') return false;
  ++at;
  while (at < bytes.size() && bytes[at] != ' ' && bytes[at] != '\0') ++at;
  if (at + 1 >= bytes.size() || bytes[at] != ' ' || bytes[at + 1] != '*') return false;
  if (text) *text = String(bytes.substr(digits, at - digits));
  if (size) *size = n;
  return true;
}

ImageSectors::Decision ImageSectors::next(const char* sector) {
  String text;
  long long size = 0;
  if (toSkip_ == 0 && parseDummy(sector, &text, &size)) {
    // The first sector is already replaced by the notice: 5000 bytes leave 4999 / 2048 = 2 to
    // drop, 2048 bytes none.
    toSkip_ = size > 0 ? (size - 1) / static_cast<long long>(kSectorSize) : 0;
    ++sectors_;
    return {Action::kDummy, text};
  }
  if (toSkip_ > 0) {
    --toSkip_;
    ++sectors_;
    return {Action::kDrop, String()};
  }
  if (remainingKB_ <= 0) {
    // Thrown before anything is counted, so sectors() excludes the refused sector.
    throw Exception(String("The transfer of image files is currently") +
                    " limited by the owner of the server to " + limitMB_ + " MB!");
  }
  remainingKB_ -= static_cast<long long>(kSectorSize / 1024);
  ++sectors_;
  return {Action::kSend, String("sector ") + sectors_};
}

}  // namespace diduvuvir
