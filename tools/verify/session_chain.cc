#include "session_chain.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "verify_error.h"
#include "volume_descriptors.h"

namespace diduvuvir::verify {

namespace {

constexpr long kSectorsPerRead = 512;  // 1 MiB

long rootSector(const iso9660_pvd_t& primary) { return iso9660_get_root_lsn(&primary); }

// Whether the primary descriptor at `sector` can open a session there: its root
// directory lies in the volume it describes, counted from the start of the disc.
bool opensSession(const iso9660_pvd_t& primary, long sector) {
  long start = sector - kDescriptorOffset;
  long root = rootSector(primary);
  long size = volumeEnd(primary);
  return root > sector && (root < start + size || root < size);
}

// The first sector from `from` on that holds a primary descriptor opening a session, or
// nullopt when the disc ends (or cannot be read) first.
std::optional<long> nextPrimary(const Disc& disc, long from) {
  std::vector<char> block(static_cast<size_t>(kSectorsPerRead * kSectorSize));
  for (long sector = from;; sector += kSectorsPerRead) {
    size_t got = 0;
    try {
      got = disc.readAt(block.data(), block.size(), static_cast<long long>(sector) * kSectorSize);
    } catch (const VerifyError&) {
      return std::nullopt;  // a drive cannot read past its last session
    }
    for (size_t i = 0; (i + 1) * kSectorSize <= got; ++i) {
      const char* at = block.data() + i * kSectorSize;
      if (!isPrimaryDescriptor(at)) continue;
      iso9660_pvd_t primary;
      std::memcpy(&primary, at, sizeof primary);
      const long here = sector + static_cast<long>(i);
      if (opensSession(primary, here)) return here;
    }
    if (got < block.size()) return std::nullopt;
  }
}

// How far below the root directory the copied descriptors are looked for: past the path
// tables of many thousand directories, in both namings.
constexpr long kMostSectorsBeforeRoot = 4096;

// The volume space size of a primary descriptor: the copy at sector 16 may count it from
// the start of the disc where the session's own one counts from the session's start.
constexpr size_t kSpaceSizeAt = 80;
constexpr size_t kSpaceSizeEnd = 88;

// Whether the sector at `copy` is the primary descriptor `primary`, but for the size.
bool sameDescriptor(const char* copy, const char* primary) {
  return std::memcmp(copy, primary, kSpaceSizeAt) == 0 &&
         std::memcmp(copy + kSpaceSizeEnd, primary + kSpaceSizeEnd, kSectorSize - kSpaceSizeEnd) ==
             0;
}

}  // namespace

long grownSessionStart(const Disc& disc, const VolumeDescriptors& set) {
  if (set.sectors.empty()) return 0;
  const std::string& primary = set.sectors.front();
  const long root = rootSector(set.primary);
  // The copy lies behind the set at sector 16 and before the root.
  const long lowest = std::max(set.firstSector + static_cast<long>(set.sectors.size()),
                               root - kMostSectorsBeforeRoot);
  std::vector<char> block(static_cast<size_t>(kSectorsPerRead * kSectorSize));
  for (long end = root; end > lowest;) {
    const long first = std::max(lowest, end - kSectorsPerRead);
    size_t got = 0;
    try {
      got = disc.readAt(block.data(), static_cast<size_t>((end - first) * kSectorSize),
                        static_cast<long long>(first) * kSectorSize);
    } catch (const VerifyError&) {
      return 0;
    }
    // From the root down: the nearest copy is the session's own.
    for (long sector = end - 1; sector >= first; --sector) {
      const auto at = static_cast<size_t>(sector - first) * kSectorSize;
      if (at + kSectorSize > got) continue;
      if (sameDescriptor(block.data() + at, primary.data())) {
        return sector - kDescriptorOffset;
      }
    }
    end = first;
  }
  return 0;
}

std::vector<long> findSessions(const Disc& disc) {
  std::vector<long> starts;
  long start = 0;
  for (;;) {
    std::optional<VolumeDescriptors> set = readDescriptors(disc, start);
    if (!set) break;
    starts.push_back(start);
    long size = volumeEnd(set->primary);
    if (size <= 0) break;
    // The session's end as a size from its start, or counted from the disc's start when
    // the size is larger than all that lies before the session.
    long end = size > start ? size : start + size;
    std::optional<long> next = nextPrimary(disc, std::max(end, set->firstSector + 1));
    if (!next) break;
    start = *next - kDescriptorOffset;
  }
  return starts;
}

}  // namespace diduvuvir::verify
