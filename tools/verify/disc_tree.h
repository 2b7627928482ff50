// The directory tree of one session of a disc, as libiso9660 reads it.
//
// Names come from the richest of the session's three trees: the Rock Ridge names when
// the ISO 9660 tree carries them, else the Joliet tree, else the plain ISO 9660 names
// in the usual reading (lower case, no ";1" version). A name is never guessed across
// trees.
#pragma once

#include <string>
#include <vector>

#include "cancel_file.h"
#include "disc.h"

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
};

enum class Naming { kRockRidge, kJoliet, kIso9660 };

struct DiscTree {
  Naming naming = Naming::kIso9660;
  long sessionStart = 0;
  DiscEntry root;
};

const char* namingName(Naming naming);

// Reads the whole tree of the session that begins at `sessionStart`, polling `cancel`
// for every directory. Throws VerifyError when there is no ISO 9660 volume there or a
// directory cannot be read, Cancelled when asked to stop.
DiscTree readDiscTree(const Disc& disc, long sessionStart, CancelFile& cancel);

}  // namespace diduvuvir::verify
