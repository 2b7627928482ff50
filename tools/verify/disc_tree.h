// The directory tree of one session of a disc, as libiso9660 reads it.
//
// Names come from the richest of the session's three trees: the Rock Ridge names when
// the ISO 9660 tree carries them, else the Joliet tree, else the plain ISO 9660 names
// in the usual reading (lower case, no ";1" version). A name is never guessed across
// trees.
//
// Rock Ridge keeps directories deeper than ISO 9660 allows in a directory "rr_moved"
// (".rr_moved" when hidden) in the root, with a stand-in at their place. The library
// does not follow the stand-in's link, so the link is read on the side
// (rock_ridge_records.h) and the moved directory put back at its place; without a link, by
// its name, when "rr_moved" holds one directory of that name only. "rr_moved" goes when
// it is emptied so.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cancel_file.h"
#include "disc.h"
#include "volume_descriptors.h"

namespace diduvuvir::verify {

enum class Kind { kFile, kDirectory, kSymlink, kOther };

// Where a file's bytes lie: `bytes` bytes from sector `lsn` on.
struct DataExtent {
  long lsn = 0;
  unsigned long long bytes = 0;
};

struct DiscEntry {
  std::string name;
  Kind kind = Kind::kFile;
  unsigned long long size = 0;  // files: the sum of the extents
  // Files: usually one extent; a file too big for one directory record has several, in
  // order.
  std::vector<DataExtent> data;
  std::string target;               // symbolic links (Rock Ridge only)
  std::vector<DiscEntry> children;  // directories, in the disc's order
  // A directory too deep for ISO 9660 that the image maker moved to "rr_moved" in the
  // root, leaving this stand-in behind, until it is put back.
  bool relocated = false;
  std::optional<long> movedTo;  // a stand-in: where the moved directory lies, when it says
  Extent where;                 // directories: where their records lie
};

enum class Naming { kRockRidge, kJoliet, kIso9660 };

struct DiscTree {
  Naming naming = Naming::kIso9660;
  long sessionStart = 0;
  // Where the data written with the session begin: its start, or for a volume grown in
  // place, the start of its last part (see grownSessionStart).
  long writtenFrom = 0;
  // The sector of the session's El Torito boot catalog, when it is bootable.
  std::optional<long> bootCatalog;
  DiscEntry root;
};

const char* namingName(Naming naming);

// Reads the whole tree of the session that begins at `sessionStart`, polling `cancel`
// for every directory. Throws VerifyError when there is no ISO 9660 volume there or a
// directory cannot be read, Cancelled when asked to stop.
DiscTree readDiscTree(const Disc& disc, long sessionStart, CancelFile& cancel);

}  // namespace diduvuvir::verify
