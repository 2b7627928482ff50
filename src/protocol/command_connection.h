// CommandConnection: one command connection's line protocol over its ByteTransport, and
// the JobChannel its jobs talk through.
//
// The line protocol: every command gets exactly one "OK" or "ERR" line (the connection
// counts what is owed; a second reply to a command is dropped and logged); everything
// else is a tagged line (tag, blank, text) or a code line (number, blank, text). A line
// never spans two: texts are cut at 8190 characters and at their first line feed.
// Tagged and code lines are sent only by the connection's own thread (the one that made
// it), so workers may call the send operations freely; nothing at all is sent once the
// connection is offline.
//
// Sending: the replies of command lines that arrived together go out together. A
// command's OK or ERR waits in the ReplyOutput while the input already holds the next
// complete command line (the loop serves it at once, without waiting); everything
// else, a tagged or code line, a reply sent by a worker and a reply after which the loop
// would have to wait for input, sends whatever waits at once. Before every wait (for
// input, for a writer or a medium, between the steps of a job) the waiting lines go out
// too. A client that takes nothing for the send time-out is given up: the image stream
// of a job ends with "client does not read", later lines are dropped, and the
// connection ends after the command.
//
// As a JobChannel it keeps what belongs to the job running now (beginJob): when its write
// started, for the sessions log, and whether the client cancelled it, which the job's
// workers cannot read from the client themselves. Every operation of a job ends with a
// flush: a job may wait for minutes after any of them (for its tool, its writer, the
// disc), and what it sent must not wait with it.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "net/byte_transport.h"
#include "protocol/code_run.h"
#include "protocol/command_input.h"
#include "protocol/reply_output.h"
#include "protocol/writer_wait.h"
#include "recording/job_channel.h"

namespace diduvuvir {

class ConnectionLogs;
class OptionSet;
class Thread;
class WriterStates;

class CommandConnection : public JobChannel {
 public:
  // A reply text keeps at most this many characters.
  static constexpr int kMaxReplyLength = 8190;

  // Over `transport` (null: a connection without a client: nothing is read or sent),
  // on the calling thread, which becomes the connection's own. The code lines carry the
  // held writer's prefix from protocol 5 of `options` on; `connectionNumber` names the
  // connection in the log; the jobs' log names and entries go to `logs`; the waits ask
  // `hooks`. Everything given must outlive the connection.
  CommandConnection(std::unique_ptr<ByteTransport> transport, WriterStates& writers,
                    OptionSet& options, HolderToken holder, int connectionNumber,
                    std::chrono::milliseconds sendTimeout, ConnectionLogs& logs,
                    WriterWait::Hooks& hooks);
  // Sends what waits.
  ~CommandConnection() override;
  CommandConnection(const CommandConnection&) = delete;
  CommandConnection& operator=(const CommandConnection&) = delete;

  // ---- Replies and lines ----
  // "OK " + text and "ERR " + text; sent only when a reply is owed.
  void sendOK(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void sendOK(const String& text) override;
  void sendError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // tag + " " + text, from the connection's thread only; "CDRECORD" and "MKISOFS" lines
  // only when the client switched them on (showToolLines).
  void sendLine(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void sendLine(const char* tag, const String& text) override;
  // A code line that never carries the writer prefix: the digest lines of "linkFile" and
  // the writer report of a waiting client, sent while the connection holds no writer.
  // Own thread only; logged when level < 10.
  void sendCodeLine(int code, const String& text, int level);
  // One reply more is owed (a command line was taken).
  void countCommand() { openCommands_.fetch_add(1); }
  // Settles the reply owed without sending one (a wait command outside a wait).
  void dropReply();
  // While set (the greeting), tagged lines wait for the reply that ends them.
  void holdLines(bool hold) { holdLines_ = hold; }
  // The tool output a client sees only once it asks for it.
  enum class ToolLines { kCdrecord, kMkisofs };
  // Switches the client's "CDRECORD" or "MKISOFS" lines on.
  void showToolLines(ToolLines lines);
  // Sends the lines that wait for the next send. Whoever is about to wait calls it.
  void flushReplies();
  // True once a send failed or the client stopped reading: nothing reaches it any more.
  bool outputFailed() const { return outputFailed_.load(); }
  // True on the connection's own thread (not on one of its workers).
  bool onOwnThread() const;
  // Stops all further output without a reply: the command replied already
  // ("--reserveWriterOffline"), or the waiting job was sent offline ("setBurnOffline").
  void goOfflineSilently() { offline_ = true; }

  // The reading side and the wait for writers.
  CommandInput& input() { return input_; }
  WriterWait& waits() { return wait_; }

  // ---- JobChannel ----
  // Starts a job: no cancel read yet, and the write starts at `burnStartTime` (0: when
  // the job says, by setBurnStartTime, or else when the entry is written); with
  // `withoutSession` the job writes no session of the connection (a disc copy) and its
  // sessions-log entries show no preparation time.
  void beginJob(std::time_t burnStartTime = 0, bool withoutSession = false);
  void setBurnStartTime(std::time_t when) { burnStartTime_ = when; }
  void sendCode(int code, const String& text) override;
  void sendCodeUnlogged(int code, const String& text) override;
  void sendCodeWithData(int code, const String& text, const char* data, std::size_t size) override;
  void sendCodesWithData(std::span<const CodeWithData> run) override;
  // Answers the command with "OK burning offline" and stops all further output. On any
  // other thread than the connection's own (a worker of a parallel burn) it does nothing.
  void goOffline() override;
  bool isOffline() const override;
  int waitForService(Queue& queue, int limit, int job) override;
  bool waitForCancel(int seconds) override;
  bool isCommandCancelled() override;
  String nextToolLogName() override;
  void writeSessionsLog(const String& type, const String& result) override;

 private:
  // False for the tool lines the client did not switch on.
  bool tagAllowed(const char* tag) const;
  // A code line of a job: logged when level < 10, with the writer prefix.
  void sendJobCode(int code, const String& text, int level);
  void sendFormatted(const char* prefix, bool isReply, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));
  // `isReply`: an OK or ERR line (see writeLine).
  void sendText(const char* prefix, std::string_view text, bool isReply = false);
  // The OK/ERR rule: false (and the log line) when no reply is owed.
  bool takeReplyOwed();
  // Hands `line` to the output. Sends at once unless the line may wait for the next (see
  // the header comment). A line sent to a client that left is simply lost.
  void writeLine(std::string_view line, bool isReply);
  // The raw-data sends: whatever waits, then `pieces` (lines and data as `kinds` says). Throws
  // Exception "client does not read" or "Unexpected end of outStream" when they could not all go
  // out.
  void sendPieces(std::span<const iovec> pieces, std::span<const PieceKind> kinds);
  // Sends what waits. REQUIRES: sendLock_ held.
  void flushLocked();
  // Records the output's state after a send (the first failure is logged).
  void noteOutput(ReplyOutput::State state);
  // The text of a code line: with the writer prefix where the protocol asks for one.
  String codeText(const String& text) const;

  std::unique_ptr<ByteTransport> transport_;
  WriterStates& writers_;
  const OptionSet& options_;
  const int connectionNumber_;
  ConnectionLogs& logs_;
  Thread* const thread_;
  CommandInput input_;
  WriterWait wait_;
  std::atomic<int> openCommands_{0};
  std::atomic<bool> offline_{false};
  bool showCdrecord_ = false;
  bool showMkisofs_ = false;
  // Keeps whole lines whole when a worker and the connection thread send at once;
  // guards output_.
  std::mutex sendLock_;
  // The sending side; null for a connection without a client.
  std::unique_ptr<ReplyOutput> output_;
  std::atomic<bool> outputFailed_{false};
  bool holdLines_ = false;
  // The job now running.
  std::atomic<std::time_t> burnStartTime_{0};
  std::atomic<bool> withoutSession_{false};
  // The client cancelled the job: once the connection's thread has read the cancel,
  // every thread of the job sees it (isCommandCancelled, waitForCancel).
  std::atomic<bool> cancelled_{false};
  // The lines of the image stream's runs (sendCodesWithData, own thread only), kept so
  // that a run allocates nothing.
  CodeRun run_;
};

}  // namespace diduvuvir
