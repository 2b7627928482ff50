// The write jobs of a connection: reserving a writer and waiting for a disc
// (Reservation), writing a session once or several times over all fitting writers
// (BurnJob: burnSession, copyJob, burnReserved, burnCopies), copying a CD from a reader
// (CopyJob: burnCopy) and blanking a rewritable disc (BlankJob: blankDisc).
//
// A job gets everything through its JobContext: the shared objects, the connection's
// options, session and identity, and the channel to the client. It holds a writer
// exactly while the writer's record names the job's thread as `owner`; every job clears
// that again when it ends, so a thread never finds a writer it no longer holds.
//
// Threads: a job runs in its connection's thread; the parallel copies of burnSession run
// in worker threads that BurnJob starts and waits for. Workers share the copies left
// (under their own lock) and send nothing the client sees (the channel drops it).
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/string_class.h"
#include "recording/session_options.h"

namespace diduvuvir {

class Config;
class DriveControl;
class JobChannel;
class Session;
class WriterQueues;
class WriterState;
class WriterStates;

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
  std::time_t connectionOpened = 0;
  // The preparer text of an image with what the connection class adds (the client's
  // key); empty: the text unchanged.
  std::function<String(const String&)> makePreparer;
  // Makes the drive queries for a held writer; the connection class supplies its medium
  // identity checks this way. Empty: a plain DriveControl.
  std::function<std::unique_ptr<DriveControl>(int writerIndex, WriterState&)> makeDrive;
  // Called right after a writer was claimed for the calling thread (the connection
  // records itself as the writer's `server`); empty: nothing.
  std::function<void(WriterState&)> onReserved;
  // Verifies the disc just written against its source; empty: no verifier is
  // installed, and "setVerify" is logged and skipped.
  std::function<void(DriveControl&)> verify;
  // Writes a DVD; empty: DVDs cannot be written ("No DVD writer available!").
  std::function<void(DriveControl&)> writeDVD;
};

class Reservation {
 public:
  // Waits in the writer queues until `job` heads one, claims that writer and reserves
  // it for the calling thread (server slot left to the caller, owner, activity reserved,
  // deadline now + waitForCD minutes). Returns the writer's index. Throws "waiting for
  // writer cancelled" ("reader" for a negative job) when the client cancels or leaves.
  static int reserveDevice(JobContext& context, int job);
  // After the reservation: opens the tray when ejectOnReservation is on, resets the
  // medium fields, asks for a disc (medium text `medium`), goes offline or sends "HINT"
  // "writer reserved", and looks every 5 seconds until a usable disc is in. Throws
  // "reservation cancelled" or "reservation timeout" after closing the tray. Sends "HINT"
  // "CD detected".
  static void waitForDisc(JobContext& context, DriveControl& drive);
  // Ends a holding: activity free, owner cleared (only when the calling thread is it).
  static void release(WriterState& writer);
};

class BurnJob {
 public:
  explicit BurnJob(JobContext& context);
  ~BurnJob();
  BurnJob(const BurnJob&) = delete;
  BurnJob& operator=(const BurnJob&) = delete;

  // The "burnSession" command: all copies over all fitting writers; "OK cdrecord
  // success" when the connection's own job succeeds. Throws "empty session", the queue
  // and disc-wait failures and the tools' messages of the connection's own job.
  void burnSession();
  // One job's part: enqueue, reserve, burnReserved, and leave the queues whatever
  // happened.
  void copyJob(int job);

 private:
  void burnReserved(DriveControl& drive);
  void burnCopies(DriveControl& drive);
  bool takeCopy();

  JobContext& context_;
  std::time_t burnStartTime_ = 0;
  std::mutex copiesLock_;
  int copiesLeft_ = 0;
  std::atomic<int> copyCounter_{0};
  std::vector<std::unique_ptr<std::atomic<bool>>> doneFlags_;
};

class CopyJob {
 public:
  explicit CopyJob(JobContext& context);
  // The "burnCopy" command: reserve a reader and a writer, copy the master disc
  // "setCopies" times, "OK cdrecord success".
  void burnCopy();

 private:
  JobContext& context_;
  int readerIndex_ = -1;
};

class BlankJob {
 public:
  explicit BlankJob(JobContext& context);
  // The "blank" command: `line` is the whole command line; its mode word ("all",
  // "fast", "session", else "help") decides the blanking.
  void blankDisc(const String& line);

 private:
  JobContext& context_;
};

}  // namespace diduvuvir
