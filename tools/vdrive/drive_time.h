// The virtual drives' sense of time, shared by the writing tools: how much faster than a
// real drive they run (VDRIVE_SPEED), waiting in drive time, the loader that closes a
// tray a tool opened, and the hang fault.
#pragma once

#include "drive_store.h"

namespace diduvuvir::vdrive {

// How long a real drive takes to spin up a disc after its tray closed, in milliseconds of
// virtual drive time.
constexpr double kSpinUpMillis = 2500;
// How long the person (or loader) at the drive takes to change the disc after a tool
// opened the tray, in milliseconds of virtual drive time.
constexpr double kLoaderMillis = 4000;

// How much faster than a real drive the virtual drive runs: VDRIVE_SPEED times, or without
// any pause when it is 0. Unset (or not a number), it runs at the real pace, as a demo
// should.
double paceFactor();

// Waits `seconds` of virtual drive time.
void pause(double seconds);

// The real milliseconds a disc takes to spin up after the tray closed.
long long settleMillis();

// Lets the loader of `drive` close a tray a tool opened once its moment has passed: a
// fresh disc (or the same one) goes in and starts spinning up. Takes the drive's lock.
void stepLoader(const DriveStore& store, int drive);

// Hangs as the drive's hang fault in `state` says: until killed, or for its seconds;
// returns at once without the fault.
void hangIfFaulted(const DriveState& state);

}  // namespace diduvuvir::vdrive
