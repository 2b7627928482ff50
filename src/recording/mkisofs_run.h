// run_mkisofs: the image step of a CD write. It runs the image tool for the session,
// either into the writer's image file or, when images are made on the fly, only to learn
// the image's size (the write then pipes a second run straight into the writing tool),
// and turns the tool's lines into the held writer's figures and the client's HINT lines.
#pragma once

#include <chrono>
#include <functional>

#include "base/string_class.h"
#include "recording/mkisofs.h"
#include "recording/timing.h"

namespace diduvuvir {

class WriterState;

// Sends one line with a tag ("MKISOFS", "HINT") to the client; the connection decides
// whether the client asked to see it.
using TaggedLineSink = std::function<void(const char* tag, const String& text)>;

class MkisofsRun {
 public:
  // Longest silence of the tool before it is taken for hung, unless given.
  static constexpr std::chrono::seconds kTimeout = Timing{}.imageToolSilence;

  // Runs `mkisofsPath` for `request` (which must name the writer: images for a write are
  // made only for a held writer) and reads its lines until the end: each goes to `send`
  // as "MKISOFS"; the announced size, the final size, kilobyte counts and percentages
  // update `writer` (totalExtents, imageKB, percent) and go to `send` as "HINT". With
  // `request.imageOnTheFly` the tool is only asked for the size ("-print-size").
  // Sets the writer's activity to creating-image and its percent to 0 first.
  // Throws Exception "mkisofs timeout" after `silence` without output (the tool
  // is ended first), "can't make CD-image" when the tool fails, and what starting it
  // throws. Returns the volume ID the image got, for the session to keep.
  // REQUIRES: request.writer is set.
  static String run_mkisofs(const String& mkisofsPath, const MkisofsRequest& request,
                            WriterState& writer, const TaggedLineSink& send,
                            std::chrono::seconds silence = kTimeout);
};

}  // namespace diduvuvir
