// ImageStream: the "createImage" job. The session's image is made by mkisofs on its
// standard output and streamed to the client sector by sector, each 2048-byte sector as a
// 701 "sector <n>" line followed by its bytes in the same system call; a dummy file's
// first sector becomes one 702 line and its further sectors are dropped (ImageSectors);
// the configured transfer limit bounds what is sent. mkisofs's messages go to the client
// as "MKISOFS" lines and its percentages as "HINT" "percentDone".
//
// No writer is held: the image has no multisession part and no "-o".
#pragma once

#include "base/string_class.h"
#include "recording/mkisofs.h"

namespace diduvuvir {

class JobChannel;

class ImageStream {
 public:
  static constexpr int kTimeoutSeconds = 120;

  // Streams the image of `request` (request.writer must be empty) made by the mkisofs
  // at `mkisofsPath`, within `transferLimitMB`. Sends "HINT" "writer reserved", "CD
  // detected" and "making image" first and "OK cdrecord success" at the end (a last
  // incomplete sector is not sent). Throws "mkisofs timeout" after `timeoutSeconds`
  // without anything from mkisofs (it is ended first), the transfer limit message,
  // "Unexpected end of outStream", and what starting mkisofs throws. Returns the volume
  // ID the image got, for the session to keep.
  static String createISOImage(const String& mkisofsPath, const MkisofsRequest& request,
                               long long transferLimitMB, JobChannel& channel,
                               int timeoutSeconds = kTimeoutSeconds);
};

}  // namespace diduvuvir
