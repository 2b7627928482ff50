// Signal handling of the daemon.
//
// No handler takes a lock or allocates. SIGHUP and SIGTERM are blocked in every thread
// and taken by one thread that waits for them with sigwait, so their work runs as
// ordinary code: SIGHUP writes its line and reopens the log, SIGTERM writes its line and
// ends the process with status 0 whichever thread the kernel picked. SIGPIPE is ignored,
// so a write to a gone client or tool returns its error. After SIGSEGV, SIGBUS or SIGABRT
// the process can no longer be trusted (a dead thread may hold a lock for ever): the
// handler writes its line with async-signal-safe calls only and ends the whole process
// with the signal's default action, so that a service manager restarts it.
#pragma once

namespace diduvuvir {

// Blocks SIGHUP and SIGTERM in the calling thread, so that every thread started after
// it inherits the block. Call in the main thread before any other thread exists.
void blockDaemonSignals();

// Installs the fatal-signal handlers and SIGPIPE's disposition, and starts the thread
// that serves SIGHUP and SIGTERM.
void installSignalHandlers();

}  // namespace diduvuvir
