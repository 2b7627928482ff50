// ProjectFile: a project being recorded, replacing the stored project only when the
// recording ends.
//
// A project is rewritten line by line while the client sends its project commands,
// which can take as long as the client likes. Writing into the project itself would
// leave it cut short whenever the daemon is killed or the disk fills up meanwhile.
// Instead the lines go to a temporary file beside it (".<name>.tmpXXXXXX", the form
// isAtomicTemporaryName knows), which is synced and renamed over the project when the
// recording ends: until then the old project stays whole, and afterwards the new one is.
#pragma once

#include <cstdio>

#include "base/string_class.h"
#include "base/unique_handle.h"

namespace diduvuvir {

class ProjectFile {
 public:
  // Starts recording the project `path`; its directory must exist. The project itself is
  // not touched yet. Throws "Cannot open " + path when no file can be made beside it.
  explicit ProjectFile(const String& path);
  // Ends the recording: the recorded lines replace the project. When they cannot be
  // made to last, the project stays as it was and the failure is logged. Never throws.
  ~ProjectFile();
  ProjectFile(const ProjectFile&) = delete;
  ProjectFile& operator=(const ProjectFile&) = delete;

  // Records `line` followed by a line feed.
  void append(const char* line);

  const String& path() const { return path_; }

 private:
  String path_;
  String temporary_;
  UniqueFile file_;
};

}  // namespace diduvuvir
