#include "daemon/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "base/log.h"

namespace diduvuvir {

namespace {

sigset_t servedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

extern "C" void fatalSignal(int signal) {
  const char* text = signal == SIGSEGV  ? "sigSegvHandler: preparing for termination"
                     : signal == SIGBUS ? "sigBusHandler: preparing for termination"
                                        : "sigAbrtHandler: preparing for termination";
  theLog().writeFromSignal(text);
  // The default action ends the whole process (with a core where enabled).
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
  _exit(128 + signal);
}

void* serveSignals(void*) {
  const sigset_t set = servedSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGHUP) {
      theLog().log(1, "sigHupHandler: reopening the log file");
      theLog().reopen();
    } else if (signal == SIGTERM) {
      theLog().log(1, "sigTermHandler: preparing for termination");
      // Static destructors would run while connection threads still work, and flushing
      // every stream would wait for a stream a blocked reader holds; the log flushes
      // each line itself, so nothing is left to do.
      _exit(0);
    }
  }
  return nullptr;
}

}  // namespace

void blockDaemonSignals() {
  const sigset_t set = servedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void installSignalHandlers() {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = &fatalSignal;
  action.sa_flags = SA_RESETHAND;
  for (int signal : {SIGABRT, SIGBUS, SIGSEGV}) sigaction(signal, &action, nullptr);

  struct sigaction ignore = {};
  sigemptyset(&ignore.sa_mask);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);

  blockDaemonSignals();
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &serveSignals, nullptr) == 0) pthread_detach(thread);
}

}  // namespace diduvuvir
