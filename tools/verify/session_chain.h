// Where the sessions of a disc image begin, read from the image alone (an image file
// carries no table of contents).
//
// Every session opens with its volume descriptors 16 sectors in, and its primary
// descriptor tells the volume's size: genisoimage gives the size of the session itself,
// other image makers the sectors from the start of the disc to the session's end. The
// next session begins after the session's end, past whatever gap the writer left (a
// lead-out and lead-in on a CD, padding to a 16-sector boundary on a DVD, nothing on an
// image pasted together). So the chain is followed from sector 0: from each session's
// end the sectors are searched for the next primary descriptor whose root directory
// lies behind it, as a later session's does (its directories are written with it and
// counted from the start of the disc). Where the size leaves open which end is meant,
// the search starts at the earlier one. It runs through the gaps between sessions, not
// through their files, so an ISO image stored as a file is not taken for a session.
#pragma once

#include <vector>

#include "disc.h"
#include "volume_descriptors.h"

namespace diduvuvir::verify {

// The start sectors of the disc's sessions in order; empty when sector 16 holds no
// primary volume descriptor.
std::vector<long> findSessions(const Disc& disc);

// Where the data of the last session of a grown volume begin. A disc overwritten in
// place (DVD+RW, a formatted DVD-RW) holds one volume from sector 0 that each further
// session grows: the session is written behind the data already there, and its volume
// descriptors are then copied to sector 16, so that the disc's tree is the new one (the
// copy's volume size may count from the disc's start). The copied sectors still lie at
// their own place, 16 sectors into the session, just before its path tables and root
// directory. Returns that session's start, or 0 when the
// volume at sector 0 (whose descriptor set is `set`) was written in one go.
long grownSessionStart(const Disc& disc, const VolumeDescriptors& set);

}  // namespace diduvuvir::verify
