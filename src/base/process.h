// Process: one external tool run as a child process, and LineReader, which cuts the
// tool's output into lines.
//
// A Process holds the argument vector of one command, starts it with its standard
// input, output and error on pipes, hands its output over line by line (with an
// optional time-out between reads), echoes those lines into a log, can feed the child's
// standard input, can end the child, and turns its exit status into one integer code:
//
//   0 to 255  the exit status (128: the program could not be executed, 129: the working
//             directory could not be entered)
//   256       no status could be collected
//   257       the child was stopped
//   1000 + N  the child was killed by signal N
//   -1        never started
//
// Use: construct, addArg for each argument, optionally setInput and setLogFile, logArgs,
// start, nextLine until it returns null or throws, getResult. The destructor cleans up
// in every state: a child still running is killed with SIGKILL (one under another user
// id, which no signal reaches, gets the cancel file) and collected, so no zombie is left
// behind, and every descriptor is closed.
//
// Stopping a child does not wait for ever on one that does not end on SIGTERM: a tool
// blocked writing to a full output pipe may not act on the signal until its write goes
// through (ogg123 does that), and some ignore it. terminate, and getResult after kill,
// therefore read and drop the child's output for a grace time, then send SIGKILL. Only a
// child that cannot be signalled at all is waited for until it ends itself; the cancel
// file asks it to.
//
// The daemon forks from many threads at once. Every descriptor a Process opens is
// close-on-exec, so a child only ever inherits the three standard descriptors it is
// given, and between fork and exec the child makes async-signal-safe calls only.
//
// A Process belongs to one thread; there is no locking.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/string_class.h"
#include "base/unique_handle.h"

namespace diduvuvir {

// What LineReader::readLine (and so Process::nextLine) throws when the output stays
// silent for the time-out it was given; its message is "timeout". A caller that gives a
// tool a time limit of its own catches this type, not any failure with that text.
class ReadTimeout : public Exception {
 public:
  ReadTimeout() : Exception(String("timeout")) {}
};

// Reads a descriptor (not owned) and returns its text one line at a time. A line ends at
// a carriage return, a line feed or a backspace; carriage return plus line feed, and
// two line feeds, end one line. A backspace returns the line as it stands and erases
// characters from its end, so that the next text continues it: progress output that
// rewrites itself yields one line per update. A line longer than the buffer comes in
// pieces of kBufferSize characters; text that backspace updates add beyond kBufferSize
// is dropped.
class LineReader {
 public:
  static constexpr int kBufferSize = 4096;

  // Throws Exception "open inStream failed" when `fd` is not a descriptor number.
  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // True when the input buffer holds a complete line (or is full).
  bool lineReady();

  // The next line, NUL-terminated, valid until the next call; null at the end of the
  // output. With `timeout` > 0, throws ReadTimeout ("timeout") when no byte arrives for
  // that many seconds; 0 waits for ever. The time-out bounds the silence between two reads,
  // not the time for a whole line.
  const char* readLine(int timeout);

  // One read into the free part of the input buffer; sets the end flag at end of input.
  void fill();

 private:
  int lineLength_ = 0;  // length of the line assembled so far
  int length_ = 0;      // bytes held in input_
  bool eof_ = false;
  int scan_ = 0;  // index of the first terminator in input_, or length_
  int fd_;
  std::array<char, kBufferSize> input_{};
  std::array<char, kBufferSize + 1> line_{};
};

class Process {
 public:
  // Entry 0 (the program) plus at most 254 arguments; the vector handed to the program
  // ends in a null entry, 256 in all.
  static constexpr int kMaxArgs = 256;
  // An argument keeps at most kArgBufferSize - 1 characters.
  static constexpr int kArgBufferSize = 1024;
  // The log directory is used up to this many characters for the trace files.
  static constexpr int kMaxLogDirLength = 1023;
  // kill() creates this + pid as the stop request for a child it cannot signal.
  static constexpr const char* kCancelFilePrefix = "/tmp/ZLVcancel-";
  // How long a child asked to stop with SIGTERM gets before SIGKILL ends it.
  static constexpr std::chrono::milliseconds kStopGrace{2000};
  // Debug category that makes every child write its start-up trace file
  // (logDir/childs/<pid>).
  static constexpr const char* kTraceCategory = "Process::start";

  // `program` is a path or a bare name, which start looks up on PATH.
  explicit Process(const String& program);
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Appends one argument formatted printf-style, cut to 1023 characters. Throws
  // Exception "Process::addArg: to many args" when 255 entries are held already, and
  // then appends nothing.
  void addArg(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends the text as one argument, as it stands (also cut to 1023 characters).
  void addArg(const String& arg);

  // The child's standard input reads `fd` instead of a new pipe. The Process takes the
  // descriptor over (marks it close-on-exec) and closes it after the fork.
  void setInput(int fd);

  // Gives the child the environment variable `name` with `value`: the child starts with
  // the server's environment as it is when start runs, with this entry added or put in
  // place of the server's own entry of that name. Unless given here, LC_ALL is "C.UTF-8"
  // (or "C" where that locale does not exist) and LANGUAGE is left out, so that every
  // tool prints the messages the parsers know and takes names as UTF-8 whatever locale
  // the server was started in. The server's environment itself is
  // never changed (another thread may be starting a child at the same moment, and
  // setenv is not safe then). Set before start; the last value given for a name counts.
  // `name` must not be empty nor hold '='; such a name is ignored.
  void setEnvironment(const String& name, const String& value);

  // Chooses where nextLine echoes each line: with a path and a log level above 9, into
  // that file (parent directories created mode 0700, truncated), one line per line;
  // otherwise, also when the file cannot be opened, into the server log at level 5.
  void setLogFile(const char* path);
  void setLogFile(const String& path) { setLogFile(path.c_str()); }

  // Writes the command into the server log at level 4, one line per argument.
  void logArgs() const;

  // Creates the pipes and starts the child, in `workingDirectory` when not null. With
  // `separateStderr` the child's standard error gets a pipe of its own, which the line
  // reader reads; the standard output is then read through getOutFd and readOutput.
  // Otherwise both go to the output pipe that the line reader reads. Throws Exception
  // "outPipe failed", "inPipe failed", "errPipe failed", "fork failed" or "open
  // inStream failed". REQUIRES: not started before.
  void start(const char* workingDirectory, bool separateStderr = false);
  void start(const String& workingDirectory, bool separateStderr = false) {
    start(workingDirectory.c_str(), separateStderr);
  }

  // The next line of output (valid until the next call), echoed as setLogFile chose;
  // null at the end of the output or when there is no reader. With `timeout` > 0,
  // throws Exception "timeout" after that many silent seconds. Tool classes override it
  // to interpret each line as it is read.
  virtual const char* nextLine(int timeout);

  // start without working directory or separate error pipe, nextLine until the end,
  // then getResult.
  int runToEnd();

  // Waits for the child and returns its code (see the table above); -1 before start,
  // and the same code again once collected. Drops the line reader. After kill or
  // terminate the wait is bounded: until the grace time since the stop request is over,
  // the child's output is read and dropped (so that a child blocked on a full pipe can
  // act on SIGTERM); a child still running then gets SIGKILL. A cancel file this Process
  // created is removed once the child is collected, so that it cannot stop a later
  // process that gets the same pid.
  int getResult();

  // Asks a running child to end (as kill does, also with the cancel file) and returns
  // getResult, so at the latest after the grace time and SIGKILL; otherwise returns the
  // current result and does nothing.
  int terminate();

  // Asks a running child to end with SIGTERM, without waiting; SIGCONT follows, so that
  // a stopped child acts on it too, and the grace time of getResult begins. When the
  // signal cannot be delivered (a child under another user id), creates the cancel file
  // kCancelFilePrefix + pid, which such a child watches for. The name lies in a
  // directory everybody may write to: a link there is not followed, a FIFO or device is
  // not waited on, and anything but a regular file is logged (level 2) and not taken for
  // the request.
  void kill();

  // The grace time of kill and terminate for this child (kStopGrace unless set).
  void setStopGrace(std::chrono::milliseconds grace) { stopGrace_ = grace; }

  // True when the reader already holds a complete line.
  bool hasLine() const;

  // The server's read ends of the standard output and standard error pipes (-1 when
  // there is none), for callers that wait on several children at once.
  int getOutFd() const { return stdoutPipe_[0].get(); }
  int getErrFd() const { return stderrPipe_[0].get(); }

  // Asks for a standard output pipe of at least `bytes` (the kernel rounds up to whole
  // pages): a child that streams data writes on while its reader is busy. Returns the
  // capacity the pipe has afterwards, or 0 when it cannot be asked (not started, no pipe);
  // where the system refuses the size (above the user's limit), the pipe stays as it
  // was. REQUIRES: started.
  std::size_t widenOutputPipe(std::size_t bytes);

  // The child's standard output becomes one end of a connected local stream socket pair
  // instead of a pipe, with buffers of at least `bytes` each way where the system allows
  // (its limits cap them): for a child that streams a large output. A pipe's reader and
  // writer take turns on one lock for every copy, so that a writer waits while a large
  // read copies; on a socket pair each side copies under its own lock. The child cannot
  // read from it (its input direction is shut). readOutput, getOutFd and the end of the
  // output behave as with a pipe; widenOutputPipe has nothing to widen. Throws nothing
  // itself; start throws "inPipe failed" when the pair cannot be made. REQUIRES: not
  // started.
  void setOutputSocket(std::size_t bytes) { outputSocketBytes_ = bytes; }

  // Raw, non-blocking access to the child's standard output and input: the results of
  // read and write (-1 with EAGAIN when nothing can move now).
  ssize_t readOutput(void* buffer, std::size_t size);
  ssize_t writeInput(const void* data, std::size_t size);
  // Closes the server's end of the child's standard input: the child sees end of input.
  void closeInput();
  // Feeds all of `text` to the child's standard input and then closes it (closeInput), so
  // that the child sees the end of its input. Goes on after partial and interrupted
  // writes. While the pipe is full, what the child writes to its standard output or error
  // is read and dropped, so that a child that answers before it has read everything
  // cannot stall both sides. SIGPIPE is blocked in the calling thread meanwhile (a
  // SigpipeBlocker): a child that ends without reading never ends the caller. Blocks
  // until the pipe has taken the text or the child has closed its end. Returns true when
  // every byte went into the pipe (not a proof that the child read them), false when the
  // child closed its input first or a write failed.
  // REQUIRES: started, with the standard input on a pipe (no setInput) that is still
  // open; otherwise nothing is written and the result is false.
  bool writeAllInput(std::string_view text);
  // Blocks until the standard output is readable or the standard input is writable
  // (whichever of them is open); returns at once when neither is.
  void waitReady();

  int getPid() const { return pid_; }
  int getArgc() const { return static_cast<int>(argv_.size()); }
  // Entry i of the argument vector, 0 <= i < getArgc().
  const String& getArg(int i) const { return argv_.at(static_cast<std::size_t>(i)); }

 private:
  enum class Echo { kNone, kOwnFile, kServerLog };
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  using Clock = std::chrono::steady_clock;

  void appendArg(std::string_view text);
  // SIGTERM, then SIGCONT when it was delivered; starts the grace time. Returns the
  // result of the SIGTERM, with errno.
  int signalStop();
  // The stop request for a child that cannot be signalled; see kill. Tried once per
  // child.
  void createCancelFile();
  // One waitpid with `options`; true when the child was collected (or cannot be: result
  // 256), false when it still runs (WNOHANG).
  bool collect(int options);
  // Collects the child if it ends before `deadline`, reading and dropping its output
  // meanwhile; false when it still runs then.
  bool collectBefore(Clock::time_point deadline);

  std::vector<String> argv_;
  // The variables setEnvironment gave the child, as "name=value".
  std::vector<std::string> environment_;
  int pid_ = -1;
  int result_ = -1;
  // [0] the child's read end (or the setInput descriptor), [1] the server's write end.
  UniqueFd stdinPipe_[2];
  // [0] the server's read end, [1] the child's write end; the same for stderrPipe_.
  UniqueFd stdoutPipe_[2];
  UniqueFd stderrPipe_[2];
  // Whether readOutput and writeInput made their pipe ends non-blocking yet: the flag is
  // set once, not asked for before every read of a stream that moves hundreds of MB.
  bool outputNonBlocking_ = false;
  // Buffer size of the standard output's socket pair; 0: a pipe (setOutputSocket).
  std::size_t outputSocketBytes_ = 0;
  bool inputNonBlocking_ = false;
  std::unique_ptr<LineReader> reader_;
  Echo echo_ = Echo::kNone;
  std::unique_ptr<std::FILE, FileCloser> echoFile_;
  std::chrono::milliseconds stopGrace_ = kStopGrace;
  bool stopRequested_ = false;
  Clock::time_point stopDeadline_;  // valid when stopRequested_
  bool cancelFileTried_ = false;
  bool createdCancelFile_ = false;
};

}  // namespace diduvuvir
