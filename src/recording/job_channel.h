// JobChannel: what a recording job (a burn, a copy, a blank, an image stream) needs from
// the command connection that runs it, and nothing more.
//
// The command connection (CommandConnection) implements it; unit tests implement it with
// a recorder. A job never reaches into the connection otherwise, so src/recording builds
// and tests without the protocol layer.
//
// Threads: a job runs in the connection's thread, and parallel copies run in worker
// threads of the same connection. The send operations may be called from any of them:
// lines from a thread other than the connection's own are dropped (the client follows
// the connection's own writer only), and nothing at all is sent once the connection is
// offline. The wait operations (waitForService, waitForCancel, isCommandCancelled) read
// the client on the connection's own thread; a worker cannot read the client, so there
// waitForService sleeps, isCommandCancelled answers what the connection's thread found,
// and waitForCancel sleeps and then serves only what the connection forwarded to the
// worker's writer.
//
// The channel must outlive every job that uses it.
#pragma once

#include <cstddef>
#include <span>

#include "base/string_class.h"

namespace diduvuvir {

class Queue;

class JobChannel {
 public:
  virtual ~JobChannel() = default;

  // A tagged line: tag, blank, text ("HINT", "INFO", "CDRECORD", "MKISOFS"; the
  // connection drops tool lines the client did not ask to see).
  virtual void sendLine(const char* tag, const String& text) = 0;
  // A numbered line: code, blank, text. The connection adds the writer prefix its
  // protocol asks for when the calling thread holds a writer.
  virtual void sendCode(int code, const String& text) = 0;
  // As sendCode, but kept out of the connection's log: for a code whose content the job
  // logs in other words anyway (the medium found, the key read from a disc).
  virtual void sendCodeUnlogged(int code, const String& text) { sendCode(code, text); }
  // A numbered line immediately followed by `size` raw bytes, sent with one system call
  // so that nothing can come between them (the sectors of "createImage"). Throws
  // Exception "Unexpected end of outStream" when the client cannot take them.
  virtual void sendCodeWithData(int code, const String& text, const char* data,
                                std::size_t size) = 0;
  // One numbered line and its raw bytes, an element of a run for sendCodesWithData.
  struct CodeWithData {
    int code;
    String text;
    const char* data;
    std::size_t size;
  };
  // A run of numbered lines, each immediately followed by its raw bytes, in order: the
  // same as sendCodeWithData for each element, and this default does just that. A
  // connection should override it to send the whole run with one system call: the image
  // stream hands over all sectors of one read of the image pipe at once, and one call
  // per 2048-byte sector costs more than making the image. Throws as sendCodeWithData;
  // a leading part of the run may have been sent by then.
  virtual void sendCodesWithData(std::span<const CodeWithData> run) {
    for (const CodeWithData& item : run)
      sendCodeWithData(item.code, item.text, item.data, item.size);
  }
  // The final "OK" reply of the command.
  virtual void sendOK(const String& text) = 0;

  // Answers the command now with "OK burning offline" and stops all further output and
  // input: the job goes on after the client has left.
  virtual void goOffline() = 0;
  virtual bool isOffline() const = 0;

  // Waits until `job` stands at rank `limit` or better in `queue`, telling the client its
  // rank and the writers' states; 0 when served, 1 when the client cancelled or left.
  virtual int waitForService(Queue& queue, int limit, int job) = 0;
  // Waits up to `seconds` for a line from the client and serves it (the commands a
  // waiting job allows); true when the client cancelled or left. Offline it only sleeps
  // and returns false; from a worker it sleeps and serves the line the connection
  // forwarded to the worker's writer, if any (true when that line ends the wait).
  virtual bool waitForCancel(int seconds) = 0;
  // Whether the client cancelled, without waiting: true when a line the client sent is
  // "cancel" (ignoring case). Any other line stays for the command loop, which answers
  // it after the job, and while one waits nothing more is read. Once true, true for the
  // rest of the job on every thread of it: a worker cannot read the client, but learns
  // of a cancel the connection's thread read. Offline, or for a channel that cannot
  // read its client (this default): false. For the jobs that follow a tool's output
  // and ask after every line (the writes, the verification) and between the copies of
  // a burn.
  virtual bool isCommandCancelled() { return false; }

  // The path the next tool run echoes its output to (the user's tool log).
  virtual String nextToolLogName() = 0;
  // One sessions-log entry for a finished copy (with the writer the calling thread
  // holds), `type` "S", "A", "I", "C" (+"D" on a DVD), `result` "OK" or the failure.
  // Never throws: a log that cannot be written is the log's problem, not the job's.
  virtual void writeSessionsLog(const String& type, const String& result) = 0;
};

}  // namespace diduvuvir
