#include "moved_directory.h"

#include <cdio/iso9660.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "verify_error.h"

namespace diduvuvir::verify {

namespace {

// Continuation areas chained one after the other; real ones have one or two.
constexpr int kMostAreas = 16;

uint32_t littleEndian32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Walks the system use entries in [at, end); returns the "CL" location, or leaves in
// `*ceSector`, `*ceOffset` and `*ceLength` the continuation area to go on with (a
// length of 0: none).
std::optional<long> findLink(const unsigned char* at, const unsigned char* end, long* ceSector,
                             long* ceOffset, long* ceLength) {
  *ceLength = 0;
  while (end - at >= 4) {
    int length = at[2];
    if (length < 4 || length > end - at) break;
    if (at[0] == 'C' && at[1] == 'L' && length >= 12) return littleEndian32(at + 4);
    if (at[0] == 'C' && at[1] == 'E' && length >= 28) {
      *ceSector = littleEndian32(at + 4);
      *ceOffset = littleEndian32(at + 12);
      *ceLength = littleEndian32(at + 20);
    }
    if (at[0] == 'S' && at[1] == 'T') break;  // the terminator
    at += length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> movedDirectoryOf(const Disc& disc, const Extent& directory, int record) {
  std::string bytes(static_cast<size_t>(directory.sectors * kSectorSize), '\0');
  try {
    bytes.resize(disc.readAt(bytes.data(), bytes.size(),
                             static_cast<long long>(directory.lsn) * kSectorSize));
  } catch (const VerifyError&) {
    return std::nullopt;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  // Records never cross a sector boundary; a zero length ends the sector's records.
  size_t at = 0;
  int index = 0;
  while (at < size) {
    const size_t length = data[at];
    if (length == 0) {
      at = (at / kSectorSize + 1) * kSectorSize;
      continue;
    }
    if (length < sizeof(iso9660_dir_t) || at + length > size) return std::nullopt;
    if (index++ != record) {
      at += length;
      continue;
    }
    const size_t nameLength = data[at + offsetof(iso9660_dir_t, filename)];
    // The name is padded to an even length; the system use area follows.
    size_t use = offsetof(iso9660_dir_t, filename) + 1 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
    if (use > length) return std::nullopt;
    const unsigned char* from = data + at + use;
    const unsigned char* end = data + at + length;
    std::string area;
    for (int areas = 0; areas < kMostAreas; ++areas) {
      long ceSector = 0, ceOffset = 0, ceLength = 0;
      if (std::optional<long> link = findLink(from, end, &ceSector, &ceOffset, &ceLength)) {
        return link;
      }
      if (ceLength <= 0 || ceLength > kSectorSize) return std::nullopt;
      area.assign(static_cast<size_t>(ceLength), '\0');
      long long offset = static_cast<long long>(ceSector) * kSectorSize + ceOffset;
      try {
        if (disc.readAt(area.data(), area.size(), offset) < area.size()) return std::nullopt;
      } catch (const VerifyError&) {
        return std::nullopt;
      }
      from = reinterpret_cast<const unsigned char*>(area.data());
      end = from + area.size();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace diduvuvir::verify
