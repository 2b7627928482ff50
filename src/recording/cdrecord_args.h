// The cdrecord command lines of the write, blank and copy runs: everything after the
// "dev=" word (which the Cdrecord constructor adds), in the one order the runs pass them.
//
// The builders are pure functions of a CdrecordRequest, which the jobs fill from the
// session options, the configuration and the held writer's state, so each line can be
// checked without starting anything.
//
// Words from clients (track file names) and from the owner's configuration (the image
// file, the reader's raw device) are separate argument words, never parsed by a shell.
// cdrecord takes a word that begins with '-' as an option, and a word of the form
// "name=value" as the option "name=" when the name is one of its own (a track file
// called "speed=1.wav" would set the speed); a path that does not begin with '/' is
// therefore passed as "./path", which names the same file and can be neither.
#pragma once

#include <vector>

#include "base/string_class.h"

namespace diduvuvir {

// The inputs of one cdrecord command line.
struct CdrecordRequest {
  int writer = -1;              // index of the held writer; for the Cdrecord constructor
  String cdrecordArgs;          // configuration: extra words, split at blanks and tabs
  bool overburn = false;        // session option "setOverburn"
  String overburnSupportArgs;   // configuration: the words that allow overburning
  bool useBurnFree = false;     // configuration
  bool writerBurnFree = false;  // the writer's medium says it supports burn-free
  bool dummy = false;           // "setLaserOff" on, or configuration "laser" off
  int gracetime = -1;           // configuration, -1 while it keeps its default
  bool closeCD = false;         // session option "setCloseCD"; off writes "-multi"
  int sessionSpeed = 0;         // "setSpeed"; 0 or less uses defaultSpeed
  int defaultSpeed = 0;         // configuration

  // The tracks, as the session lists them. The first decides the kind of write: a
  // directory of files (an image made by mkisofs), audio (its path contains ".wav"), or
  // other image files.
  bool firstTrackIsDirectory = false;
  std::vector<String> trackFiles;  // audio and image files in session order
  bool imageOnTheFly = true;       // configuration: pipe mkisofs into cdrecord
  int totalExtents = 0;            // sectors of the image measured with "-print-size"
  String imageFile;                // the writer's image file when not on the fly
  bool dao = false;                // session option "setDAO"
  bool trackInfo = false;          // the client sent track information files
  // A mixed-mode CD in one run: the image file (imageFile, totalExtents sectors) as the
  // data track 1, then trackFiles as audio tracks. firstTrackIsDirectory is ignored.
  bool mixedMode = false;
  // Sectors that must stay free behind this session for the session that is to follow
  // it (an enhanced CD's data session): not a command-line word, but the write stops
  // before writing when a multisession write would not leave them.
  int reservedBlocks = 0;

  String readerRawDevice;  // the reader's raw device, for a copy
};

// A finished command line, without "dev=".
struct CdrecordCommand {
  std::vector<String> arguments;
  // True when the overburn words went in: the output parser must then not stop at the
  // "may not fit" warning (Cdrecord's allowOverburn).
  bool allowOverburn = false;
};

class CdrecordArgs {
 public:
  // Images below this many sectors are padded up to it: shorter data tracks are refused
  // by drives.
  static constexpr int kMinimumTrackSectors = 512;

  // The write of the session's tracks (writeTracks): a data track made from a
  // directory, audio tracks, image files, or with `mixedMode` the image file and the
  // audio tracks after it. Throws nothing.
  static CdrecordCommand write(const CdrecordRequest& request);
  // Blanking in `mode`, one of "all", "fast", "session", "help" (CdrecordBlank::blankCD).
  // Throws Exception "invalid blank mode" for any other text, so no client word reaches
  // the line unchecked.
  static CdrecordCommand blank(const CdrecordRequest& request, const String& mode);
  // The copy of the reader's disc (run_cdrecordCopy): the write's common words without
  // overburning, then "-isosize" and the reader's raw device. Throws nothing.
  static CdrecordCommand copy(const CdrecordRequest& request);

  // `path` as a word cdrecord can only take for a file name (see above).
  static String fileWord(const String& path);
};

}  // namespace diduvuvir
