#include "volume_descriptors.h"

#include <cdio/bytesex.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace diduvuvir::verify {

namespace {

// Far more than any image maker writes (primary, boot record, Joliet, enhanced, ...);
// a set without a terminator in reach is no volume descriptor set.
constexpr int kMaxDescriptors = 32;

// Every volume descriptor: its type, "CD001", version 1. The enhanced descriptor of
// ISO 9660:1999 is a supplementary one of version 2.
bool hasStandardId(const unsigned char* sector) {
  return std::memcmp(sector + 1, "CD001", 5) == 0 &&
         (sector[6] == 1 || (sector[0] == ISO_VD_SUPPLEMENTARY && sector[6] == 2));
}

// A text that libiso9660 allocated, freed with free().
std::string takeText(char* text) {
  std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  // A null result becomes an empty string, so callers cannot tell the two apart.
  return owned ? std::string(owned.get()) : std::string();
}

// The boot record of El Torito: the system it is for, and the catalog's sector.
constexpr char kElToritoSystem[] = "EL TORITO SPECIFICATION";
constexpr size_t kBootSystemAt = 7;
constexpr size_t kBootCatalogAt = 71;

std::optional<long> bootCatalogOf(const unsigned char* sector) {
  if (std::memcmp(sector + kBootSystemAt, kElToritoSystem, sizeof kElToritoSystem - 1) != 0) {
    return std::nullopt;
  }
  const unsigned char* at = sector + kBootCatalogAt;
  return static_cast<long>(static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24);
}

Extent rootOf(const iso9660_dir_t& record) {
  // Rounds up to whole sectors: 2048 bytes give 1 sector, 2049 give 2, 0 give 0.
  long bytes = static_cast<long>(from_733(record.size));
  return Extent{static_cast<long>(from_733(record.extent)),
                (bytes + kSectorSize - 1) / kSectorSize};
}

}  // namespace

bool isPrimaryDescriptor(const void* sector) {
  const auto* bytes = static_cast<const unsigned char*>(sector);
  if (bytes[0] != ISO_VD_PRIMARY || !hasStandardId(bytes)) return false;
  iso9660_pvd_t primary;
  // Copied, not cast, since the caller's buffer need not be aligned for the struct.
  std::memcpy(&primary, sector, sizeof primary);
  return iso9660_get_pvd_block_size(&primary) == kSectorSize;
}

std::optional<VolumeDescriptors> readDescriptors(const Disc& disc, long sessionStart) {
  static_assert(sizeof(iso9660_pvd_t) == kSectorSize);
  VolumeDescriptors set;
  set.firstSector = sessionStart + kDescriptorOffset;
  for (int i = 0; i < kMaxDescriptors; ++i) {
    std::string sector(kSectorSize, '\0');
    long long offset = static_cast<long long>(set.firstSector + i) * kSectorSize;
    if (disc.readAt(sector.data(), sector.size(), offset) < sector.size()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(sector.data());
    if (i == 0) {
      if (!isPrimaryDescriptor(bytes)) return std::nullopt;
      std::memcpy(&set.primary, bytes, sizeof set.primary);
      set.roots.push_back(rootOf(set.primary.root_directory_record));
    } else if (!hasStandardId(bytes)) {
      return std::nullopt;
    } else if (bytes[0] == ISO_VD_BOOT_RECORD) {
      set.bootCatalog = bootCatalogOf(bytes);
    } else if (bytes[0] == ISO_VD_SUPPLEMENTARY) {
      iso9660_svd_t supplementary;
      std::memcpy(&supplementary, bytes, sizeof supplementary);
      set.roots.push_back(rootOf(supplementary.root_directory_record));
      if (bytes[6] == 2) set.enhanced = true;
    }
    set.sectors.push_back(std::move(sector));
    if (bytes[0] == ISO_VD_END) return set;
  }
  return std::nullopt;
}

std::string preparerOf(const iso9660_pvd_t& primary) {
  return takeText(iso9660_get_preparer_id(&primary));
}

std::string volumeIdOf(const iso9660_pvd_t& primary) {
  return takeText(iso9660_get_volume_id(&primary));
}

long volumeEnd(const iso9660_pvd_t& primary) { return iso9660_get_pvd_space_size(&primary); }

}  // namespace diduvuvir::verify
