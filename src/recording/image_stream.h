// ImageStream: the "createImage" job. The session's image is made by mkisofs on its
// standard output and streamed to the client sector by sector, each 2048-byte sector as a
// 701 "sector <n>" line immediately followed by its bytes; a dummy file's first sector
// becomes one 702 line and its further sectors are dropped (ImageSectors); the
// configured transfer limit bounds what is sent. mkisofs's messages go to the client as
// "MKISOFS" lines and its percentages as "HINT" "percentDone".
//
// The image comes on a local socket pair (buffers of kOutputBuffer where the system
// allows) and is read in large pieces (kReadSize) on a reader thread of the job's own,
// while the job's thread sends: the sectors of one piece go to the channel as one run
// (JobChannel::sendCodesWithData), so that a connection can send them with one system
// call: one call per sector would make the stream several times slower than the tool.
// Everything is sent from the job's thread. The descriptors are watched with poll, which
// has no limit on descriptor numbers.
//
// No writer is held: the image has no multisession part and no "-o".
#pragma once

#include <chrono>

#include <cstddef>

#include "base/string_class.h"
#include "recording/mkisofs.h"
#include "recording/timing.h"

namespace diduvuvir {

class JobChannel;

class ImageStream {
 public:
  // Longest silence of the tool, unless given.
  static constexpr std::chrono::seconds kTimeout = Timing{}.imageToolSilence;
  // The buffer asked for the image's socket pair: the tool writes on while a send waits.
  static constexpr std::size_t kOutputBuffer = 1024 * 1024;
  // The most one read takes from it (and so the most sectors one send carries).
  static constexpr std::size_t kReadSize = 96 * 1024;

  // Streams the image of `request` (request.writer must be empty) made by the mkisofs
  // at `mkisofsPath`, within `transferLimitMB`. Sends "HINT" "writer reserved", "CD
  // detected" and "making image" first and "OK cdrecord success" at the end (a last
  // incomplete sector is not sent). When the image has ended, the messages mkisofs
  // still has to say are read to their end and its exit status is collected: a
  // non-zero status throws "can't make CD-image" instead of the OK reply, because an
  // image the tool gave up on looks complete from its output and the client would keep
  // a broken image. The line after a dummy's 702 line is the next 701 line: a message
  // the tool says in between is sent after that line, or when the image has ended.
  // Throws "mkisofs timeout" after `silence` (0: never) without anything from
  // mkisofs, also in the middle of a message line (it is ended first), the transfer
  // limit message, "Unexpected end of outStream" (what the channel throws), "Internal
  // error: createImage holds no writer", and what starting mkisofs throws. On every
  // exception a mkisofs still running is ended and collected before it leaves. Returns
  // the volume ID the image got, for the session to keep.
  static String createISOImage(const String& mkisofsPath, const MkisofsRequest& request,
                               long long transferLimitMB, JobChannel& channel,
                               std::chrono::seconds silence = kTimeout);
};

}  // namespace diduvuvir
