#include "writers/writer_queues.h"

#include <algorithm>

#include "base/exception.h"
#include "base/log.h"

namespace diduvuvir {

namespace {

constexpr const char* kCategory = "WriterQueues";

}  // namespace

// The base Queue's own places are never used: every job lives in the writers' queues.
WriterQueues::WriterQueues(std::span<const WriterRecord> writers) : Queue(0) {
  if (writers.size() > static_cast<std::size_t>(Config::kMaxWriters)) {
    throw Exception("too many writers");
  }
  writers_.assign(writers.begin(), writers.end());
  queues_.reserve(writers.size());
  for (std::size_t i = 0; i < writers.size(); ++i) {
    queues_.push_back(std::make_unique<Queue>(Queue::kCapacity));
  }
}

std::unique_ptr<WriterQueues> WriterQueues::initQueues(const Config& config) {
  // A negative count would turn into a huge span length in the cast below. The upper bound keeps
  // the constructor's "too many writers" from being reached this way.
  const int count = std::clamp(config.writerCount, 0, Config::kMaxWriters);
  auto queues = std::make_unique<WriterQueues>(
      std::span<const WriterRecord>(config.writers.data(), static_cast<std::size_t>(count)));
  theLog().logf(5, "numOfQueues = %d", queues->numOfQueues());
  theLog().log(1, String("CD-writer used: \"") + config.writers[0].name + "\"");
  return queues;
}

// The writer's speed for `medium`, whose name must match exactly, case included; 0 stands for a
// medium it cannot handle, which qualifies relies on.
int WriterQueues::speedFor(const WriterRecord& writer, const String& medium) {
  const std::string_view m = medium.view();
  if (m == "CD") return writer.speedCD;
  if (m == "CD-R") return writer.speedCDR;
  if (m == "CD-RW") return writer.speedCDRW;
  if (m == "DVD") return writer.speedDVD;
  if (m == "DVD-R") return writer.speedDVDR;
  if (m == "DVD-RW") return writer.speedDVDRW;
  if (m == "DVD+R") return writer.speedDVDplusR;
  if (m == "DVD+RW") return writer.speedDVDplusRW;
  return 0;
}

bool WriterQueues::qualifies(int i, const String& medium, int speed) const {
  const int writerSpeed = speedFor(writers_[static_cast<std::size_t>(i)], medium);
  // A writer that cannot handle the medium at all never qualifies, even for a request
  // below 1x (the speed option has no lower bound).
  return writerSpeed > 0 && writerSpeed >= speed;
}

int WriterQueues::enqueue(int job, const String& medium, int speed) {
  // An empty medium and speed 0 are the defaults, so a request giving neither asks for a 1x CD-R
  // writer.
  const String m = medium.view().empty() ? String("CD-R") : medium;
  const int s = speed == 0 ? 1 : speed;
  std::lock_guard<std::mutex> all(allLock_);
  std::vector<int> joined;
  try {
    for (int i = 0; i < numOfQueues(); ++i) {
      if (!qualifies(i, m, s)) continue;
      queueAt(i).add(job);
      // Noted only after add returned, so the rollback touches just the queues this call has
      // filled. One full queue fails the whole request, even if another has room.
      joined.push_back(i);
    }
  } catch (...) {
    // The caller takes a job out of the queues only once enqueue succeeded; one left
    // behind here would head a queue some day and block that writer for ever.
    for (int i : joined) queueAt(i).remove(job);
    throw;
  }
  if (joined.empty()) {
    throw Exception(String("No ") + s + "x " + m + " writer available!");
  }
  return static_cast<int>(joined.size());
}

int WriterQueues::qualifyingWriters(const String& medium, int speed) {
  // The same defaults as in enqueue, so that both select the same writers. Queue lengths do not
  // matter here.
  const String m = medium.view().empty() ? String("CD-R") : medium;
  const int s = speed == 0 ? 1 : speed;
  std::lock_guard<std::mutex> all(allLock_);
  int count = 0;
  for (int i = 0; i < numOfQueues(); ++i) {
    if (qualifies(i, m, s)) ++count;
  }
  return count;
}

// Picks the lowest-numbered writer whose queue the job heads and gives up its other places. With
// ranks 1, 0, 0 it leaves queues 0 and 2 and returns 1, staying at the head there until remove. A
// job heading no queue loses all its places and gets -1, so call this only once getRank has
// returned 0.
int WriterQueues::claim(int job) {
  std::lock_guard<std::mutex> all(allLock_);
  int chosen = -1;
  for (int i = 0; i < numOfQueues(); ++i) {
    Queue& queue = queueAt(i);
    if (chosen < 0 && queue.getRank(job) == 0) {
      chosen = i;
    } else {
      queue.remove(job);
    }
  }
  return chosen;
}

int WriterQueues::getRank(int job) {
  std::lock_guard<std::mutex> all(allLock_);
  // Absence is the largest rank, so the minimum needs no special case: 3, 1000 and 1 give 1, and a
  // job in no queue gives 1000.
  int best = Queue::kNotQueued;
  for (int i = 0; i < numOfQueues(); ++i) {
    const int rank = queueAt(i).getRank(job);
    theLog().debug(kCategory, "getRank queue = %d rank = %d", i, rank);
    best = std::min(best, rank);
  }
  return best;
}

void WriterQueues::remove(int job) {
  std::lock_guard<std::mutex> all(allLock_);
  for (int i = 0; i < numOfQueues(); ++i) queueAt(i).remove(job);
}

// A bare job number carries no medium or speed to choose writers by; jobs come in through enqueue.
void WriterQueues::add(int /*job*/) { throw Exception("Internal error: WriterQueues::add"); }

std::vector<int> WriterQueues::queueOf(int writer) { return queueAt(writer).jobs(); }

Queue& WriterQueues::queueAt(int writer) {
  // Checked before the cast, which would turn -1 into a huge index.
  if (writer < 0 || writer >= numOfQueues()) throw Exception("invalid writer index");
  return *queues_[static_cast<std::size_t>(writer)];
}

}  // namespace diduvuvir
