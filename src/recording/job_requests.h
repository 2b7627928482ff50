// The requests the write jobs hand to the tool drivers, filled from what a job knows:
// the connection's options and session, the configuration, and the writer it holds.
//
// Every job that makes an image (a CD write, the on-the-fly pipe, "createImage", later
// the DVD path) and every cdrecord write takes its request from here, so the command
// lines of all of them follow one set of rules.
#pragma once

#include <vector>

#include "recording/cdrecord_args.h"
#include "recording/mkisofs.h"
#include "recording/session_layout.h"

namespace diduvuvir {

struct JobContext;
class WriterState;

// The image request for the connection's session: its first track, the directory of
// the uploaded files, is the image's root and the tool's working directory. With `writer` (and its
// index in the configuration) the held writer's medium, session starts, device argument and image
// file join it; without one (createImage) the image has no multisession part and no
// "-o". The preparer goes through the context's makePreparer. REQUIRES: a session is
// open. Throws the configuration's errors for a missing item.
MkisofsRequest imageRequest(const JobContext& context, int writerIndex, const WriterState* writer);

// The cdrecord request for writing the connection's session on writer `writerIndex`:
// options, configuration and the writer's burn-free flag and image size; the session's
// tracks in order. Asking the session for its tracks closes an audio track still open.
// REQUIRES: a session is open. Throws as imageRequest.
CdrecordRequest writeRequest(const JobContext& context, int writerIndex, const WriterState& writer);

// The tracks of the connection's session in order, each marked as a directory or not.
// Asking the session for its tracks closes an audio track still open. REQUIRES: a
// session is open.
std::vector<SessionTrack> sessionTracks(const JobContext& context);

// The cdrecord request of a blank or a copy: the common words only (no tracks).
CdrecordRequest driveRequest(const JobContext& context, int writerIndex, const WriterState& writer);

}  // namespace diduvuvir
