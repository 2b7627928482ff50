/*
 * Scales a real drive's delays by VDRIVE_SPEED and settles when an open tray closes and whether
 * its disc was changed meanwhile. The variable is read anew for each delay, which is divided by
 * it; the hang fault alone counts real seconds. closeTray runs under its caller's lock and leaves
 * writing the state to the caller, while stepLoader takes the lock and writes the state itself, so
 * it must be called without the lock held.
 */
#include "drive_time.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace diduvuvir::vdrive {

double paceFactor() {
  const char* text = std::getenv("VDRIVE_SPEED");
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  double factor = std::strtod(text, &end);
  if (end == text || *end != '\0' || factor < 0) return 1;
  return factor;
}

void pause(double seconds) {
  double factor = paceFactor();
  if (factor == 0 || seconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / factor));
}

long long settleMillis() {
  const double factor = paceFactor();
  return factor == 0 ? 0 : static_cast<long long>(kSpinUpMillis / factor);
}

long long operatorMillis() {
  const double factor = paceFactor();
  return factor == 0 ? 0 : static_cast<long long>(kLoaderMillis / factor);
}

bool trayLeftOpen(const DriveState& state, long long now, long long windowMillis) {
  // Compared as a difference: an opened-at time from the state file can be any number.
  return state.trayOpen && state.openedAt > 0 && now >= state.openedAt &&
         now - state.openedAt >= windowMillis;
}

bool closeTray(const DriveStore& store, int drive, const DriveInfo& info, DriveState* state) {
  // At speed 20 the operator's 4000 ms shrink to 200, so the 3000 ms floor decides; at speed 1 the
  // 4000 ms do.
  const bool changed = trayLeftOpen(*state, nowMillis(), std::max(operatorMillis(), kReloadMillis));
  return store.autoClose(drive, info, state, settleMillis(), changed);
}

void stepLoader(const DriveStore& store, int drive) {
  FileLock lock(store.lockPath(drive));
  DriveState state = store.readState(drive);
  // No reload floor applies here: at speed 20 the loader acts after 200 ms.
  if (state.autoload == "off" || !trayLeftOpen(state, nowMillis(), operatorMillis())) return;
  if (!store.autoClose(drive, store.readInfo(drive), &state, settleMillis(), true)) return;
  store.writeState(drive, state);
}

void hangIfFaulted(const DriveState& state) {
  auto it = state.faults.find("hang");
  if (it == state.faults.end()) return;
  // A hung tool says nothing more and ends only when killed or the time is up.
  std::optional<long> seconds = parseNumber<long>(it->second);
  if (!seconds || *seconds <= 0) {
    // Qualified because pause(double) hides the POSIX call, which returns after a handled signal,
    // hence the loop.
    for (;;) ::pause();
  }
  ::sleep(static_cast<unsigned>(*seconds));
}

}  // namespace diduvuvir::vdrive
