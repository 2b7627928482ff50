// ConnectionChannel: the JobChannel of a command connection. The recording jobs talk to
// their client and to the connection's logs through it; it forwards to the Server's own
// reply, wait and log operations and keeps what belongs to one job of the connection:
// when its "burnSession" started (the sessions log reports the writing time) and the
// tool log counter, which workers of the connection share, and whether the client
// cancelled the job, which the workers cannot read from the client themselves.
//
// Made by the command handler for the duration of one job; `server` must outlive it.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>

#include "recording/job_channel.h"

namespace diduvuvir {

class Server;

class ConnectionChannel : public JobChannel {
 public:
  explicit ConnectionChannel(Server& server);

  void sendLine(const char* tag, const String& text) override;
  void sendCode(int code, const String& text) override;
  void sendCodeUnlogged(int code, const String& text) override;
  void sendCodeWithData(int code, const String& text, const char* data, std::size_t size) override;
  void sendCodesWithData(std::span<const CodeWithData> run) override;
  void sendOK(const String& text) override;
  void goOffline() override;
  bool isOffline() const override;
  int waitForService(Queue& queue, int limit, int job) override;
  bool waitForCancel(int seconds) override;
  bool isCommandCancelled() override;
  String nextToolLogName() override;
  void writeSessionsLog(const String& type, const String& result) override;

  // When the write started, for the sessions log; now when not set.
  void setBurnStartTime(std::time_t when) { burnStartTime_ = when; }
  // The job writes no session of the connection (a disc copy): its sessions-log entries
  // show no preparation time, whatever session the connection opened before.
  void setWithoutSession() { withoutSession_ = true; }

 private:
  Server& server_;
  std::atomic<std::time_t> burnStartTime_{0};
  std::atomic<bool> withoutSession_{false};
  // The client cancelled this job: once the connection's thread has read the cancel,
  // every thread of the job sees it (isCommandCancelled, waitForCancel).
  std::atomic<bool> cancelled_{false};
};

}  // namespace diduvuvir
