// TestServices: a whole bundle of shared objects for one unit test, so that tests never
// share (or have to restore) the objects of another test.
//
// The configuration has its built-in items and nothing read from a file; the writer
// records and the connection state are fresh. The accounts and the store are built from
// the configuration at their first use (set accountsFile or spoolDir before that), the
// store without audio converters. No reload requester and no receiver of sessions-log
// entries are installed; a test sets services.requestReload or services.sessionEntries
// before a handler starts. The object must outlive every handler made with `services`.
#pragma once

#include <memory>

#include "base/replaceable.h"
#include "config/accounts.h"
#include "config/config.h"
#include "recording/recording_counters.h"
#include "services/connection_state.h"
#include "services/services.h"
#include "spool/store.h"
#include "writers/writer_queues.h"
#include "writers/writer_state.h"

namespace diduvuvir::testing_util {

struct TestServices {
  TestServices() { config.createItems(); }
  TestServices(const TestServices&) = delete;
  TestServices& operator=(const TestServices&) = delete;

  Config config;
  WriterStates writerStates;
  ConnectionState connections;
  RecordingCounters recordingCounters;
  Replaceable<Accounts> accounts{
      [this] { return std::make_unique<Accounts>(config.accountsFile); }};
  Replaceable<Store> store{[this] { return newStore(config, nullptr, writerStates); }};
  Replaceable<WriterQueues> queues{[this] { return WriterQueues::initQueues(config); }};
  Services services{.config = config,
                    .accounts = accounts,
                    .store = store,
                    .writerStates = writerStates,
                    .queues = queues,
                    .connections = connections,
                    .recordingCounters = recordingCounters,
                    .requestReload = {},
                    .sessionEntries = {}};
};

}  // namespace diduvuvir::testing_util
