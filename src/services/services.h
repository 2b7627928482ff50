// Services: the shared objects of the process, handed as one bundle of references to
// every connection's Server, to HTTPServer and to the jobs they run.
//
// The bundle owns nothing. The daemon builds the objects at start-up, in their order,
// and keeps them until the process ends; a unit test builds its own set (see
// test_services.h). Everything a bundle refers to must outlive every Server and
// HTTPServer it is given to, and every job they start.
//
// The configuration is reloaded in place. The store and the accounts are replaced as a
// whole by a reload, which runs only while no command connection is open (see
// ConnectionState): the bundle refers to their slots, which stay, and a connection takes
// the object from its slot when it needs it.
//
// The members are set when the bundle is made, before any connection uses it, and not
// changed afterwards; the objects they refer to have their own locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/replaceable.h"
#include "recording/recording_counters.h"
#include "recording/timing.h"
#include "services/activity_log.h"

namespace diduvuvir {

class Accounts;
class AudioConversion;
class Config;
class Store;
class WriterQueues;
class WriterStates;
struct ConnectionState;

struct Services {
  // The configuration: items, plain fields, writers, the configuration problem.
  Config& config;
  // The accounts on the configured accounts file.
  Replaceable<Accounts>& accounts;
  // The spool store.
  Replaceable<Store>& store;
  // The runtime records of the writers, with the lock over their texts.
  WriterStates& writerStates;
  // The writer queues of the writers configured now, rebuilt with the store.
  Replaceable<WriterQueues>& queues;
  // The open-connection count, the connection numbers and the reload-pending flag.
  ConnectionState& connections;
  // What the recording jobs did since start (written and failed copies, bytes, verifier
  // differences): every job context counts into it, /metrics shows it.
  RecordingCounters& recordingCounters;
  // Carries out a configuration reload now, or defers it until the last command
  // connection has closed. Called without the connection lock held (it takes that lock
  // itself). Empty: requests are dropped.
  std::function<void()> requestReload;
  // Receives every sessions-log entry: the status history. Empty: nobody does.
  SessionEntrySink sessionEntries;
  // Every time limit of the connections, the jobs and their tools: the send time-out of
  // a command client, the drive queries, the tools' silence limits (tests lower them).
  Timing timing = Timing();
};

// A store built from the configuration now in force (StoreSettings::fromConfig) that
// hands `audio` (may be null) to its sessions and pauses its writes while one of the
// configured writers in `writers` runs short of data. `audio` and `writers` must
// outlive the store. Throws as the Store constructor.
std::unique_ptr<Store> newStore(const Config& config, AudioConversion* audio,
                                const WriterStates& writers);

}  // namespace diduvuvir
