/*
 * Copies the figures of the status page out of the shared service objects into plain structs.
 * takeSnapshot fixes the time first, then runs the three gather functions and adds the counters,
 * the recent sessions and the configuration problem. The gather functions also serve alone when a
 * single table is wanted. They reach the store through currentStore, so a store that cannot be had
 * leaves its figures at their defaults instead of throwing.
 */
#include "web/status_snapshot.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <mutex>

#include "base/exception.h"
#include "config/config.h"
#include "services/connection_state.h"
#include "services/services.h"
#include "spool/store.h"
#include "writers/writer_queues.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

// The store now in its slot, or null when none can be had: a spool directory that is
// missing or unreadable leaves the slot empty, and the page shows "?" for it.
Store* currentStore(const Services& services) {
  try {
    return &services.store.get();
  } catch (const Exception&) {
    return nullptr;
  }
}

// The blocks open to ordinary users times the fragment size, in KB: 262144 blocks of 4096 bytes
// give 1048576. Both factors are widened before the multiplication, so narrower system types
// cannot overflow.
long long diskFreeKBytes(const String& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return -1;
  return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) / 1024;
}

}  // namespace

// The names are indexed by the activity's value, so their order must follow WriterState from kFree
// to kReading. A new activity needs both a name here and a moved upper bound.
const char* activityName(int activity) {
  static const char* const kNames[] = {"free",    "reserved", "blanking",  "creating image",
                                       "writing", "fixating", "verifying", "reading"};
  if (activity < WriterState::kFree || activity > WriterState::kReading) return "unknown";
  return kNames[activity];
}

ConnectionFigures gatherConnections(const Services& services) {
  ConnectionFigures figures;
  {
    std::lock_guard guard(services.connections.lock);
    figures.openConnections = services.connections.openConnections;
  }
  figures.maxOpenConnections = settings::maxOpenConnections(services.config);
  // Stays without a value when there is no store, which a renderer can tell from 0 open sessions.
  // The connection lock is already released here.
  if (Store* store = currentStore(services)) figures.openSessions = store->openSessions();
  figures.maxOpenSessions = settings::maxOpenSessions(services.config);
  return figures;
}

StoreFigures gatherStore(const Services& services, bool withDiskFree) {
  StoreFigures figures;
  // Read before the early return, because this limit is reported without a store too.
  figures.maxMBytesPerSession = settings::maxMBytesPerSession(services.config);
  Store* store = currentStore(services);
  if (store == nullptr) return figures;
  figures.present = true;
  figures.sessionsTotal = store->sessionsTotal();
  figures.sizeInKBytes = store->sizeInKBytes();
  figures.maxSizeInKBytes = store->maxSizeInKBytes();
  if (withDiskFree) figures.diskFreeKBytes = diskFreeKBytes(store->settings().spoolDir);
  figures.waitingForSession = store->waitingForPlace();
  return figures;
}

std::vector<WriterFigures> gatherWriters(const Services& services, std::time_t now) {
  const Config& config = services.config;
  const bool showUsers = settings::showUsers(config);
  WriterQueues* queues = nullptr;
  try {
    queues = &services.queues.get();
  } catch (const Exception&) {
    // Without queues nobody waits; the writers are still shown.
  }
  // Keeps the index inside the record array and stops a negative count from becoming a huge size
  // in reserve.
  const int writers = std::clamp(config.writerCount, 0, Config::kMaxWriters);
  std::vector<WriterFigures> result;
  result.reserve(static_cast<std::size_t>(writers));
  for (int i = 0; i < writers; ++i) {
    const WriterRecord& record = config.writers[static_cast<std::size_t>(i)];
    const WriterState& state = services.writerStates.at(i);
    WriterFigures w;
    w.index = i;
    w.name = record.name;
    w.device = record.device;
    w.media = record.media;
    // Loaded once: the reservation test below uses this copy, so it agrees with the activity
    // reported even if the writer changes meanwhile.
    w.activity = state.activity.load();
    w.percent = state.percent.load();
    w.fifo = state.fifo.load();
    w.mediumType = state.mediumType();
    if (w.activity == WriterState::kReserved) {
      // A deadline 5 seconds in the past gives -5 and is reported as 0.
      w.secondsLeft = std::max<long long>(0, static_cast<long long>(state.deadline.load() - now));
      if (showUsers) w.reservedBy = state.reservedBy();
    }
    if (queues != nullptr && i < queues->numOfQueues()) {
      const std::vector<int> jobs = queues->queueOf(i);
      for (std::size_t rank = 0; rank < jobs.size(); ++rank) {
        w.queue.push_back({.job = jobs[rank], .rank = static_cast<int>(rank)});
      }
    }
    result.push_back(std::move(w));
  }
  return result;
}

StatusSnapshot takeSnapshot(const Services& services, const Status& status) {
  StatusSnapshot snapshot;
  snapshot.takenAt = std::time(nullptr);
  snapshot.showUsers = settings::showUsers(services.config);
  snapshot.askForProjectInfo = settings::askForProjectInfo(services.config);
  snapshot.connections = gatherConnections(services);
  snapshot.store = gatherStore(services);
  // The snapshot's own time serves as now, so the seconds left count from takenAt.
  snapshot.writers = gatherWriters(services, snapshot.takenAt);
  snapshot.counters = status.counters();
  snapshot.sessions = status.recentSessions(settings::historyLength(services.config));
  const Problem problem = services.config.problem().snapshot();
  snapshot.problemLevel = problem.level;
  snapshot.problemText = problem.text;
  snapshot.problemHelp = problem.help;
  return snapshot;
}

}  // namespace diduvuvir
