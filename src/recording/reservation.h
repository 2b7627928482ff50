// Reservation: taking a writer for a job and waiting for a usable disc in it; and the two
// guards that give a writer and the queues back whatever way a job ends.
//
// A job holds a writer exactly while the writer's record names the job's thread as
// `owner` (WriterStates::held finds it by Thread::currentThread()), so a job must run on
// a thread started as a Thread. Every job clears `owner` again when it ends (release),
// so a thread never finds a writer it no longer holds; and it leaves the queues only
// after that, since leaving lets the next job claim the writer.
#pragma once

#include "base/string_class.h"
#include "recording/timing.h"

namespace diduvuvir {

struct JobContext;
class DriveControl;
class WriterQueues;
class WriterState;

class Reservation {
 public:
  // Polling interval of the disc wait, seconds, unless the context's timing says.
  static constexpr int kDiscPollSeconds = static_cast<int>(Timing{}.discPoll.count());

  // Waits in the writer queues until `job` heads one, claims that writer and reserves
  // it for the calling thread: the context's holder and reservedBy, percent 0, the
  // context's onReserved, owner, activity reserved, deadline now + waitForCD minutes.
  // Returns the writer's
  // index. Throws "waiting for writer cancelled" ("reader" for a negative job) when the
  // client cancels or leaves, and "Internal error: Has no thread" when the calling
  // thread was not started as a Thread (it could never be found as the owner).
  // REQUIRES: `job` was enqueued.
  static int reserveDevice(JobContext& context, int job);

  // After the reservation: opens the tray when ejectOnReservation is on, resets the
  // medium fields, asks for a disc (the session's medium text), goes offline with
  // "setBurnOffline" or else sends "HINT" "writer reserved", and looks every
  // Timing::discPoll until a disc is in that the drive's isMediumOK accepts; the pauses
  // between the drive's inquiries (noDisc) hear the client the same way. Throws
  // "reservation cancelled" (the client cancelled) or "reservation timeout" (the
  // writer's deadline passed) after closing the tray. Sends "HINT" "CD detected".
  static void waitForDisc(JobContext& context, DriveControl& drive);

  // Ends a holding: activity free, percent 0, owner, holder and reservedBy cleared
  // (only when the calling thread is the owner: a writer already claimed by the next job
  // stays that job's). A free writer names nobody, so no page or report can show a
  // holder that is gone, nor the last job's progress.
  static void release(WriterState& writer);

  // Ends the holding of a reader, which has no owner (the job's thread owns the writer
  // it copies to): activity free, percent 0, holder and reservedBy cleared.
  // REQUIRES: the job still heads the reader's queue, so nobody else has claimed it.
  static void releaseReader(WriterState& reader);
};

// Releases a reserved writer when it goes out of scope.
class WriterHold {
 public:
  explicit WriterHold(WriterState& writer) : writer_(writer) {}
  ~WriterHold() { Reservation::release(writer_); }
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;

 private:
  WriterState& writer_;
};

// Takes a job out of all writer queues when it goes out of scope.
class LeaveQueues {
 public:
  LeaveQueues(WriterQueues& queues, int job) : queues_(queues), job_(job) {}
  ~LeaveQueues();
  LeaveQueues(const LeaveQueues&) = delete;
  LeaveQueues& operator=(const LeaveQueues&) = delete;

 private:
  WriterQueues& queues_;
  const int job_;
};

}  // namespace diduvuvir
