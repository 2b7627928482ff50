// The verifier's two operations. Each returns the process's exit status and reports
// through `report`; both throw VerifyError when they cannot do their work at all and
// Cancelled when asked to stop.
#pragma once

#include <string>

#include "cancel_file.h"
#include "report.h"

namespace diduvuvir::verify {

// Exit statuses.
constexpr int kMatch = 0;      // the disc holds what the source holds
constexpr int kDiffer = 1;     // differences were reported
constexpr int kTrouble = 2;    // the comparison could not be made (bad arguments, unreadable)
constexpr int kCancelled = 3;  // stopped on request

// Compares `source` with the disc `device`:
//   - a directory: the tree and the files of the disc's last session (a data session
//     made from that directory);
//   - a drive (a device node, a virtual drive): a disc copy; the copy holds the same
//     bytes as the master up to the end of the master's last session, or, when it ends
//     before that, up to the end of the master's first ISO 9660 volume (a copy of the
//     volume alone);
//   - any other file: an image; the disc's last session holds its bytes.
// `maxSpeed` above 0 slows a drive down to that CD speed. `defaults`, when not empty, is
// the directory the image maker merged into the root of a data session besides `source`
// (see mergeSourceTrees); it must be a readable directory, and is ignored for an image or
// a copy, which are compared byte for byte.
int verifySource(const std::string& source, const std::string& device, int maxSpeed,
                 const std::string& defaults, Report& report, CancelFile& cancel);

// Prints "preparer ID = " and the preparer identifier of the volume whose session begins
// at `sector` of `device` (a negative sector: the disc's last session), and its volume
// identifier.
int printISOHeader(long sector, const std::string& device, Report& report);

}  // namespace diduvuvir::verify
