#include "rock_ridge_records.h"

#include <cdio/iso9660.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "verify_error.h"

namespace diduvuvir::verify {

namespace {

// Continuation areas chained one after the other; real ones have one or two. The bound
// also ends a chain that a damaged disc leads round in a circle.
constexpr int kMostAreas = 16;
// Longer than any name Linux takes (255 bytes); a longer one is damage, not a name.
constexpr size_t kLongestName = 1024;

constexpr unsigned kNameContinues = 0x01;
constexpr unsigned kNameCurrentOrParent = 0x06;

uint32_t littleEndian32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

struct Continuation {
  long sector = 0;
  long offset = 0;
  long length = 0;  // 0: none
};

// Reads the system use entries in [at, end) into `record`; returns the continuation
// area to go on with.
Continuation readEntries(const unsigned char* at, const unsigned char* end, RockRidgeRecord& record,
                         std::string& name, bool& nameOpen) {
  Continuation next;
  while (end - at >= 4) {
    const int length = at[2];
    if (length < 4 || length > end - at) break;
    if (at[0] == 'N' && at[1] == 'M' && length >= 5) {
      const unsigned flags = at[4];
      if ((flags & kNameCurrentOrParent) == 0 && name.size() < kLongestName) {
        name.append(reinterpret_cast<const char*>(at + 5), static_cast<size_t>(length - 5));
        nameOpen = (flags & kNameContinues) != 0;
        if (!nameOpen) record.name = name;
      }
    } else if (at[0] == 'P' && at[1] == 'X' && length >= 12) {
      record.mode = static_cast<mode_t>(littleEndian32(at + 4));
    } else if (at[0] == 'C' && at[1] == 'L' && length >= 12) {
      record.movedTo = littleEndian32(at + 4);
    } else if (at[0] == 'C' && at[1] == 'E' && length >= 28) {
      next = Continuation{static_cast<long>(littleEndian32(at + 4)),
                          static_cast<long>(littleEndian32(at + 12)),
                          static_cast<long>(littleEndian32(at + 20))};
    } else if (at[0] == 'S' && at[1] == 'T') {
      break;  // the terminator
    }
    at += length;
  }
  return next;
}

RockRidgeRecord readRecord(const Disc& disc, const unsigned char* from, const unsigned char* end) {
  RockRidgeRecord record;
  std::string name;
  bool nameOpen = false;
  std::string area;
  for (int areas = 0; areas < kMostAreas; ++areas) {
    Continuation next = readEntries(from, end, record, name, nameOpen);
    if (next.length <= 0 || next.length > kSectorSize || next.offset < 0 ||
        next.offset >= kSectorSize) {
      break;
    }
    area.assign(static_cast<size_t>(next.length), '\0');
    long long offset = static_cast<long long>(next.sector) * kSectorSize + next.offset;
    try {
      if (disc.readAt(area.data(), area.size(), offset) < area.size()) break;
    } catch (const VerifyError&) {
      break;
    }
    from = reinterpret_cast<const unsigned char*>(area.data());
    end = from + area.size();
  }
  if (nameOpen && !name.empty()) record.name = name;  // a name cut by a damaged chain
  return record;
}

}  // namespace

std::vector<RockRidgeRecord> readRockRidgeRecords(const Disc& disc, const Extent& directory) {
  std::vector<RockRidgeRecord> records;
  // A damaged record may give any size; nothing lies beyond the disc's end.
  const long long onDisc = directory.lsn < 0 ? 0 : disc.size() / kSectorSize - directory.lsn;
  const long long sectors = std::clamp<long long>(directory.sectors, 0, std::max(onDisc, 0LL));
  std::string bytes(static_cast<size_t>(sectors * kSectorSize), '\0');
  try {
    bytes.resize(disc.readAt(bytes.data(), bytes.size(),
                             static_cast<long long>(directory.lsn) * kSectorSize));
  } catch (const VerifyError&) {
    return records;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  // Records never cross a sector boundary; a zero length ends the sector's records.
  size_t at = 0;
  while (at < size) {
    const size_t length = data[at];
    if (length == 0) {
      at = (at / kSectorSize + 1) * kSectorSize;
      continue;
    }
    if (length < sizeof(iso9660_dir_t) || at + length > size) break;
    const size_t nameLength = data[at + offsetof(iso9660_dir_t, filename)];
    // The name is padded to an even length; the system use area follows.
    size_t use = offsetof(iso9660_dir_t, filename) + 1 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
    records.push_back(use > length ? RockRidgeRecord{}
                                   : readRecord(disc, data + at + use, data + at + length));
    at += length;
  }
  return records;
}

}  // namespace diduvuvir::verify
