// WriterQueues: one Queue per writer, presented to the waiting code as one Queue.
//
// A write job joins the queue of every writer that can take its medium at its speed
// (enqueue), waits until it heads one of them (Server::waitForService polls getRank with
// limit 0), then takes the first such writer (claim). It stays at the head of the chosen
// queue while it holds the writer, which keeps other jobs off that writer, and leaves
// with remove when its job ends, whatever the outcome.
//
// A job number is the connection's number * 100 + the copy index; a negative number waits
// for a reader. The queues only compare numbers, so the sign means nothing here.
//
// Locking: every operation that looks at several queues holds `allLock` and, inside it,
// each queue's own mutex in turn; nothing takes `allLock` while it holds a queue's mutex,
// so the two cannot deadlock. Holding `allLock` across the whole walk is what makes
// enqueue and claim atomic over all writers: two jobs stand in the same order in every
// queue they share, and a job never heads one queue while it is half taken out of
// another. The log is written under `allLock` (the log lock comes last).
//
// The daemon owns the one instance and builds a new one with every configuration load
// (initQueues); the object copies the writers' speeds, so it never looks back at the
// configuration. Any thread may call any operation.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/string_class.h"
#include "config/config.h"
#include "config/writer_record.h"
#include "writers/queue.h"

namespace diduvuvir {

class WriterQueues : public Queue {
 public:
  // One queue per record, in the records' order (writer i waits in queue i), each with
  // Queue::kCapacity places. The records' speeds are copied.
  // REQUIRES: at most Config::kMaxWriters records (else Exception "too many writers").
  explicit WriterQueues(std::span<const WriterRecord> writers);

  // The queues for the writers `config` has in use now. Logs at level 5
  // "numOfQueues = " and their number, and at level 1 the first writer's name as
  // CD-writer used: "name".
  static std::unique_ptr<WriterQueues> initQueues(const Config& config);

  // The speed `writer` is configured with for the medium type `medium` ("CD", "CD-R",
  // "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R" or "DVD+RW", compared exactly); 0 for
  // any other text. A speed of 0 or less means the writer cannot handle the medium.
  static int speedFor(const WriterRecord& writer, const String& medium);

  // Appends `job` to the queue of every writer that can handle `medium` at `speed` or
  // faster (an empty medium means "CD-R", speed 0 means 1) and returns how many queues
  // it joined. All or nothing: when no writer qualifies it throws Exception
  // "No <speed>x <medium> writer available!" (e.g. "No 1x CD-R writer available!"); when
  // a qualifying queue is full it throws "too many users at the same time" after taking
  // the job out of the queues it had joined, so a refused job waits nowhere.
  int enqueue(int job, const String& medium, int speed);

  // How many writers enqueue would put a job for `medium` and `speed` in (0 when none);
  // counted under the same lock, so a burn can size its copies by it.
  int qualifyingWriters(const String& medium, int speed);

  // Gives `job` the first writer (in writer order) whose queue it heads and takes the job
  // out of every other queue; it stays at the head of the chosen one until remove.
  // Returns that writer's index, or -1 when the job heads no queue; it has then left all
  // queues.
  int claim(int job);

  // The smallest rank of `job` over all writer queues (0 = heads one of them),
  // Queue::kNotQueued when it is in none. Writes the debug line
  // "getRank queue = <i> rank = <r>" in category "WriterQueues" for each queue.
  int getRank(int job) override;

  // Takes `job` out of every writer queue; a job that is in none is fine.
  void remove(int job) override;

  // Jobs enter only through enqueue, which knows their medium and speed: throws
  // Exception "Internal error: WriterQueues::add" and changes nothing.
  void add(int job) override;

  // Number of writer queues, one per writer.
  int numOfQueues() const { return static_cast<int>(queues_.size()); }

  // The jobs in writer `writer`'s queue, head first (the status pages show them).
  // REQUIRES: 0 <= writer < numOfQueues() (else Exception "invalid writer index").
  std::vector<int> queueOf(int writer);

 private:
  // Whether writer `i` can take `medium` at `speed`. REQUIRES: both already defaulted.
  bool qualifies(int i, const String& medium, int speed) const;
  Queue& queueAt(int writer);

  // Taken before any queue's own mutex.
  std::mutex allLock_;
  std::vector<std::unique_ptr<Queue>> queues_;
  // The writers' records as they were when the queues were built; only their speeds
  // are read.
  std::vector<WriterRecord> writers_;
};

}  // namespace diduvuvir
