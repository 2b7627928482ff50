// Thread: a thin base over a detached POSIX thread.
//
// Every thread of the daemon has a number, used in each log line: the initial thread
// gets the process id, each Thread object constructed after it the next number. A
// started Thread belongs to its own thread, which destroys it when run() returns; nobody
// joins threads. A Thread may also be run on a thread that already exists (runHere, as
// a ThreadPool does): while its run() lasts it is that thread's current Thread, so the
// number in the log lines and everything found by currentThread() are its own.
#pragma once

#include <memory>

namespace diduvuvir {

class Thread {
 public:
  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `thread` running run() on a new detached thread. On success (0) the new
  // thread owns the object and deletes it when run() returns; on failure the error
  // number of the thread creation is returned and `thread` keeps the object.
  static int start(std::unique_ptr<Thread>& thread);
  static int start(std::unique_ptr<Thread>&& thread) { return start(thread); }

  // Runs `thread` on the calling thread as start() would on a new one: while run()
  // lasts, currentThread() is `thread`; then the caller's own Thread (or none) is current
  // again and `thread` is destroyed. REQUIRES: `thread` is not null.
  static void runHere(std::unique_ptr<Thread> thread);

  virtual void run() {}

  int getId() const { return id_; }

  // The calling thread's Thread object; null in a thread that Thread did not start.
  static Thread* currentThread();
  // The calling thread's number, 0 when it is not a Thread.
  static int currentId();

  // Called in the child right after the daemon forks, with the child's process id: when
  // the main object is the only Thread, it is renewed with the new id so that the
  // child's numbers start at its own process id.
  static void forked(int pid);

  // Number of Thread objects alive, the main object included.
  static int liveCount();

 private:
  static void* entry(void* self);

  int id_;
};

}  // namespace diduvuvir
