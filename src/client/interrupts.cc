#include "client/interrupts.h"

#include <csignal>

namespace diduvuvir::client {

namespace {

volatile std::sig_atomic_t interrupts = 0;
struct sigaction previousInt;
struct sigaction previousTerm;

void onInterrupt(int) { interrupts = interrupts + 1; }

}  // namespace

InterruptGuard::InterruptGuard() {
  interrupts = 0;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait for the server returns early, so the count is seen at once.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, &previousInt);
  sigaction(SIGTERM, &action, &previousTerm);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
}

int InterruptGuard::count() { return interrupts; }

}  // namespace diduvuvir::client
