// StatusSnapshot: what the status page shows, copied out of the shared objects at the
// moment of a request, so that the HTML tables and the machine-readable status are
// built from the same figures.
//
// Every gather function takes the lock of the object it reads only while it copies;
// the writer records are read without a lock (their numbers are atomics), so figures
// of different writers may be from slightly different moments. The texts are copied
// as the clients and tools gave them: whoever renders them escapes them for the place
// they go to.
//
// The gather functions read configuration items and throw as their getters (the item's
// name + " does not exist", "invalid item in getActiveInt"/"getActiveBoolean").
#pragma once

#include <ctime>
#include <optional>
#include <vector>

#include "base/string_class.h"
#include "web/status.h"

namespace diduvuvir {

struct Services;

// The command connections and the open projects (sessions), against their limits.
struct ConnectionFigures {
  int openConnections = 0;
  int maxOpenConnections = 0;
  // None without a store.
  std::optional<int> openSessions;
  int maxOpenSessions = 0;
};

// The spool store; `present` is false when there is no store (it could not be built),
// and then the store's own figures are 0.
struct StoreFigures {
  bool present = false;
  int sessionsTotal = 0;
  long long sizeInKBytes = 0;
  long long maxSizeInKBytes = 0;
  // Free space of the spool's file system; -1 when it cannot be told.
  long long diskFreeKBytes = -1;
  // Connections waiting for a place among the open sessions (not those holding one).
  int waitingForSession = 0;
  // The item maxMBytesPerSession (known with or without a store).
  int maxMBytesPerSession = 0;
};

// One configured writer.
struct WriterFigures {
  // One waiting job of the writer's queue.
  struct Job {
    int job = 0;
    int rank = 0;
  };

  int index = 0;  // from 0, as in the configuration
  String name;
  // The device argument the writing tools are given for it.
  String device;
  String media;
  int activity = 0;  // WriterState::Activity
  int percent = 0;
  int fifo = 100;
  String mediumType;
  // "name@host" of the reserving connection (the name its client gave); empty unless the
  // writer is reserved and the item showUsers is on.
  String reservedBy;
  // Seconds until the reservation's wait for a disc ends, 0 once it has passed.
  long long secondsLeft = 0;
  // The jobs in this writer's queue, head first; empty without queues.
  std::vector<Job> queue;
};

// The whole status page at one moment.
struct StatusSnapshot {
  ConnectionFigures connections;
  StoreFigures store;
  std::vector<WriterFigures> writers;
  Status::Counters counters;
  // The sessions the sessions table lists (historyLength of them, newest first).
  std::vector<Status::SessionRecord> sessions;
  bool showUsers = false;
  bool askForProjectInfo = false;
  // The configuration problem; level 0 when there is none.
  int problemLevel = 0;
  String problemText;
  String problemHelp;
  std::time_t takenAt = 0;
};

ConnectionFigures gatherConnections(const Services& services);
// The free space costs a file system call; the status page's table does not show it, and
// with `withDiskFree` false it is left at -1.
StoreFigures gatherStore(const Services& services, bool withDiskFree = true);
// The first writerCount records, in order. `now` decides the time left of reservations.
std::vector<WriterFigures> gatherWriters(const Services& services, std::time_t now);
StatusSnapshot takeSnapshot(const Services& services, const Status& status);

// The name of an activity as the writer report gives it ("free", "reserved",
// "blanking", ..., "reading"); "unknown" for a value outside them.
const char* activityName(int activity);

}  // namespace diduvuvir
