#include "base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>

namespace diduvuvir {

namespace {

std::mutex& countLock() {
  static std::mutex lock;
  return lock;
}

int liveThreads = 0;
int nextId = 0;
bool idsStarted = false;
thread_local Thread* current = nullptr;

// The main Thread object stands for the initial thread; it exists from static
// initialisation for the whole process (renewed once by forked()).
class MainThread : public Thread {};

std::unique_ptr<Thread>& mainThread() {
  static std::unique_ptr<Thread> object = [] {
    {
      std::lock_guard<std::mutex> guard(countLock());
      nextId = static_cast<int>(getpid());
      idsStarted = true;
    }
    auto main = std::make_unique<MainThread>();
    current = main.get();
    return std::unique_ptr<Thread>(std::move(main));
  }();
  return object;
}

// Creates the main object before main() runs, so the initial thread has its number
// from the start.
[[maybe_unused]] const bool mainThreadCreated = (mainThread(), true);

}  // namespace

Thread::Thread() {
  std::lock_guard<std::mutex> guard(countLock());
  if (!idsStarted) {
    nextId = static_cast<int>(getpid());
    idsStarted = true;
  }
  ++liveThreads;
  id_ = nextId++;
}

Thread::~Thread() {
  std::lock_guard<std::mutex> guard(countLock());
  --liveThreads;
}

int Thread::start(std::unique_ptr<Thread>& thread) {
  pthread_t handle;
  int error = pthread_create(&handle, nullptr, &Thread::entry, thread.get());
  if (error != 0) return error;
  thread.release();  // the new thread owns it now
  pthread_detach(handle);
  return 0;
}

void* Thread::entry(void* self) {
  std::unique_ptr<Thread> thread(static_cast<Thread*>(self));
  current = thread.get();
  // On systems where every thread has a process id of its own, that id is the number.
  int pid = static_cast<int>(getpid());
  if (Thread* main = mainThread().get(); main != nullptr && pid != main->getId()) {
    thread->id_ = pid;
  }
  thread->run();
  current = nullptr;
  return nullptr;
}

void Thread::runHere(std::unique_ptr<Thread> thread) {
  Thread* const outer = current;
  current = thread.get();
  thread->run();
  // As on a thread of its own, the object is destroyed once it is no longer current.
  current = outer;
  thread.reset();
}

Thread* Thread::currentThread() { return current; }

int Thread::currentId() { return current ? current->getId() : 0; }

void Thread::forked(int pid) {
  std::unique_ptr<Thread>& main = mainThread();
  {
    std::lock_guard<std::mutex> guard(countLock());
    if (liveThreads != 1 || main == nullptr || main->getId() == pid) return;
  }
  main.reset();
  {
    std::lock_guard<std::mutex> guard(countLock());
    nextId = pid;
  }
  main = std::make_unique<MainThread>();
  current = main.get();
}

int Thread::liveCount() {
  std::lock_guard<std::mutex> guard(countLock());
  return liveThreads;
}

}  // namespace diduvuvir
