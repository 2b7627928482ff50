// WriterWait: what a command connection does with its client's lines while a job waits:
// for its turn at a writer, for a place among the sessions, for a usable disc.
//
// The client may change how the waiting job judges the disc ("setAcceptEmptyCD",
// "setAcceptKey2 <key>", "setAcceptMedium", "setAcceptWithoutUserID"), send the job
// offline ("setBurnOffline") or address another writer of the connection, one its
// workers hold ("W<n> <command>"): such a line is forwarded to that writer's record and
// the worker serves it in its own wait. Any other line ends the wait and stays pending
// for the command loop.
//
// Owned by the connection (CommandConnection), whose input and output it uses; the
// Hooks are the connection's Server's, which must outlive it.
#pragma once

#include <functional>

#include "base/string_class.h"
#include "spool/session_waiter.h"
#include "writers/writer_state.h"

namespace diduvuvir {

class CommandConnection;
class OptionSet;
class Queue;
class WriterStates;

class WriterWait : public SessionWaiter {
 public:
  // What the wait asks of the connection's handler.
  class Hooks {
   public:
    virtual ~Hooks() = default;
    // Reports the writers to a client that waits in a queue.
    virtual void reportWriters() = 0;
    // Loads the held writer's tray again so that a waiting job looks at the medium anew
    // (after the client changed how the medium is judged). Never throws.
    virtual void loadTray(WriterState& writer) = 0;
  };

  WriterWait(CommandConnection& connection, OptionSet& options, WriterStates& writers,
             HolderToken holder, Hooks& hooks)
      : connection_(connection),
        options_(options),
        writers_(writers),
        holder_(holder),
        hooks_(hooks) {}
  WriterWait(const WriterWait&) = delete;
  WriterWait& operator=(const WriterWait&) = delete;

  // Waits until the rank of `job` in `queue` is at most `limit`: polls once a second,
  // sends "HINT" "rank N" (N = rank - limit) whenever the rank improves, reports the
  // writers, and lets the client's lines end the wait (filterCancel; without a held
  // writer the same commands are served, minus the tray reload). Returns 0 when served,
  // 1 when the client cancelled or left. `stop` (asked once a second on a thread that
  // cannot read the client: a worker, or while offline) may end the wait as a cancel
  // does.
  int waitForService(Queue& queue, int limit, int job, const std::function<bool()>& stop);
  // The wait for a place among the sessions (SessionWaiter): as above without a stop.
  int waitForService(Queue& queue, int limit, int job) override;

  // Serves one line of the client (when `lineReady`: a line can be read now) or the text
  // forwarded to the held writer. True means the wait should end: the client is gone, or
  // sent a command that the command loop must serve (it stays pending). Throws Exception
  // "Internal error: Has no writer" when the calling thread holds no writer, "invalid
  // integer <...>" for a bad writer number and "Has no writer W<n>" for a writer the
  // connection does not hold (nothing is forwarded).
  bool filterCancel(bool lineReady);

 private:
  // filterCancel's handling of one line; `own` is the held writer, or null while the
  // connection waits for something other than a writer (a place among the sessions).
  bool filterLine(WriterState* own, String text, bool fromRecord);

  CommandConnection& connection_;
  OptionSet& options_;
  WriterStates& writers_;
  const HolderToken holder_;
  Hooks& hooks_;
};

}  // namespace diduvuvir
