// The Rock Ridge entries of a directory's records, read from the records themselves.
//
// libiso9660 reads Rock Ridge names and modes only from a record's own system use area.
// A long name (genisoimage moves names of about 150 characters and more, and the entries
// after them, into a continuation area) then comes back cut short and without a mode.
// Nor does the library read the "CL" entry of a directory nested deeper than ISO 9660
// allows, which Rock Ridge moves into "rr_moved" in the root, leaving a stand-in record
// whose "CL" entry gives the sector of the moved directory. So the entries are read
// here, continuation areas included, for every record of one directory in the order
// the library lists them (0 is ".", 1 is "..").
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "disc.h"
#include "volume_descriptors.h"

namespace diduvuvir::verify {

struct RockRidgeRecord {
  std::optional<std::string> name;  // "NM", its parts joined
  std::optional<mode_t> mode;       // "PX"
  std::optional<long> movedTo;      // "CL": the sector of the directory stood in for
};

// The entries of every record of the directory in `directory`; empty when the directory
// cannot be read. A record whose entries cannot be made out has none.
std::vector<RockRidgeRecord> readRockRidgeRecords(const Disc& disc, const Extent& directory);

}  // namespace diduvuvir::verify
