#include "recording/reservation.h"

#include <ctime>

#include "base/exception.h"
#include "base/log.h"
#include "base/thread.h"
#include "config/config.h"
#include "recording/drive_control.h"
#include "recording/job_channel.h"
#include "recording/job_context.h"
#include "writers/writer_queues.h"
#include "writers/writer_state.h"

namespace diduvuvir {

int Reservation::reserveDevice(JobContext& context, int job) {
  Thread* self = Thread::currentThread();
  if (self == nullptr) throw Exception("Internal error: Has no thread");
  if (context.channel.waitForService(context.queues, 0, job) != 0) {
    throw Exception(String("waiting for ") + (job >= 0 ? "writer" : "reader") + " cancelled");
  }
  const int index = context.queues.claim(job);
  // Served means heading a queue; only a job taken out of the queues behind our back
  // claims nothing.
  if (index < 0) throw Exception(String("Internal error: no writer for job ") + job);
  WriterState& writer = context.writers.at(index);
  if (writer.activity != WriterState::kFree) {
    theLog().log(1, String("FIXME: Server::reserveDevice ") + job + " " + index);
  }
  // Who holds it is set before the writer shows as reserved, so a page that sees the
  // reservation sees its holder.
  writer.holder = context.holder;
  writer.setReservedBy(context.reservedBy);
  writer.percent = 0;
  if (context.onReserved) context.onReserved(writer);
  writer.owner = self;
  writer.activity = WriterState::kReserved;
  writer.deadline = std::time(nullptr) + static_cast<std::time_t>(context.config.waitForCD) * 60;
  return index;
}

void Reservation::waitForDisc(JobContext& context, DriveControl& drive) {
  WriterState& writer = drive.writer();
  JobChannel& channel = context.channel;
  if (settings::ejectOnReservation(context.config)) drive.eject();
  writer.resetMedium();
  const SessionOptions wanted = JobHooks::options(context);
  drive.askForMedium(wanted.medium);
  if (wanted.burnOffline) {
    channel.goOffline();
  } else {
    channel.sendLine("HINT", "writer reserved");
  }
  theLog().log(2, "writer reserved - waiting for CD");

  bool cancelled = false;
  bool timedOut = false;
  // A drive that stays "becoming ready" is asked again and again for a minute or more:
  // the client is heard between those inquiries as it is between the polls.
  const DriveControl::Pause hearClient = [&](int seconds) {
    cancelled = channel.waitForCancel(seconds);
    return cancelled;
  };
  for (;;) {
    // The client may have changed what it accepts since the last look.
    if (drive.noDisc(true, hearClient) == 0 &&
        drive.isMediumOK(JobHooks::options(context).rejectWithoutUserID)) {
      break;
    }
    if (cancelled || timedOut) break;
    cancelled = channel.waitForCancel(static_cast<int>(context.timing.discPoll.count()));
    timedOut = std::time(nullptr) > writer.deadline.load();
  }
  if (cancelled || timedOut) {
    // A tray that will not close must not hide why the wait ended.
    try {
      drive.loadTray();
    } catch (const Exception& e) {
      theLog().log(2, String("Server::waitForDisc: loadTray failed: ") + e.message);
    }
    throw Exception(cancelled ? "reservation cancelled" : "reservation timeout");
  }
  channel.sendLine("HINT", "CD detected");
}

namespace {

// A free writer names nobody and shows no progress of the job that had it.
void freeRecord(WriterState& writer) {
  writer.activity = WriterState::kFree;
  writer.percent = 0;
  writer.holder = HolderToken();
  writer.setReservedBy(String());
}

}  // namespace

void Reservation::release(WriterState& writer) {
  Thread* self = Thread::currentThread();
  if (self == nullptr || writer.owner.load() != self) return;
  freeRecord(writer);
  writer.owner = nullptr;
}

void Reservation::releaseReader(WriterState& reader) { freeRecord(reader); }

LeaveQueues::~LeaveQueues() {
  try {
    queues_.remove(job_);
  } catch (const Exception& e) {
    // Logged and not passed on, because an exception leaving a destructor would end the program.
    theLog().logError(String("Internal error: leaving the writer queues: ") + e.message);
  }
}

}  // namespace diduvuvir
