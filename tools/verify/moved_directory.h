// Where a directory that Rock Ridge moved out of the way lies now.
//
// A directory nested deeper than ISO 9660 allows is moved into "rr_moved" in the root,
// and its place keeps a stand-in record whose "CL" entry gives the sector of the moved
// directory. libiso9660 reads the Rock Ridge names, modes and link texts but not that
// entry, so it is read here from the directory records themselves: the stand-in's
// record in its directory, and its system use area (continuation areas included).
#pragma once

#include <optional>

#include "disc.h"
#include "volume_descriptors.h"

namespace diduvuvir::verify {

// The sector of the directory that record number `record` (0 is ".", 1 is "..") of the
// directory in `directory` stands in for, or nullopt when that record has no "CL" entry
// or the directory cannot be read.
std::optional<long> movedDirectoryOf(const Disc& disc, const Extent& directory, int record);

}  // namespace diduvuvir::verify
