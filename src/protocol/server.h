// Server: the handler of one command connection, and its subclasses DVDplusRW and
// ServerPro.
//
// The connection's thread makes one ServerPro on its stack over the connection's
// descriptor and calls run(): the greeting and admission, then one command line at a time
// until the client quits, the input ends, a line carries control characters or admission
// was refused. The handler does not own the descriptor (the connection's Socket does and
// ends the connection after the handler is gone). It reads command lines through its own
// stdio stream, which takes its bytes from the connection's InputStream when one is
// given (so that what an earlier reader buffered is not lost) or else straight from the
// descriptor; closing the stream never closes the descriptor.
//
// Sending: the replies of command lines that arrived together go out together. A
// command's OK or ERR waits in the connection's ReplyOutput while the input already
// holds the next complete command line (the loop serves it at once, without waiting);
// everything else, a tagged or code line, a reply sent by a worker and a reply after
// which the loop would have to wait for input, sends whatever waits at once. Before
// every wait (for input, for a writer or a medium, between the steps of a job) the
// waiting lines go out too, and so they do when the handler ends. A client that takes
// nothing for the send time-out (Services::sendTimeout) is given up: the image stream
// of a job ends with "client does not read", later lines are dropped, and the
// connection ends after the command.
//
// The line protocol: every command gets exactly one "OK" or "ERR" line (`openCommands`
// counts what is owed; a second reply to a command is dropped and logged); everything
// else is a tagged line (tag, blank, text) or a code line (number, blank, text). A line
// never spans two: texts are cut at 8190 characters and at their first line feed.
// Tagged and code lines are sent only by the connection's own thread, so workers may
// call the send operations freely; nothing at all is sent once `offline` is set.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/string_class.h"
#include "protocol/project_file.h"
#include "protocol/reply_output.h"
#include "recording/job_channel.h"
#include "recording/session_options.h"
#include "services/activity_log.h"
#include "services/services.h"
#include "spool/byte_source.h"
#include "spool/local_link.h"
#include "spool/session_waiter.h"
#include "writers/writer_state.h"

namespace diduvuvir {

class Accounts;
class ConnectionChannel;
struct JobContext;
class ByteSource;
class Config;
class InputStream;
class Queue;
class Session;
class Store;
class Thread;
class WriterState;
class WriterStates;
struct ConnectionState;

// One command line split into words: word[0] is the command as the client spelled it,
// word[1] to word[5] its decoded arguments (empty when missing). `count` is the number
// of words as C's scanning of six "%s" reports it: -1 for a line without any word.
struct Command {
  static constexpr int kMaxWords = 6;
  std::array<String, kMaxWords> word;
  int count = -1;
  // The option flag of the table row, for the rows that just switch one on.
  bool SessionOptions::*flag = nullptr;
  // Number of arguments (words after the command).
  int args() const { return count - 1; }
};

class Server : public SessionWaiter {
 public:
  // Size of the command line buffer (a line keeps at most 1023 bytes).
  static constexpr int kLineBufferSize = diduvuvir::kLineBufferSize;
  // A reply text keeps at most this many characters.
  static constexpr int kMaxReplyLength = 8190;
  // Longest text kept of an option such as a volume ID or a key.
  static constexpr int kMaxKeyLength = 32;

  // Counts the connection, takes the next connection number, records the calling thread
  // as the connection's own and opens the input stream: over `input` when given (it must
  // read `fd` and outlive the handler), else over `fd` itself. A descriptor below 0
  // makes a handler without a client (nothing is read or sent). The shared objects are
  // those of `services`, which must outlive the handler.
  Server(const Services& services, int fd, InputStream* input = nullptr);
  // Closes the open session (deleting a temporary session's directory) and the project
  // file, closes the input stream, writes the connects-log line, lowers the connection
  // count and repeats a pending reload request. Never throws.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // greet, then serveOneCommand until done. Exceptions from the greeting's configuration
  // reads pass to the caller.
  void run();
  // The INFO line, the hints, the greeting file and the admission reply.
  void greet();
  // Reads (or takes the pending) command line and dispatches it; every exception of the
  // command becomes its ERR line.
  void serveOneCommand();

  // ---- Replies ----
  // "OK " + text and "ERR " + text; sent only when a reply is owed.
  void sendOK(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void sendOK(const String& text);
  void sendError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void sendError(const String& text);
  // tag + " " + text, from the connection's thread only; "CDRECORD" and "MKISOFS" lines
  // only when the client switched them on.
  void sendLine(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void sendLine(const char* tag, const String& text);
  // code + " " + text from the connection's thread only; logged when level < 10. Above
  // protocol 4 the text is prefixed with "W<writer> " when the held writer is active.
  // Throws Exception "Internal error: Has no writer" when the calling thread holds none.
  void sendCode(int code, const String& text, int level);
  // A code line that needs no writer and never carries the writer prefix: the digest
  // lines of "linkFile" and the writer report of a waiting client, which are sent while
  // the connection holds no writer. Otherwise as sendCode (own thread only, logged when
  // level < 10).
  void sendCodeLine(int code, const String& text, int level);
  // A code line (with the writer prefix sendCode would give it, when the calling thread
  // holds an active writer) followed at once by `size` raw bytes, in one system call so
  // that no other line can come between them. Not logged. From the connection's thread
  // only; nothing is sent offline. Throws Exception "Unexpected end of outStream" when
  // the client cannot take them.
  // A job's code line: as sendCode where the calling thread holds a writer, as
  // sendCodeLine where it holds none (an image streamed to the client).
  void sendJobCode(int code, const String& text, int level);
  void sendCodeWithData(int code, const String& text, const char* data, std::size_t size);
  // A run of such lines, each followed by its bytes, sent with as few system calls as
  // the socket takes (one vector of pieces): the sectors of an image come by the
  // hundred. Throws as sendCodeWithData; a leading part may have been sent by then.
  void sendCodesWithData(std::span<const JobChannel::CodeWithData> run);
  // Answers the command with "OK burning offline" and stops all further output: the job
  // goes on after the client has left. On any other thread than the connection's own
  // (a worker of a parallel burn) it does nothing.
  void goOffline();
  // True on the connection's own thread (not on one of its workers).
  bool onOwnThread() const;
  // Sends the lines that wait for the next send. Whoever is about to wait calls it.
  void flushReplies();
  // True once a send failed or the client stopped reading: nothing reaches it any more.
  bool outputFailed() const { return outputFailed_.load(); }
  // The path the next tool run of this connection echoes its output to. Any thread of
  // the connection may ask; each call gives a new name. Throws as the configuration
  // getter of logDir.
  String nextToolLogName();
  // One sessions-log entry for a finished copy, with the writer the calling thread holds
  // and the connection's identity; the preparation time runs from `sessionTime` to
  // `burnStartTime`, when the write began. Failures are logged, never thrown.
  void logSession(const String& type, const String& result, std::time_t sessionTime,
                  std::time_t burnStartTime);

  // True when the client sent "cancel" (ignoring case); any other line read here stays
  // pending as the next command, and while one is pending nothing more is read. Never
  // waits; false on other threads.
  bool isCommandCancelled();
  // After a wait ended on a client line: when that line, still pending, is "cancel" (as
  // isCommandCancelled reads it), takes it (it is not dispatched) and returns true.
  // False on other threads and for any other line, which stays pending.
  bool takePendingCancel();
  // Serves the commands allowed while a job waits for its writer or a medium and
  // forwards commands addressed ("W<n> ...") to the connection's other writers, those its
  // workers hold. `lineReady`: a line can be read now (see lineReadable). True means the
  // wait should end: the client is gone, or sent a command that the command loop must
  // serve (it stays pending). Throws Exception "Internal error: Has no writer" when the
  // calling thread holds no writer, "invalid integer <...>" for a bad writer number and
  // "Has no writer W<n>" for a writer the connection does not hold (nothing is
  // forwarded).
  bool filterCancel(bool lineReady);
  // True when a command line can be read within `seconds`: bytes already buffered in
  // the input stream count at once (a select on the descriptor would miss them). Waits
  // on the connection must use this rather than waitReadable on the stream.
  bool lineReadable(int seconds);

  // Waits until the rank of `job` in `queue` is at most `limit`: polls once a second,
  // sends "HINT" "rank N" (N = rank - limit) whenever the rank improves, reports the
  // writers, and lets the client's lines end the wait (filterCancel; without a held
  // writer the same commands are served, minus the tray reload). Returns 0 when served,
  // 1 when the client cancelled or left.
  int waitForService(Queue& queue, int limit, int job) override;
  // The same, where `stop` (asked once a second on a thread that cannot read the
  // client: a worker, or while offline) may end the wait as a cancel does.
  int waitForService(Queue& queue, int limit, int job, const std::function<bool()>& stop);

  // ---- Checks the commands use ----
  // Throws Exception "Not logged in." when the connection is not logged in.
  void requireLogin() const;
  // Throws Exception "no open session" when no session is open.
  void requireSession() const;
  // Throws Exception "file name contains /../" when a component of `name` is "..".
  static void checkName(const String& name);
  // Undoes the argument escaping of the connection's protocol level.
  void decodeArgument(String& word) const;
  // Escapes a name for a reply line: '!' to '~' except '%' stay, UTF-8 sequences of two
  // and three bytes become their code, and every other byte or code becomes "%XX" (up
  // to 255) or "%uXXXX".
  static String encodeText(const char* text);
  // Gives the session options their reset values (three of them depend on protocol).
  void resetOptions();

  // The medium check of "setMedium" for types other than CD-R and CD-RW: throws
  // "No <name> writer available!" when no writer can write `name`. A plain Server
  // writes no DVDs.
  virtual void checkFeature(const String& name);

  // ---- State the commands and the recording code read ----
  SessionOptions& options() { return options_; }
  const SessionOptions& options() const { return options_; }
  int protocol() const { return options_.protocol; }
  const String& user() const { return user_; }
  const String& passwordHash() const { return passwordHash_; }
  const String& clientSystem() const { return clientSystem_; }
  const String& clientSystemVersion() const { return clientSystemVersion_; }
  const String& clientUserID() const { return clientUserID_; }
  const String& clientUserName() const { return clientUserName_; }
  const String& peerName() const { return peerName_; }
  int connectionNumber() const { return connectionNumber_; }
  // How the writers this connection reserves name it.
  HolderToken holderToken() const { return holderToken_; }
  std::time_t startTime() const { return startTime_; }
  Thread* thread() const { return thread_; }
  bool isDone() const { return done_; }
  bool isOffline() const { return offline_.load(); }
  bool showCdrecord() const { return showCdrecord_; }
  bool showMkisofs() const { return showMkisofs_; }
  bool isLoggedIn() const { return !passwordHash_.equals("unknown"); }
  bool hasSession() const { return session_ != nullptr; }
  // The open session, or null.
  Session* session() const { return session_.get(); }
  // The directory name of the temporary session of this connection; empty when none.
  const String& temporaryName() const { return temporaryName_; }
  // When the current session was opened.
  std::time_t sessionTime() const { return sessionTime_; }
  // Closes the open session, if any (the directory stays).
  void closeSession();
  std::uint64_t bytesTransferred = 0;
  // Whether the tray is reloaded before a verification: a DVD write whose tool reloaded
  // the tray itself clears it, the verification sets it again. Atomic: the workers of a
  // parallel burn verify their copies on their own threads.
  std::atomic<bool> reloadBeforeVerify{true};

 protected:
  // The shared objects of the bundle the handler was made with (see services.h). The
  // store and the accounts are taken from their slots at every call.
  const Services& services() const { return services_; }
  Config& config() const;
  Accounts& accounts() const;
  Store& store() const;
  WriterStates& writerStates() const;
  ConnectionState& connectionState() const;
  // Hands a reload request to the bundle's requester, if it has one.
  void requestReload() const;

  // The capability hints of the greeting.
  virtual void sendHints();
  // Loads the held writer's tray again so that a waiting job looks at the medium anew
  // (after the client changed how the medium is judged), with cdrecord "-load"; a
  // failure is logged.
  virtual void loadTray(WriterState& writer);
  // Reports the writers to a client that waits in a queue; the base says nothing.
  virtual void reportWriters();

  // The upload steps of "putFileStart", "putFileContinue" and "putFileEnd". The base
  // versions call the open session's operations of the same names (`argument` is the
  // optional second word of "putFileStart", unused here); putFileContinue replies
  // "file continued" itself. REQUIRES: a session is open.
  virtual void putFileStart(const String& name, const String& argument);
  virtual void putFileContinue(ByteSource& input, long long count);
  virtual void putFileEnd(int mode, std::time_t time);

  // The stream command lines are read from; uploads read their bytes from it too, so
  // that the command stream stays in step. Null for a handler without a client.
  std::FILE* inStream() const { return inStream_.get(); }

  // The connection's bytes for an upload: what the command stream has buffered first,
  // then straight from the connection into the caller's buffer, saving the copy
  // through the stream's buffer. Still a FileSource over inStream(), for readers that
  // need the stream itself.
  class UploadSource : public FileSource {
   public:
    explicit UploadSource(const Server& server) : FileSource(server.inStream()), server_(server) {}
    std::size_t read(char* data, std::size_t length) override;

   private:
    const Server& server_;
  };

  // Runs one command from the line buffer (the dispatcher).
  void dispatch();

  // One reply more is owed (a command line was taken).
  void countCommand() { openCommands_.fetch_add(1); }
  int openCommands() const { return openCommands_.load(); }

  // ---- The command handlers (dispatcher.cc, commands_*.cc) ----
  friend struct CommandTable;
  void cmdNothing(const Command& c);
  void cmdWaitOnly(const Command& c);
  void cmdSystem(const Command& c);
  void cmdUser(const Command& c);
  void cmdSetProtocol(const Command& c);
  void cmdQuit(const Command& c);
  void cmdLogin(const Command& c);
  void cmdChangePassword(const Command& c);
  void cmdNewAccount(const Command& c);
  void cmdResetOptions(const Command& c);
  void cmdSetFlag(const Command& c);
  void cmdSetShowCdrecord(const Command& c);
  void cmdSetShowMkisofs(const Command& c);
  void cmdSetWaitForEmptyCD(const Command& c);
  void cmdSetOverburn(const Command& c);
  void cmdSetVerify(const Command& c);
  void cmdSetWriter(const Command& c);
  void cmdSetCopies(const Command& c);
  void cmdSetSpeed(const Command& c);
  void cmdSetMedium(const Command& c);
  void cmdSetVolumeID(const Command& c);
  void cmdSetWriteProtection(const Command& c);
  void cmdSetAcceptKey(const Command& c);
  void cmdSetBootImage(const Command& c);
  void cmdSetProjectInfo(const Command& c);
  // Sessions (commands_session.cc).
  void cmdNewSession(const Command& c);
  void cmdOpenSession(const Command& c);
  void cmdCloseSession(const Command& c);
  void cmdGetSessionInfo(const Command& c);
  void cmdListSessions(const Command& c);
  // Uploads (commands_files.cc).
  void cmdPutFileStart(const Command& c);
  void cmdPutFileContinue(const Command& c);
  void cmdPutFileEnd(const Command& c);
  void cmdPutFile(const Command& c);
  void cmdPutDummy(const Command& c);
  void cmdPutTrack(const Command& c);
  void cmdMkdir(const Command& c);
  void cmdRemove(const Command& c);
  // The export directory (commands_export.cc).
  void cmdLinkFile(const Command& c);
  void cmdLinkTrack(const Command& c);
  void cmdList(const Command& c);
  void cmdStat(const Command& c);
  // Projects (commands_projects.cc).
  void cmdSaveProject(const Command& c);
  void cmdLoadProject(const Command& c);
  void cmdListProjects(const Command& c);
  // Jobs (commands_burn.cc).
  void cmdBurnSession(const Command& c);
  void cmdBurnCopy(const Command& c);
  void cmdBlank(const Command& c);
  void cmdCreateImage(const Command& c);

  // The context of a job of this connection, talking through `channel`.
  JobContext jobContext(ConnectionChannel& channel);
  // Installs the hooks that refer to `context` itself (the drive queries with the medium
  // identity checks, the DVD runs); `context` must stay where it is while a job runs.
  void installHooks(JobContext& context);
  // The preparer text of an image: the base keeps it, ServerPro puts the client's key in
  // front.
  virtual String makePreparer(const String& text) const;
  // Checks every link of the open session again as "linkFile" checked it: a link (or a
  // link inside a linked directory) that now leads out of the export directory refuses
  // the job with "file name contains link", and so does a client's own file linked for
  // an upload that local users may no longer read.
  void recheckLinks();

  // "newSession" and "openSession".
  void openSession(const Command& c, bool isNew);
  // Sends the digest lines (711 progress, 710 digest) of `path` under `name`; a
  // directory is walked as export_tree::forEachFile walks it (each directory once, only
  // what resolves within `root`, a bounded depth).
  void sendDigests(const String& path, const String& name, const std::string& root);
  // Records the command line in the open project file when it is a project command
  // (and replies); closes the file before any other command but "list". True when the
  // line was recorded.
  bool recordProjectLine(const String& command);
  // Closes the project file, if open.
  void closeProject();

  // The line buffer: the current command line, NUL-terminated.
  char lineBuffer_[kLineBufferSize] = {};
  // Line store files this connection has made (saveLineStr bounds them).
  int lineStoreFiles_ = 0;
  bool linePending_ = false;
  // The beginning of a line readLineNow could not complete yet.
  std::string partialLine_;
  // readInput reports "nothing now" instead of waiting (readLineNow only).
  bool readsNow_ = false;
  bool done_ = false;

 private:
  // Formats into the reply limit, cuts at the first line feed, appends one, and sends.
  void sendFormatted(const char* prefix, bool isReply, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));
  // `isReply`: an OK or ERR line (see writeLine).
  void sendText(const char* prefix, std::string_view text, bool isReply = false);
  // The OK/ERR rule: false (and the log line) when no reply is owed.
  bool takeReplyOwed();
  // filterCancel's handling of one line; `own` is the held writer, or null while the
  // connection waits for something other than a writer (a place among the sessions).
  bool filterLine(WriterState* own, String text, bool fromRecord);
  bool tagAllowed(const char* tag) const;
  // Hands `line` to the output; `isReply`: the line is a command's OK or ERR. Sends
  // at once unless the line may wait for the next (see the header comment). A line
  // sent to a client that left is simply lost.
  void writeLine(std::string_view line, bool isReply);
  // The raw-data sends: whatever waits, then `pieces`. Throws Exception "client does
  // not read" or "Unexpected end of outStream" when they could not all go out.
  void sendPieces(std::span<const iovec> pieces);
  // Sends what waits. REQUIRES: sendLock_ held.
  void flushLocked();
  // Records the output's state after a send (the first failure is logged).
  void noteOutput(ReplyOutput::State state);
  // True when a complete command line is already at hand: pending, begun, or buffered
  // in the command stream or in the InputStream under it. Own thread only.
  bool nextLineBuffered() const;
  // Whether a line the client sent during a job is its cancel: "cancel", ignoring case,
  // in its first six characters.
  static bool isCancelLine(const char* line);
  // The text of a code line: with the writer prefix where the protocol asks for one.
  String codeText(const String& text) const;
  // Reads one line of at most 1023 bytes into the line buffer, waiting as long as it
  // takes; false at end of input. A line begun by readLineNow is completed.
  bool readLine();
  // What readLineNow found.
  enum class LineNow { kLine, kNotYet, kEnd };
  // Reads a line into the line buffer only as far as the client has sent it: a line
  // still incomplete is kept back (kNotYet) and completed by a later call or by
  // readLine. A job reads its client this way, so a client that sends half a line and
  // then nothing (or a byte a second) cannot hold up the job. kEnd at end of input.
  LineNow readLineNow();
  // The read function of the input stream.
  static ssize_t readInput(void* cookie, char* data, std::size_t size);

  const Services& services_;
  Thread* thread_ = nullptr;
  int connectionNumber_ = 0;
  const HolderToken holderToken_ = HolderToken::fresh();
  // The greeting admitted this handler: it holds one of the maxOpenConnections places.
  bool admitted_ = false;
  std::time_t startTime_ = 0;
  int fd_ = -1;
  InputStream* input_ = nullptr;
  // The stream's buffer is glibc's own, allocated at the first read: uploads read past
  // it (UploadSource), so an idle connection needs no more.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> inStream_{nullptr, &std::fclose};
  std::atomic<int> openCommands_{0};
  std::atomic<bool> offline_{false};
  String peerName_{"unknown"};
  bool showCdrecord_ = false;
  bool showMkisofs_ = false;
  SessionOptions options_;
  // Held around the changes the wait commands make to options_ and around every read of
  // them by a job's workers: a parallel burn's jobs read the options on their own
  // threads while the connection's job serves the client's "setAccept..." lines (and a
  // worker serves the lines forwarded to its writer).
  std::mutex optionsLock_;
  String clientSystem_{"unknown"};
  String clientSystemVersion_{"unknown"};
  String clientUserID_{"unknown"};
  String clientUserName_{"unknown"};
  String user_{"unknown"};
  String passwordHash_{"unknown"};
  // Keeps whole lines whole when a worker and the connection thread send at once;
  // guards output_.
  std::mutex sendLock_;
  // The sending side; null for a handler without a client.
  std::unique_ptr<ReplyOutput> output_;
  std::atomic<bool> outputFailed_{false};
  // While set (the greeting), tagged lines wait for the reply that ends the lines.
  bool holdLines_ = false;
  // The open session, the temporary session's directory name, the project file being
  // recorded, and when the session was opened.
  std::unique_ptr<Session> session_;
  String temporaryName_;
  std::unique_ptr<ProjectFile> projectFile_;
  std::time_t sessionTime_ = 0;
  // The tool log counter; workers of the connection draw from it too.
  std::mutex toolLogLock_;
  int toolLogCounter_ = 0;
};

// Adds the DVD operations; here the medium check against the writers' DVD speeds.
class DVDplusRW : public Server {
 public:
  DVDplusRW(const Services& services, int fd, InputStream* input = nullptr)
      : Server(services, fd, input) {}
  // Passes when getSupportedMedia lists `name`; otherwise throws
  // "No <name> writer available!".
  void checkFeature(const String& name) override;
};

// The handler every command connection gets: adds the medium identity checks and their
// hints, and the local link of uploads: a client connected from 127.0.0.1 that names
// its own copy of a file in "putFileStart" gets it linked instead of stored, when every
// byte it sends matches (LocalLink says which files and when). Any other peer is served
// as by the base, whatever it names.
class ServerPro : public DVDplusRW {
 public:
  // The only peer whose local paths are taken: what it names is on this host.
  static constexpr const char* kLocalPeer = "127.0.0.1";

  ServerPro(const Services& services, int fd, InputStream* input = nullptr)
      : DVDplusRW(services, fd, input) {}
  // Logs "~ServerPro()" at level 5, whichever way the connection reached the dialogue;
  // an upload still being compared leaves nothing in the session.
  ~ServerPro() override;

 protected:
  void putFileStart(const String& name, const String& argument) override;
  void putFileContinue(ByteSource& input, long long count) override;
  void putFileEnd(int mode, std::time_t time) override;

  // The base hints, then the DVD types, "managedAccounts", "saveImageAs" and
  // "writeProtection".
  void sendHints() override;
  // One 199 line per configured writer: number (from 1), name and state.
  void reportWriters() override;
  String makePreparer(const String& text) const override;

 private:
  LocalLink localLink_;
};

}  // namespace diduvuvir
