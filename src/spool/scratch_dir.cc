/*
 * Ties a uniquely named directory's life to an object: the constructor makes it, the destructor
 * deletes its tree.
 */
#include "spool/scratch_dir.h"

#include <stdlib.h>

#include <string>

#include "base/exception.h"
#include "spool/path.h"
#include "spool/spool_files.h"

namespace diduvuvir {

ScratchDir::ScratchDir(const String& parent, std::string_view prefix) {
  std::string pattern = Path(parent).join(String(std::string(prefix) + "XXXXXX")).text().str();
  // mkdtemp writes the chosen name over the X's in pattern.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw Exception("cannot create a working directory in " + parent);
  }
  path_ = String(pattern);
}

ScratchDir::~ScratchDir() { removeTree(path_); }

}  // namespace diduvuvir
