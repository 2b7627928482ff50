#include "protocol/connection_channel.h"

#include <unistd.h>

#include "protocol/server.h"
#include "writers/writer_state.h"

namespace diduvuvir {

ConnectionChannel::ConnectionChannel(Server& server) : server_(server) {}

// Every operation of a job ends with a flush: a job may wait for minutes after any of
// them (for its tool, its writer, the disc), and what it sent must not wait with it.
// The flush also sends what the connection had sent before the job went offline.

void ConnectionChannel::sendLine(const char* tag, const String& text) {
  server_.sendLine(tag, text);
  server_.flushReplies();
}

void ConnectionChannel::sendCode(int code, const String& text) {
  server_.sendJobCode(code, text, 5);
  server_.flushReplies();
}

void ConnectionChannel::sendCodeUnlogged(int code, const String& text) {
  // Levels from 10 on are never logged.
  server_.sendJobCode(code, text, 10);
  server_.flushReplies();
}

void ConnectionChannel::sendCodeWithData(int code, const String& text, const char* data,
                                         std::size_t size) {
  server_.sendCodeWithData(code, text, data, size);
}

void ConnectionChannel::sendCodesWithData(std::span<const CodeWithData> run) {
  server_.sendCodesWithData(run);
}

void ConnectionChannel::sendOK(const String& text) {
  server_.sendOK(text);
  server_.flushReplies();
}

void ConnectionChannel::goOffline() { server_.goOffline(); }

bool ConnectionChannel::isOffline() const {
  server_.flushReplies();
  return server_.isOffline();
}

int ConnectionChannel::waitForService(Queue& queue, int limit, int job) {
  if (cancelled_.load()) return 1;
  // A worker stops waiting for its writer once the connection's thread read a cancel.
  const int result =
      server_.waitForService(queue, limit, job, [this] { return cancelled_.load(); });
  // The cancel that ended the connection's own wait is the whole job's.
  if (result == 1 && server_.takePendingCancel()) cancelled_.store(true);
  return result;
}

bool ConnectionChannel::waitForCancel(int seconds) {
  // A job that cancelled one copy waits for no disc for another.
  if (cancelled_.load()) return true;
  const unsigned pause = static_cast<unsigned>(seconds > 0 ? seconds : 0);
  server_.flushReplies();
  if (server_.isOffline()) {
    ::sleep(pause);
    return false;
  }
  if (!server_.onOwnThread()) {
    // A worker cannot read the client, but the connection's job hands it the lines the
    // client addressed to the worker's writer ("W<n> ..."); they are served here.
    ::sleep(pause);
    return server_.filterCancel(false);
  }
  const bool end = server_.filterCancel(server_.lineReadable(seconds));
  // The cancel that ended the connection's own wait is the whole job's: the workers
  // writing meanwhile stop too, and the line is taken, not dispatched afterwards.
  if (end && server_.takePendingCancel()) cancelled_.store(true);
  return end;
}

bool ConnectionChannel::isCommandCancelled() {
  server_.flushReplies();
  // Only the connection's own thread reads the client; the workers of a parallel burn
  // learn of its cancel here. Offline the client's lines are no longer read at all.
  if (cancelled_.load()) return true;
  if (server_.isOffline() || !server_.isCommandCancelled()) return false;
  cancelled_.store(true);
  return true;
}

String ConnectionChannel::nextToolLogName() { return server_.nextToolLogName(); }

void ConnectionChannel::writeSessionsLog(const String& type, const String& result) {
  const std::time_t load = burnStartTime_.load();
  const std::time_t start = load != 0 ? load : std::time(nullptr);
  // The preparation time is the time from the session's opening to the write's start.
  server_.logSession(type, result, withoutSession_.load() ? start : server_.sessionTime(), start);
}

}  // namespace diduvuvir
