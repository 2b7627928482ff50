// ConnectionLogs: what one command connection writes to the activity logs: the names of
// its tool logs, its sessions-log entries and, when it ends, its connects-log line with
// the bytes its uploads announced.
//
// Reads the connection's identity, open session and options (all of which must outlive
// it). Any thread of the connection may call it: a parallel burn's workers draw tool log
// names and write sessions-log entries on their own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "base/string_class.h"

namespace diduvuvir {

class ClientIdentity;
class OptionSet;
class SessionSlot;
struct Services;

class ConnectionLogs {
 public:
  ConnectionLogs(const Services& services, const ClientIdentity& identity, const SessionSlot& slot,
                 const OptionSet& options)
      : services_(services), identity_(identity), slot_(slot), options_(options) {}
  ConnectionLogs(const ConnectionLogs&) = delete;
  ConnectionLogs& operator=(const ConnectionLogs&) = delete;

  // The path the next tool run of this connection echoes its output to; each call gives
  // a new name. Throws as the configuration getter of logDir.
  String nextToolLogName();
  // One sessions-log entry for a finished copy, with the writer the calling thread holds;
  // the preparation time runs from the session's opening (from `burnStartTime` itself
  // with `withoutSession`: a disc copy) to `burnStartTime`, when the write began.
  // Failures are logged, never thrown.
  void writeSessionsLog(const String& type, const String& result, std::time_t burnStartTime,
                        bool withoutSession);
  // An upload announced `count` bytes.
  void countTransferred(std::uint64_t count) { bytesTransferred_ += count; }
  // The connects-log line of the ending connection. Failures are logged, never thrown.
  void writeConnectsLog();

 private:
  const Services& services_;
  const ClientIdentity& identity_;
  const SessionSlot& slot_;
  const OptionSet& options_;
  std::atomic<std::uint64_t> bytesTransferred_{0};
  std::mutex toolLogLock_;
  int toolLogCounter_ = 0;
};

}  // namespace diduvuvir
