// DvdWrite: the dvd+rw-tools runs on the writer a connection holds: writing a DVD with
// growisofs (which makes the image with mkisofs itself, or copies an image file),
// formatting with dvd+rw-format, asking dvd+rw-mediainfo what disc is in, and blanking a
// rewritable DVD; and the job hooks that run them from a job's context.
//
// Every run sets the writer's activity, percent and start time, sends each tool line as
// "MKISOFS" (mediainfo's excepted) and what the lines mean as "HINT" lines, echoes the
// output to the connection's next tool log, and fails after a silence time-out, the tool
// stopped first. growisofs gets the configured mkisofs through the variable MKISOFS in
// its own environment only.
//
// The held writer's record is handed in (the job holds the writer), so the runs never
// look for the calling thread's writer themselves.
//
// Threads: a run belongs to the connection thread (or the worker) that holds the
// writer; the writer's record is shared with the status pages, which read its atomics.
#pragma once

#include <functional>

#include "base/string_class.h"
#include "recording/growisofs.h"
#include "recording/timing.h"
#include "recording/mkisofs.h"

namespace diduvuvir {

class Config;
class DriveControl;
class JobChannel;
class WriterState;
struct JobContext;

// The two hooks of a job context that write and blank DVDs (see job_context.h).
struct DvdHooks {
  std::function<void(DriveControl&)> writeDVD;
  std::function<void(DriveControl&, const String& mode)> blankDVD;
};

class DvdWrite {
 public:
  // growisofs runs at most this often for one write while it cannot open the drive.
  static constexpr int kOpenTries = 3;

  // All references must outlive the object. `writerIndex` names the held writer in the
  // configuration (its raw device); the tools come from the configuration's tool paths.
  // `timing` gives the tools' silence limits: growisofsSilence for growisofs before
  // fixation, dvd+rw-format, dvd+rw-mediainfo and a blank, growisofsFixationSilence once
  // growisofs closes the session.
  DvdWrite(const Config& config, int writerIndex, WriterState& writer, JobChannel& channel,
           const Timing& timing = Timing());

  // Called (on the run's thread) when growisofs says it reloaded the tray: the disc need
  // not be reloaded before it is verified. Empty: nothing.
  void setTrayReloaded(std::function<void()> onTrayReloaded) {
    onTrayReloaded_ = std::move(onTrayReloaded);
  }

  // Writes the session: first formats the disc, with "-force" when `request.format`, or
  // without when the writer knows a blank DVD+RW or DVD-RW; then growisofs, run again
  // while it fails with "unable to open", kOpenTries runs in all. Returns the volume ID
  // the image got (empty for an image file), for the session to keep. Throws what the
  // last growisofs run throws.
  String writeDVD(const GrowisofsRequest& request, const MkisofsRequest& image);

  // One growisofs run (ServerPro::growisofs): the writer writing from the DVD capacity
  // on, "HINT growisofs started", the command line of GrowisofsArgs::write and, for a
  // directory, mkisofs's (from `image`, started in its session directory; its tool log
  // is `image.toolLogName` or the next one), every line through the Growisofs rules, at
  // the end "HINT capacity ...". Returns the volume ID as writeDVD does. Throws, when
  // growisofs exits with anything but 0, its first complaint (see Growisofs) or "growisofs
  // failed"; "growisofs timeout" after a silence outside fixation (silence while fixating
  // ends the output, and the run counts as done),
  // WriteCancelled when the client cancelled (growisofs is stopped first; the image tool
  // it runs ends with its output pipe), and what starting the tool throws.
  String growisofs(const GrowisofsRequest& request, const MkisofsRequest& image);

  // dvd+rw-format ("-force" when `force`) on the writer's raw device: "HINT dvd-format
  // started", the percent of its progress lines as "percentDone" hints and the writer's
  // percent. Throws "run_DVDplusRW_format timeout" after a silence, WriteCancelled as
  // growisofs does; a failing format is only logged, as the write may still succeed.
  void run_DVDplusRW_format(bool force);

  // Learns the disc's medium type and whether it is blank from dvd+rw-mediainfo (its
  // lines are not shown to the client). In simulation (configuration `simulation` on)
  // the tool is asked too, for the blank state, but the session's medium
  // `sessionMedium`, when not empty, is taken for the disc's type. Throws
  // "run_DVDplusRW_mediainfo timeout" after a silence; a failing run (also a tool that
  // cannot be started) is only logged.
  void run_DVDplusRW_mediainfo(const String& sessionMedium);

  // Blanks the rewritable DVD in `mode` with growisofs (GrowisofsArgs::blank): "all"
  // writes zeros over the whole disc, any other mode writes an empty session from a
  // fresh empty directory of its own below the configuration's spoolDir, removed when
  // the run ends. Sends the byte counters' percent. Throws "growisofs timeout" after a
  // silence; on an exit code other than 0 the first complaint or "growisofs failed",
  // except for "all" when the drive refused a sector past the disc's end (where zeros
  // end); ScratchDir's error when the directory cannot be made.
  void blankDVD(const GrowisofsRequest& request, const String& mode);

  // The write request for the context's session on writer `writerIndex`: its first
  // track (asking for it also closes an audio track still open), the session options,
  // the configuration's laser and overburnSupport, the writer's blank and raw device.
  // Throws "no open session", "empty session", the configuration's errors. REQUIRES:
  // the context's sharedLock (when set) is held.
  static GrowisofsRequest request(const JobContext& context, int writerIndex,
                                  const WriterState& writer);

  // The hooks for `context`, which must outlive them (install them into that same
  // context), with the context's timing: writeDVD builds the request and the image request under the context's
  // shared lock and runs writeDVD, storing the image's volume ID back into the options;
  // blankDVD runs DvdWrite::blankDVD with the options' laser and speed. `onTrayReloaded`
  // is given to every write (the connection clears its reload-before-verify flag there;
  // a blank is not verified).
  static DvdHooks hooks(const JobContext& context, std::function<void()> onTrayReloaded = nullptr);

 private:
  // The writer's state at the start of a run.
  void startRun(int activity);
  String rawDevice() const;

  const Config& config_;
  const int writerIndex_;
  WriterState& writer_;
  JobChannel& channel_;
  const Timing timing_;
  std::function<void()> onTrayReloaded_;
};

}  // namespace diduvuvir
