// Byte comparisons: the files of a source directory with their data on the disc, and an
// image or a whole disc with the disc written from it. Every difference becomes one
// "error:" line, progress lines follow the megabytes compared.
#pragma once

#include <string>
#include <vector>

#include "cancel_file.h"
#include "disc.h"
#include "report.h"
#include "tree_compare.h"

namespace diduvuvir::verify {

// Compares every file of `files` with its data on `disc`: one line per file that
// differs (at the first offset where it does, or in its size) or that cannot be read.
// The files are taken in the order of their data on the disc, and the disc is read
// front to back in large blocks, so that a drive streams instead of seeking and small
// files cost no read of their own; the source files are read ahead meanwhile
// (source_reader.h).
void compareFiles(std::vector<FilePair> files, const Disc& disc, Report& report,
                  CancelFile& cancel);

// Compares the first `length` bytes of `source` with `disc` from byte `discOffset` on.
// Differences are reported per run of differing sectors as offsets into `source`; after
// many runs the comparison gives up, as a disc that different needs no complete list.
void compareBytes(const Disc& source, long long length, const Disc& disc, long long discOffset,
                  Report& report, CancelFile& cancel);

}  // namespace diduvuvir::verify
