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
// The least real time a tray a tool opened must stand open before a tool's own close
// finds another disc in it. A reload (open, then close at once) runs a few programs in
// between, and starting programs takes real time however fast the drive runs, so a
// scaled operator time alone would swap the disc under a fast drive's reload.
constexpr long long kReloadMillis = 3000;

// How much faster than a real drive the virtual drive runs: VDRIVE_SPEED times, or without
// any pause when it is 0. Unset (or not a number), it runs at the real pace, as a demo
// should.
double paceFactor();

// Waits `seconds` of virtual drive time.
void pause(double seconds);

// The real milliseconds a disc takes to spin up after the tray closed.
long long settleMillis();

// The real milliseconds the person at the drive needs to change a disc.
long long operatorMillis();

// Whether the person at the drive has changed the disc on the open tray of `state` by
// `now`: a tool opened it (a tray opened by hand waits for whoever opened it) and it has
// stood open for at least `windowMillis`.
bool trayLeftOpen(const DriveState& state, long long now, long long windowMillis);

// A tool closing the tray of `drive` (cdrecord's -load, a tool that closes the tray
// before it looks at the disc): the tray closes on the disc that is in it, unless it
// stood open long enough for the person at the drive to change it, at least
// kReloadMillis. False when the loader leaves the tray open. REQUIRES: the drive's lock
// is held; the caller writes the state.
bool closeTray(const DriveStore& store, int drive, const DriveInfo& info, DriveState* state);

// Lets the loader of `drive` act on a tray a tool opened, as the person at the drive
// does while a job waits for a disc: once the operator time has passed, a fresh disc
// (or the same one) goes in and starts spinning up. Takes the drive's lock.
void stepLoader(const DriveStore& store, int drive);

// Hangs as the drive's hang fault in `state` says: until killed, or for its seconds;
// returns at once without the fault.
void hangIfFaulted(const DriveState& state);

}  // namespace diduvuvir::vdrive
