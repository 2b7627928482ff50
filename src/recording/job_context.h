// JobContext: everything a write job (burn, copy, blank) gets from the connection that
// runs it, and JobHooks: the connection's optional extensions of a job with the defaults
// that apply when the connection installs none.
//
// A job never reaches into the connection otherwise: the shared objects, the
// connection's options, session and identity, and the channel to the client all travel
// here, so the jobs build and test without the protocol layer.
//
// Threads: the context is shared by the connection's own job and the workers of a
// parallel burn. The hooks may therefore be called from worker threads; the options and
// the session are touched only under the burn's own lock (see BurnJob).
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "base/string_class.h"
#include "recording/drive_control.h"
#include "recording/mkisofs_run.h"
#include "recording/session_options.h"
#include "recording/timing.h"
#include "writers/writer_state.h"

namespace diduvuvir {

class Config;
class DriveControl;
class JobChannel;
class Session;
class WriterQueues;
class WriterState;
class WriterStates;
struct RecordingCounters;

struct JobContext {
  const Config& config;
  WriterStates& writers;
  WriterQueues& queues;
  JobChannel& channel;
  // The connection's options; a job changes volumeID and closeCD as the write settles
  // them.
  SessionOptions& options;
  // The connection's open session; null when none is open (only "blank" and "burnCopy"
  // run without one).
  Session* session = nullptr;
  int connectionNumber = 0;
  // For the publisher text of an image.
  String user;
  // The connection as the writers it reserves name it: its token, and "name@host" (the
  // user name its client gave and its peer) for the status pages and writer reports.
  HolderToken holder = HolderToken();
  String reservedBy = String();
  std::time_t connectionOpened = 0;
  // The preparer text of an image with what the connection class adds (the client's
  // key); empty: the text unchanged.
  std::function<String(const String&)> makePreparer = nullptr;
  // Called right after a job has claimed a writer (or a reader), on the job's thread and
  // before the job uses it. Empty: nothing.
  std::function<void(WriterState&)> onReserved = nullptr;
  // Called when a "burnSession" starts, with its start time: the connection keeps it for
  // the preparation time of its sessions-log entries. Empty: nothing.
  std::function<void(std::time_t)> onBurnStart = nullptr;
  // Makes the drive queries for a held writer; the connection class supplies its medium
  // identity checks this way. Empty: a plain DriveControl.
  std::function<std::unique_ptr<DriveControl>(int writerIndex, WriterState&)> makeDrive = nullptr;
  // Verifies the disc just written in the drive's writer against its source, for the job
  // of the context it is given (Verification::hook); empty: no verifier is installed,
  // and "setVerify" is logged and skipped. The connection installs it with its
  // reload-before-verify flag, which the DVD write's onTrayReloaded clears.
  std::function<void(const JobContext&, DriveControl&)> verify = nullptr;
  // The reader a disc copy holds, whose master disc is the copy's source; -1 otherwise.
  // The copy job sets it once the reader is reserved.
  int readerIndex = -1;
  // Writes a DVD; empty: DVDs cannot be written ("No DVD writer available!").
  std::function<void(DriveControl&)> writeDVD = nullptr;
  // Blanks a rewritable DVD in `mode`, called instead of the CD blanking when the
  // session's medium is "DVD-RW" or "DVD+RW"; empty: "No DVD writer available!".
  std::function<void(DriveControl&, const String& mode)> blankDVD = nullptr;
  // The lock over `options` and `session` while several threads share them. The
  // connection brings its own, which it also takes while it changes the options during a
  // wait; without one a burn sets its own for as long as it runs; null when one job has
  // them to itself. Hooks that read the session or the options take it around those
  // reads only, and nobody waits for the client or a tool while holding it.
  std::mutex* sharedLock = nullptr;
  // The time limits of the job's drive queries and tool runs; JobHooks::drive gives them
  // to the drives it makes.
  Timing timing = Timing();
  // The process's counts of written and failed copies and verifier differences, which
  // the job adds its own to; null: the job's are not counted.
  RecordingCounters* counters = nullptr;
};

// The hooks of a context, each with its default.
class JobHooks {
 public:
  // The drive queries for writer `writerIndex` whose record is `writer`: the context's
  // makeDrive, or a plain DriveControl, with the context's timing. Throws what
  // makeDrive throws.
  static std::unique_ptr<DriveControl> drive(const JobContext& context, int writerIndex,
                                             WriterState& writer);
  // The context's verify; without one logs (level 2) that no verifier is installed.
  static void verify(const JobContext& context, DriveControl& drive);
  // The context's writeDVD; without one throws Exception "No DVD writer available!".
  static void writeDVD(const JobContext& context, DriveControl& drive);
  // Blanks the disc in the drive's writer in `mode` ("all", "fast", "session"):
  // a rewritable DVD session through the context's blankDVD (none: "No DVD writer
  // available!"), anything else with cdrecord. Throws the blanking's failures.
  static void blank(const JobContext& context, DriveControl& drive, const String& mode);
  // A copy of the context's options, taken under its shared lock when it has one: the
  // connection changes them while a job waits (the commands it serves during the wait),
  // possibly on another thread than the job's.
  static SessionOptions options(const JobContext& context);
  // Sends the tool lines and hints of a run through the context's channel.
  static TaggedLineSink sink(const JobContext& context);
};

}  // namespace diduvuvir
