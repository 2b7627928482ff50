// The source directory of a data session, read as the image maker reads it with
// -follow-links: a symbolic link stands for what it points to. The link's own text is
// kept too, for a disc made without following links, whose Rock Ridge tree records the
// link itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cancel_file.h"
#include "disc_tree.h"

namespace diduvuvir::verify {

struct SourceEntry {
  std::string name;
  // What the entry is once links are followed; kOther also for a link that leads
  // nowhere, a loop, or an entry that cannot be examined.
  Kind kind = Kind::kOther;
  bool isLink = false;
  bool dangling = false;  // a link whose target does not exist
  std::string target;     // the link's text
  // Files: the size, when the entry was examined. A plain file the directory listing
  // already tells as such is not: its bytes are read anyway, and they tell its size.
  std::optional<unsigned long long> size;
  std::string path;     // where to open it
  std::string problem;  // why it could not be examined or listed, or empty
  std::vector<SourceEntry> children;
};

// Reads the tree under `root`, polling `cancel` for every directory. Throws VerifyError
// when `root` itself is no readable directory. Directories reached again through a link
// while they are being read (a loop) are not entered a second time.
SourceEntry readSourceTree(const std::string& root, CancelFile& cancel);

// Adds the entries of `extra` to the directory `tree`, as the image maker merges several
// source directories into one root: a directory of a name both hold is merged in turn,
// any other entry of `extra` whose name `tree` holds already is left out (the image
// maker refuses two files of one name, so no disc holds both). The added entries keep
// their own paths, so their bytes are read from `extra`'s directory.
void mergeSourceTrees(SourceEntry& tree, SourceEntry extra);

}  // namespace diduvuvir::verify
