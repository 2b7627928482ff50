// The volume descriptors that open every ISO 9660 session: a set of 2048-byte sectors
// from sector 16 of the session on, ending with a terminator. The primary descriptor
// (the first of the set) names the volume and its preparer and holds the root of the
// ISO 9660 directory tree; a supplementary one holds the Joliet tree.
//
// The fields are read through libiso9660's descriptor types and accessors.
#pragma once

#include <cdio/iso9660.h>

#include <optional>
#include <string>
#include <vector>

#include "disc.h"

namespace diduvuvir::verify {

// Sectors from a session's start to its first volume descriptor.
constexpr long kDescriptorOffset = 16;

// A run of sectors on the disc.
struct Extent {
  long lsn = 0;
  long sectors = 0;
};

struct VolumeDescriptors {
  long firstSector = 0;  // where the set lies: the session start + 16
  // The sectors of the set, terminator included, as they are on the disc.
  std::vector<std::string> sectors;
  iso9660_pvd_t primary{};
  // The root directories of the primary and of every supplementary descriptor.
  std::vector<Extent> roots;
  // An ISO 9660:1999 volume (it has an enhanced descriptor): its names keep their case.
  bool enhanced = false;
  // A bootable volume: the sector of its El Torito boot catalog, which the image maker
  // lists as a file of its own.
  std::optional<long> bootCatalog;
};

// Whether `sector` (2048 bytes) is a primary volume descriptor that a session can begin
// with: the standard identifier, version 1, 2048-byte blocks.
bool isPrimaryDescriptor(const void* sector);

// The descriptor set of the session that begins at sector `sessionStart`, or nullopt
// when no primary volume descriptor lies at `sessionStart` + 16. Throws VerifyError
// when the disc cannot be read there.
std::optional<VolumeDescriptors> readDescriptors(const Disc& disc, long sessionStart);

// The preparer identifier of a primary descriptor, trailing blanks removed.
std::string preparerOf(const iso9660_pvd_t& primary);
// The volume identifier of a primary descriptor, trailing blanks removed.
std::string volumeIdOf(const iso9660_pvd_t& primary);
// The sector after the volume's last one. A later session's descriptor counts from the
// disc's first sector, so this is where the session ends on the disc.
long volumeEnd(const iso9660_pvd_t& primary);

}  // namespace diduvuvir::verify
