// Verification: compares the disc just written in the held writer with its source, by
// running the verifier DIDazozod (the tool "verify": verifyPath, or verifySimulationPath
// in simulation). A job calls it after a successful write when the client asked for it
// ("setVerify"); the source is the session's first track (its directory or its image
// file) or, for a disc copy, the master disc in the reader.
//
// The verifier's contract, which is all this class relies on:
//   DIDazozod [maxSpeed=N] [defaults=DIR] SOURCE DEVICE
// it prints progress lines that scan as "%d MB, %d" (megabytes compared so far), one line
// beginning with "error:" per difference or failure, ends with exit code 0 when the disc
// matches, and stops when it gets SIGTERM or (under another user id) the cancel file of
// Process::kill appears. "defaults=DIR" names the directory of the configuration's
// default files, which the image maker adds to the root of every data session: it is
// passed only for a directory source and only when that directory exists, so that those
// files are compared with their origin rather than reported as extra.
//
// One run, in this order:
//   1. Log "Server::verify()" (level 3). Nothing is compared after a simulated write (the
//      request's laserOff, or the configuration's laser off), nor for a session whose
//      first track is neither a directory nor an image (a path holding ".iso"): audio
//      tracks have no file system to compare. A disc copy is always compared.
//   2. The writer's percent := 0 and activity := verifying; "HINT verifying".
//   3. With the shared reload flag set, the tray is opened and closed so that the drive
//      reads the new disc afresh; otherwise (a tool reloaded it already) the flag is set
//      again for the next write.
//   4. The short read test (CdrdaoCopy::run_readcd); its failure is logged (level 2,
//      "run_readcd(): " + message) and ignored.
//   5. The verifier runs with its output and errors in one pipe, echoed to the
//      connection's next tool log. Every line that is not empty goes to the client
//      tagged "DIDazozod"; a progress line sets the writer's percent (percentDone) and
//      sends "HINT percentDone N"; an "error:" line is counted and kept as the last
//      error (and logged at level 2 when logLevel is 4 or less). After every line the
//      client is asked once whether it cancelled (JobChannel::isCommandCancelled); a
//      cancel stops the verifier (Process::kill, logged at level 5) and the rest of its
//      output is dropped.
//   6. The result (judge): see there.
//
// There is no time-out: only the client's cancel or the verifier's end finishes the
// wait. Throws Exception with the failure of the comparison (judge), what the tray
// commands throw, the configuration's errors ("invalid item in getActiveInt" for a
// mistyped reading-speed item, "verifyPath does not exist", ...), "invalid writer index"
// for a copy without a valid reader, and what starting the verifier throws.
//
// Threads: runs on the thread that holds the writer; only the held writer's record and,
// when the reading-speed item is missing, the configuration's table change (see
// verifierArguments).
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "base/string_class.h"

namespace diduvuvir {

class Config;
class DriveControl;
class JobChannel;
class WriterState;
struct JobContext;
struct RecordingCounters;

// What a verification needs to know about the job.
struct VerifyRequest {
  bool laserOff = false;     // session option "setLaserOff"
  bool withSession = false;  // the job wrote an open session; false: a disc copy
  String firstTrack;         // the session's first track; "" when it has none
  int readerIndex = -1;      // a disc copy: the reader that holds the master
};

class Verification {
 public:
  // A progress figure is taken against this many kilobytes when the writer's capacity
  // figures do not tell how much was written (100 MB).
  static constexpr long long kUnknownWrittenKB = 102400;

  // All references must outlive the object. `writerIndex` names the held writer in the
  // configuration (its key and raw device), `writer` is its record; `reloadBeforeVerify`
  // is the connection's flag that a tool which reloaded the tray itself clears.
  // `counters` (may be null) gets the "error:" lines of every run, cancelled or not.
  Verification(Config& config, int writerIndex, WriterState& writer, JobChannel& channel,
               std::atomic<bool>& reloadBeforeVerify, RecordingCounters* counters = nullptr);

  // Verifies the disc in `drive` (the held writer's) as described above.
  void verify(DriveControl& drive, const VerifyRequest& request);

  // The request for the job of `context`: its options' laserOff, whether it has a
  // session, the session's first track (read under the context's shared lock, when
  // set), and the context's reader. Throws nothing of its own.
  static VerifyRequest request(const JobContext& context);

  // The context hook that runs a verification of the job's disc with `config` and the
  // connection's `reloadBeforeVerify` flag, both of which must outlive the hook, counting
  // into the context's counters.
  static std::function<void(const JobContext&, DriveControl&)> hook(
      Config& config, std::atomic<bool>& reloadBeforeVerify);

  // Whether a session whose first track is `firstTrack` is compared: a directory, or a
  // path that holds ".iso".
  static bool verifiesTrack(const String& firstTrack);

  // The percent of a progress line reporting `mb` megabytes compared: against the
  // kilobytes written, (sectorSize / 512) * (blocksCurrent - blocksRemaining) / 2 when
  // blocksCurrent is above blocksRemaining, or kUnknownWrittenKB when that is 0 or
  // less: mb * 102400 / written. Computed wide and cut to the range of an int, so that a
  // line with any numbers cannot overflow.
  static int percentDone(long long mb, int sectorSize, int blocksCurrent, int blocksRemaining);

  // The verifier's arguments after the program: "maxSpeed=N" when the writer's CD
  // reading-speed item (its key + ".CD") holds N above 0, "defaults=DIR" when
  // `defaultsDir` is not empty, then `source` and the writer's raw device. A missing
  // reading-speed item is created (Integer, 0) and adds nothing: the item the
  // configuration file or the drive detection would have made. Each argument is passed
  // as it stands, never through a shell. Throws "invalid item in getActiveInt" for an
  // item of another type; an item that cannot be added (a full table) is logged and
  // left out.
  std::vector<String> verifierArguments(const String& source, const String& defaultsDir) const;

  // The result rules at the end of the verifier's output: `errors` "error:" lines of a
  // directory session throw Exception errors + " verify errors" (whatever the exit code
  // or a cancel); otherwise a cancelled run returns; otherwise exit code 0 returns and
  // any other throws Exception `lastError` (empty when no "error:" line came).
  static void judge(int errors, bool directorySource, bool cancelled, int exitCode,
                    const String& lastError);

 private:
  // The defaults directory for a directory source: the configuration's defaultFilesDir
  // when it names an existing directory, else "".
  String defaultsFor(const String& source) const;

  Config& config_;
  const int writerIndex_;
  WriterState& writer_;
  JobChannel& channel_;
  std::atomic<bool>& reloadBeforeVerify_;
  RecordingCounters* counters_;
};

}  // namespace diduvuvir
