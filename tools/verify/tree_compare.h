// The comparison of a source directory with the tree of the session written from it:
// what is missing on the disc, what the disc has in addition, and entries of another
// kind or size. The files' bytes are compared afterwards (content_compare.h).
//
// The disc may hold more than the source legitimately: a later session of a
// multisession disc carries the files of the earlier ones, whose data lie before the
// session's start. Such an entry counts as extra only when data of it lies in this
// session (directories: when they hold such data; an empty one only on a disc of one
// session). The boot catalog of a bootable session, which the image maker lists as a
// file, is no extra entry either. Entries that are neither files, directories nor links (devices,
// pipes) are not compared.
//
// A name the disc's tree cut short (a Joliet name beyond its 64 characters, a Rock
// Ridge name too long for the library to read whole) matches the one source name that
// begins with it.
#pragma once

#include <string>
#include <vector>

#include "disc_tree.h"
#include "report.h"
#include "source_tree.h"

namespace diduvuvir::verify {

// A file of the source and its data on the disc. Its size on the disc; the source file
// must be as long, which the reading checks where the tree did not.
struct FilePair {
  std::string path;        // as reported, from the tree's root: "/dir/file"
  std::string sourcePath;  // where to open it
  unsigned long long size = 0;
  std::vector<DataExtent> data;
};

// The text of a size difference.
std::string sizeDifference(const std::string& path, unsigned long long source,
                           unsigned long long disc);

// Reports every difference of the trees to `report`; returns the files whose bytes are
// still to be compared, in the source's order.
std::vector<FilePair> compareTrees(const SourceEntry& source, const DiscTree& disc, Report& report);

}  // namespace diduvuvir::verify
