#include "base/process.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "base/exception.h"
#include "base/helpers.h"
#include "base/log.h"

extern char** environ;

namespace diduvuvir {

// ---------------------------------------------------------------------------------------
// LineReader

namespace {

bool isTerminator(char c) { return c == '\b' || c == '\r' || c == '\n'; }

}  // namespace

LineReader::LineReader(int fd) : fd_(fd) {
  if (fd < 0) throw Exception("open inStream failed");
}

bool LineReader::lineReady() {
  while (scan_ < length_ && !isTerminator(input_[scan_])) ++scan_;
  return scan_ < length_ || scan_ == kBufferSize;
}

void LineReader::fill() {
  const int room = kBufferSize - length_;
  if (room <= 0) return;
  ssize_t got;
  do {
    got = ::read(fd_, input_.data() + length_, static_cast<std::size_t>(room));
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    length_ += static_cast<int>(got);
  } else if (got == 0) {
    eof_ = true;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    // A descriptor that cannot be read will not get better: treat it as the end of the
    // output instead of spinning on it.
    eof_ = true;
  }
}

const char* LineReader::readLine(int timeout) {
  using Clock = std::chrono::steady_clock;
  while (!lineReady() && !eof_) {
    // Always wait in poll, also without a time-out, so that a descriptor someone set to
    // non-blocking does not make this loop spin. poll has no descriptor limit.
    pollfd ready{fd_, POLLIN, 0};
    if (timeout > 0) {
      const Clock::time_point deadline =
          Clock::now() + std::chrono::seconds(std::min(timeout, INT_MAX / 1000));
      int rc;
      for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        rc = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (rc >= 0 || errno != EINTR) break;
      }
      if (rc == 0) throw ReadTimeout();
    } else {
      while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
    }
    fill();
  }

  if (length_ == 0) return nullptr;

  // The assembled line never grows past its buffer: text beyond kBufferSize is dropped.
  const int stored = std::min(scan_, kBufferSize - lineLength_);
  std::memcpy(line_.data() + lineLength_, input_.data(), static_cast<std::size_t>(stored));
  lineLength_ += stored;
  line_[static_cast<std::size_t>(lineLength_)] = '\0';

  int consumed = scan_;
  if (scan_ < length_ && input_[scan_] == '\b') {
    while (consumed < length_ && input_[consumed] == '\b') {
      if (lineLength_ > 0) --lineLength_;
      ++consumed;
    }
    // lineLength_ is kept: the next text overwrites the erased characters.
  } else {
    lineLength_ = 0;
    if (scan_ < length_) {
      ++consumed;
      if (consumed < length_ && input_[consumed] == '\n') ++consumed;
    }
  }
  std::memmove(input_.data(), input_.data() + consumed,
               static_cast<std::size_t>(length_ - consumed));
  length_ -= consumed;
  scan_ = 0;
  return line_.data();
}

// ---------------------------------------------------------------------------------------
// Process

namespace {

// Everything the child needs, prepared before the fork: after it, in a multithreaded
// server, the child may only make async-signal-safe calls (no allocation, no stdio, no
// locks another thread may have held at the fork).
// The locale every tool runs in, whatever the server was started with: the parsers read
// the tools' English messages, and names are handed over as UTF-8. "C.UTF-8" where the
// C library has it, else "C".
const char* toolLocale() {
  static const char* const kLocale = [] {
    locale_t probe = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (probe == static_cast<locale_t>(nullptr)) return "C";
    ::freelocale(probe);
    return "C.UTF-8";
  }();
  return kLocale;
}

struct ChildPlan {
  const char* path = nullptr;  // the program to execute; null when it was not found
  char* const* argv = nullptr;
  char* const* envp = nullptr;  // the child's environment; null: the server's
  const char* workingDirectory = nullptr;
  char* tracePath = nullptr;  // trace directory, then room for the pid; null: no trace
  std::size_t traceDirLength = 0;
  int in = -1;   // becomes descriptor 0
  int out = -1;  // becomes descriptor 1
  int err = -1;  // becomes descriptor 2
  std::array<int, 6> pipes{-1, -1, -1, -1, -1, -1};
};

void childMark(int trace, const char* mark) {
  if (trace >= 0) {
    ssize_t ignored = ::write(trace, mark, 2);
    (void)ignored;
  }
}

// Moves a descriptor that sits on 0, 1 or 2 out of the way, so that the dup2 calls
// below never overwrite a source still needed and never dup2 a descriptor onto itself
// (which would leave its close-on-exec flag set). The copy is close-on-exec too.
int moveAboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) ::_exit(128);
  return moved;
}

void appendDecimal(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < static_cast<int>(sizeof digits));
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

[[noreturn]] void runChild(const ChildPlan& plan) {
  int trace = -1;
  if (plan.tracePath != nullptr) {
    appendDecimal(plan.tracePath + plan.traceDirLength, static_cast<long>(::getpid()));
    trace = ::open(plan.tracePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (trace >= 0 && trace <= 2) {
      int moved = ::fcntl(trace, F_DUPFD_CLOEXEC, 3);
      ::close(trace);
      trace = moved;
    }
    childMark(trace, "1\n");
  }

  const int in = moveAboveStandard(plan.in);
  const int out = moveAboveStandard(plan.out);
  const int err = plan.err == plan.out ? out : moveAboveStandard(plan.err);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(128);
  childMark(trace, "2\n");

  // Everything else is close-on-exec already; closing it here also keeps it from a
  // child whose exec fails.
  for (int fd : plan.pipes)
    if (fd > 2) ::close(fd);
  for (int fd : {in, out, err})
    if (fd > 2) ::close(fd);
  childMark(trace, "3\n");

  if (plan.workingDirectory != nullptr && ::chdir(plan.workingDirectory) != 0) ::_exit(129);
  childMark(trace, "4\n");

  // The daemon blocks or ignores signals in its own threads; a tool must start with the
  // ordinary defaults, or it could neither be stopped with SIGTERM nor end on a closed
  // pipe. Handled signals are reset by exec itself; ignored ones and the mask are not.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);

  if (plan.path != nullptr)
    ::execve(plan.path, plan.argv, plan.envp != nullptr ? plan.envp : environ);
  childMark(trace, "5\n");
  if (trace >= 0) ::close(trace);
  ::_exit(128);
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to execute for `name`: a name with a slash as it stands; a bare name the
// first executable file of that name in a PATH directory (empty entries, which would
// mean the current directory, are skipped). Empty when there is none.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return std::string();
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  while (!path.empty()) {
    std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::string();
}

// A close-on-exec pipe into `ends`; false when it cannot be made.
bool makePipe(UniqueFd (&ends)[2]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  return true;
}

// A close-on-exec connected stream socket pair into `ends` whose first end only reads
// and whose second only writes, with buffers of `bytes` asked for; false when it cannot
// be made.
bool makeSocketPair(UniqueFd (&ends)[2], std::size_t bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  // What a local stream socket holds is bounded by its writer's send buffer; the
  // system caps both sizes at its limits, and a refused size leaves the default.
  const int size = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2));
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::shutdown(fds[0], SHUT_WR);
  ::shutdown(fds[1], SHUT_RD);
  return true;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

Process::Process(const String& program) { argv_.push_back(program); }

Process::~Process() {
  if (pid_ > 0 && result_ < 0) {
    // SIGKILL cannot be ignored; only a child under another user id cannot be reached
    // by it, and that one gets the cancel file it watches for.
    if (::kill(pid_, SIGKILL) != 0 && errno == EPERM) createCancelFile();
    getResult();
  }
  theLog().debug("Process", "~Process() %s %d result = %d", argv_[0].c_str(), pid_, result_);
  // The echo file, the reader and the descriptors close with their owners.
}

void Process::appendArg(std::string_view text) {
  if (getArgc() >= kMaxArgs - 1) throw Exception("Process::addArg: to many args");
  argv_.emplace_back(text);
}

void Process::addArg(const char* format, ...) {
  char buffer[kArgBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) buffer[0] = '\0';
  appendArg(buffer);
}

void Process::addArg(const String& arg) { addArg("%s", arg.c_str()); }

void Process::setEnvironment(const String& name, const String& value) {
  const std::string_view key = name.view();
  if (key.empty() || key.find('=') != std::string_view::npos) return;
  std::string entry = std::string(key) + "=" + value.str();
  for (std::string& own : environment_) {
    if (own.size() > key.size() && own.compare(0, key.size(), key) == 0 && own[key.size()] == '=') {
      own = std::move(entry);
      return;
    }
  }
  environment_.push_back(std::move(entry));
}

void Process::setInput(int fd) { stdinPipe_[0].reset(setCloseOnExec(fd)); }

void Process::setLogFile(const char* path) {
  echoFile_.reset();
  echo_ = Echo::kServerLog;
  if (path == nullptr || theLog().logLevel() <= 9) return;
  mkParentDirs(path);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    return;
  }
  echoFile_.reset(file);
  echo_ = Echo::kOwnFile;
}

void Process::logArgs() const {
  theLog().log(4, String("Process: \"") + argv_[0] + "\"");
  for (int i = 1; i < getArgc(); ++i) {
    String line(i < 10 ? "       " : "      ");
    line += i;
    line += ": \"";
    line += argv_[static_cast<std::size_t>(i)];
    line += '"';
    theLog().log(4, line);
  }
}

void Process::start(const char* workingDirectory, bool separateStderr) {
  if (pid_ != -1) throw Exception("Process::start: already started");

  // Named from the server's side: the out pipe carries data out to the child, the in
  // pipe brings its output in.
  if (!stdinPipe_[0].isOpen() && !makePipe(stdinPipe_)) throw Exception("outPipe failed");
  if (outputSocketBytes_ > 0 ? !makeSocketPair(stdoutPipe_, outputSocketBytes_)
                             : !makePipe(stdoutPipe_)) {
    throw Exception("inPipe failed");
  }
  if (separateStderr && !makePipe(stderrPipe_)) throw Exception("errPipe failed");

  // Everything the child uses is built here: after the fork it may not allocate.
  const bool trace = theLog().debugCategories().indexOf(kTraceCategory) >= 0;
  std::string traceBuffer;
  std::size_t traceDirLength = 0;
  if (trace) {
    std::string dir = theLog().logDir().str();
    if (dir.size() > kMaxLogDirLength) dir.resize(kMaxLogDirLength);
    traceBuffer = dir + "/childs/";
    traceDirLength = traceBuffer.size();
    mkParentDirs(traceBuffer.c_str());
    traceBuffer.resize(traceDirLength + 24, '\0');  // room for the pid
  }
  const std::string path = findProgram(argv_[0].str());
  std::vector<char*> args;
  args.reserve(argv_.size() + 1);
  for (const String& arg : argv_) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // The child's environment: the server's, with the entries setEnvironment gave taking
  // the place of the server's entries of the same name, and a fixed locale (see
  // toolLocale) unless setEnvironment gave one.
  std::vector<std::string> own = environment_;
  const auto given = [&own](std::string_view name) {
    return std::any_of(own.begin(), own.end(), [name](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
  };
  const bool ownLanguage = given("LANGUAGE");
  if (!given("LC_ALL")) own.push_back(std::string("LC_ALL=") + toolLocale());
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    // LANGUAGE would choose the messages' language in spite of LC_ALL.
    if (given(name) || (name == "LANGUAGE" && !ownLanguage)) continue;
    envp.push_back(*entry);
  }
  for (const std::string& entry : own) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  ChildPlan plan;
  plan.path = path.empty() ? nullptr : path.c_str();
  plan.argv = args.data();
  plan.envp = envp.data();
  plan.workingDirectory = workingDirectory;
  plan.tracePath = trace ? traceBuffer.data() : nullptr;
  plan.traceDirLength = traceDirLength;
  plan.in = stdinPipe_[0].get();
  plan.out = stdoutPipe_[1].get();
  plan.err = separateStderr ? stderrPipe_[1].get() : stdoutPipe_[1].get();
  plan.pipes = {stdinPipe_[0].get(),  stdinPipe_[1].get(),  stdoutPipe_[0].get(),
                stdoutPipe_[1].get(), stderrPipe_[0].get(), stderrPipe_[1].get()};

  pid_ = ::fork();
  if (pid_ < 0) throw Exception("fork failed");
  if (pid_ == 0) runChild(plan);

  theLog().debug("Process", "start() %s %d", argv_[0].c_str(), pid_);
  stdinPipe_[0].reset();
  stdoutPipe_[1].reset();
  stderrPipe_[1].reset();
  try {
    reader_ =
        std::make_unique<LineReader>(separateStderr ? stderrPipe_[0].get() : stdoutPipe_[0].get());
  } catch (const std::bad_alloc&) {
    throw Exception("open inStream failed");
  }
}

const char* Process::nextLine(int timeout) {
  if (!reader_) return nullptr;
  const char* line = reader_->readLine(timeout);
  if (line == nullptr) return nullptr;
  if (echo_ == Echo::kOwnFile) {
    std::fputs(line, echoFile_.get());
    std::fputc('\n', echoFile_.get());
    std::fflush(echoFile_.get());
  } else if (echo_ == Echo::kServerLog) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "S%05d ", pid_);
    theLog().log(5, String(prefix) + line);
  }
  return line;
}

int Process::runToEnd() {
  start(nullptr, false);
  while (nextLine(0) != nullptr) {
  }
  return getResult();
}

bool Process::collect(int options) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, options);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return false;
  if (rc < 0)
    result_ = 256;
  else if (WIFEXITED(status))
    result_ = WEXITSTATUS(status);
  else if (WIFSTOPPED(status))
    result_ = 257;
  else if (WIFSIGNALED(status))
    result_ = 1000 + WTERMSIG(status);
  else
    result_ = 256;
  return true;
}

bool Process::collectBefore(Clock::time_point deadline) {
  // The child's output is dropped: whoever stops a child is done with it. The ends are
  // made non-blocking, because another process may read the same pipe (a writer fed
  // from this child's output) and take the bytes poll announced.
  pollfd fds[2];
  nfds_t count = 0;
  for (const UniqueFd* end : {&stdoutPipe_[0], &stderrPipe_[0]}) {
    if (!end->isOpen()) continue;
    setNonBlocking(end->get());
    fds[count++] = pollfd{end->get(), POLLIN, 0};
  }
  // Without a descriptor to wake on (the child closed its output) the child is looked
  // at in growing steps, starting small because most children end at once.
  std::chrono::milliseconds step(1);
  char sink[65536];
  for (;;) {
    if (collect(WNOHANG)) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int wait = static_cast<int>(std::min(left, step).count());
    step = std::min(step * 2, std::chrono::milliseconds(64));
    if (::poll(fds, count, std::max(wait, 1)) <= 0) continue;
    // One read each round, so that a child writing as fast as it is read still meets the
    // deadline.
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, sink, sizeof sink);
      // At the end of the output (or on a broken descriptor) stop watching it, or poll
      // would report it at once for ever.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        fds[i].fd = -1;
    }
  }
}

int Process::getResult() {
  theLog().debug("Process", "getResult() %d %d", pid_, result_);
  if (pid_ <= 0 || result_ >= 0) return result_;
  reader_.reset();
  if (stopRequested_ && !collectBefore(stopDeadline_)) {
    theLog().logf(3, "Process: %s %d did not end on SIGTERM, sending SIGKILL", argv_[0].c_str(),
                  pid_);
    ::kill(pid_, SIGKILL);
  }
  if (result_ < 0) collect(0);
  if (createdCancelFile_) {
    // Ours, in a sticky directory: nobody else can have replaced it.
    ::unlink((String(kCancelFilePrefix) + pid_).c_str());
    createdCancelFile_ = false;
  }
  return result_;
}

int Process::signalStop() {
  int rc = ::kill(pid_, SIGTERM);
  const int error = errno;
  if (rc == 0) ::kill(pid_, SIGCONT);
  if (!stopRequested_) {
    stopRequested_ = true;
    stopDeadline_ = Clock::now() + stopGrace_;
  }
  errno = error;
  return rc;
}

int Process::terminate() {
  if (pid_ <= 0 || result_ >= 0) return result_;
  if (signalStop() != 0 && errno == EPERM) createCancelFile();
  return getResult();
}

void Process::kill() {
  if (pid_ <= 0 || result_ >= 0) return;
  theLog().log(5, String("kill ") + pid_);
  int rc = signalStop();
  int error = errno;
  theLog().log(5, String("kill ") + pid_ + " = " + rc);
  if (rc == 0) return;
  theLog().log(5, String("kill ") + error + " " + std::generic_category().message(error));
  createCancelFile();
}

void Process::createCancelFile() {
  // One try per child: what holds the name now will hold it at the next try too, and
  // the log gets one line about it.
  if (cancelFileTried_) return;
  cancelFileTried_ = true;
  const String path = String(kCancelFilePrefix) + pid_;
  // Whatever already has the name may have been planted by anybody: O_NOFOLLOW keeps a
  // link from making us create or touch a file elsewhere, O_NONBLOCK keeps a FIFO
  // without a reader from blocking this thread for ever. O_EXCL tells whether the file
  // is ours to remove later.
  const int flags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644));
  if (fd.isOpen()) {
    createdCancelFile_ = true;
    return;
  }
  const int error = errno;
  if (error == EEXIST) fd.reset(::open(path.c_str(), flags));
  struct stat st;
  if (fd.isOpen() ? ::fstat(fd.get(), &st) != 0 : ::lstat(path.c_str(), &st) != 0) {
    theLog().log(
        2, "cannot create cancel file " + path + ": " + std::generic_category().message(error));
    return;
  }
  // Somebody else's regular file still asks the child to stop: it only looks for the
  // name. Anything else does not count.
  if (!S_ISREG(st.st_mode)) theLog().log(2, "cancel file " + path + " is not a regular file");
}

bool Process::hasLine() const { return reader_ && reader_->lineReady(); }

std::size_t Process::widenOutputPipe(std::size_t bytes) {
  const int fd = stdoutPipe_[0].get();
  if (fd < 0) return 0;
  if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(bytes, INT_MAX))) < 0) {
    theLog().debug("Process", "F_SETPIPE_SZ %zu: %s", bytes, std::strerror(errno));
  }
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  return now > 0 ? static_cast<std::size_t>(now) : 0;
}

ssize_t Process::readOutput(void* buffer, std::size_t size) {
  if (!outputNonBlocking_) {
    setNonBlocking(stdoutPipe_[0].get());
    outputNonBlocking_ = stdoutPipe_[0].isOpen();
  }
  return ::read(stdoutPipe_[0].get(), buffer, size);
}

ssize_t Process::writeInput(const void* data, std::size_t size) {
  if (!inputNonBlocking_) {
    setNonBlocking(stdinPipe_[1].get());
    inputNonBlocking_ = stdinPipe_[1].isOpen();
  }
  return ::write(stdinPipe_[1].get(), data, size);
}

void Process::closeInput() { stdinPipe_[1].reset(); }

bool Process::writeAllInput(std::string_view text) {
  if (pid_ <= 0 || !stdinPipe_[1].isOpen()) return false;
  SigpipeBlocker blocker;
  // The output pipes drained while the input pipe is full; -1 once seen at their end.
  int outputs[2] = {stdoutPipe_[0].get(), stderrPipe_[0].get()};
  bool complete = true;
  while (!text.empty()) {
    const ssize_t n = writeInput(text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      complete = false;  // EPIPE: the child has closed its input or ended
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = pollfd{stdinPipe_[1].get(), POLLOUT, 0};
    for (int fd : outputs)
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    if (::poll(fds, count, -1) < 0 && errno != EINTR) {
      complete = false;
      break;
    }
    for (nfds_t i = 1; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      setNonBlocking(fds[i].fd);
      char sink[4096];
      ssize_t got;
      while ((got = ::read(fds[i].fd, sink, sizeof sink)) > 0) {
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        for (int& fd : outputs)
          if (fd == fds[i].fd) fd = -1;
      }
    }
  }
  closeInput();
  return complete;
}

void Process::waitReady() {
  pollfd fds[2];
  nfds_t count = 0;
  if (stdoutPipe_[0].isOpen()) fds[count++] = pollfd{stdoutPipe_[0].get(), POLLIN, 0};
  if (stdinPipe_[1].isOpen()) fds[count++] = pollfd{stdinPipe_[1].get(), POLLOUT, 0};
  if (count == 0) return;
  while (::poll(fds, count, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace diduvuvir
