// What libiso9660 opens to read the session that begins at a given sector.
//
// libiso9660 takes the volume descriptors from sector 16 of the file it opens, while the
// directories and files of a later session keep their addresses on the disc. A session
// at sector 0 is therefore read from the disc itself. For a later one the library gets a
// sparse stand-in of the disc's size instead: the session's descriptor set at sector 16,
// and the session's directories at their own addresses, copied in by the tree reader
// level by level before it opens the stand-in again for the next level (see
// disc_tree.h). Files are never read through the view; their bytes come from the disc.
//
// The stand-in is an unlinked temporary file reached through /proc/self/fd, so nothing
// is left behind however the verifier ends, and only its directory sectors take space.
#pragma once

#include <string>

#include "disc.h"
#include "volume_descriptors.h"

namespace diduvuvir::verify {

class SessionView {
 public:
  // Throws VerifyError when no ISO 9660 volume begins at `sessionStart`, or when the
  // stand-in cannot be made.
  SessionView(const Disc& disc, long sessionStart);
  ~SessionView();
  SessionView(const SessionView&) = delete;
  SessionView& operator=(const SessionView&) = delete;

  // The path to hand to libiso9660.
  const std::string& path() const { return path_; }
  const VolumeDescriptors& descriptors() const { return descriptors_; }
  long sessionStart() const { return sessionStart_; }

  // Makes the directory in `extent` readable through the view. An open image handle may
  // have buffered the old contents, so it must be opened again once `generation()` has
  // changed.
  void addDirectory(const Extent& extent);
  int generation() const { return generation_; }

 private:
  void copySectors(long first, long count);

  const Disc& disc_;
  long sessionStart_;
  VolumeDescriptors descriptors_;
  int standIn_ = -1;  // -1: the view is the disc itself
  std::string path_;
  int generation_ = 0;
};

}  // namespace diduvuvir::verify
