// OptionSet: the session options of one command connection and the lock its jobs read
// them under.
//
// The "set..." commands change the options on the connection's thread; a waiting job
// changes them there too (the accept commands a client sends during a disc wait), while
// the jobs of a parallel burn read them on their own threads, and a worker serves the
// lines forwarded to its writer. Those changes and those reads hold lock().
#pragma once

#include <mutex>

#include "recording/session_options.h"

namespace diduvuvir {

class OptionSet {
 public:
  // Longest text kept of an option such as a volume ID or a key.
  static constexpr int kMaxKeyLength = 32;

  OptionSet() { reset(); }
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  SessionOptions& values() { return values_; }
  const SessionOptions& values() const { return values_; }
  // The protocol level the client announced (1 until it does).
  int protocol() const { return values_.protocol; }
  // Held around changes during a job and around every read of a job's workers.
  std::mutex& lock() { return lock_; }

  // Gives the options their reset values; the protocol level and whether an "inf" track
  // was uploaded stay, and three options depend on the protocol level.
  void reset() {
    const int protocol = values_.protocol;
    const bool hasInfFiles = values_.hasInfFiles;
    values_ = SessionOptions();
    values_.protocol = protocol;
    values_.hasInfFiles = hasInfFiles;
    values_.closeCD = values_.Joliet = values_.rockRidge = protocol == 1;
  }

 private:
  SessionOptions values_;
  std::mutex lock_;
};

}  // namespace diduvuvir
