#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every line the process still has to give.
Lines collect(Process& process, int timeout = 0) {
  Lines lines;
  while (const char* line = process.nextLine(timeout)) lines.emplace_back(line);
  return lines;
}

// The lines a LineReader makes of `bytes`, written at once into a pipe.
Lines split(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  UniqueFd readEnd(fds[0]);
  {
    UniqueFd writeEnd(fds[1]);
    EXPECT_EQ(::write(writeEnd.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  LineReader reader(readEnd.get());
  Lines lines;
  while (const char* line = reader.readLine(0)) lines.emplace_back(line);
  return lines;
}

bool reaped(int pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The server log written into a fresh directory, reset afterwards.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/processtestXXXXXX";
    dir_ = ::mkdtemp(pattern);
    theLog().setLogDir(String(dir_));
    theLog().setSupportForm(false);
    theLog().setLogLevel(1);
    theLog().setDebug("");
    theLog().open(false);
  }
  void TearDown() override {
    theLog().setLogLevel(1);
    theLog().setDebug("");
    fs::remove_all(dir_);
  }

  // The texts of the log lines, without time, thread and level.
  Lines logTexts() const {
    Lines out;
    std::istringstream in(readFile(dir_ + "/log"));
    for (std::string line; std::getline(in, line);) {
      std::size_t level = line.find(" L", 7);
      std::size_t text = level == std::string::npos ? level : line.find(' ', level + 2);
      out.push_back(text == std::string::npos ? line : line.substr(text + 1));
    }
    return out;
  }

  bool logHas(const std::string& text) const {
    for (const std::string& line : logTexts())
      if (line == text) return true;
    return false;
  }

  std::string dir_;
};

std::unique_ptr<Process> shell(const char* script) {
  auto process = std::make_unique<Process>("/bin/sh");
  process->addArg("-c");
  process->addArg("%s", script);
  return process;
}

TEST(ProcessArgs, LimitAndCut) {
  Process p("/bin/true");
  for (int i = 1; i < 255; ++i) p.addArg("a%d", i);
  EXPECT_EQ(p.getArgc(), 255);
  try {
    p.addArg("one too many");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Process::addArg: to many args");
  }
  EXPECT_EQ(p.getArgc(), 255);
  EXPECT_EQ(p.getArg(254), "a254");
  EXPECT_THROW(p.addArg(String("x")), Exception);
  EXPECT_EQ(p.getArgc(), 255);
  // The full vector still runs.
  EXPECT_EQ(p.runToEnd(), 0);

  Process q("/bin/true");
  q.addArg("%s", std::string(2000, 'x').c_str());
  q.addArg(String(std::string(2000, 'y')));
  q.addArg(String("100%d %s"));  // a String is never taken as a format
  EXPECT_EQ(q.getArg(1), std::string(1023, 'x'));
  EXPECT_EQ(q.getArg(2), std::string(1023, 'y'));
  EXPECT_EQ(q.getArg(3), "100%d %s");
}

TEST(LineReaderTest, Splitting) {
  struct Case {
    std::string bytes;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb\n", {"a", "b"}},
      {"a\r\rb\n", {"a", "", "b"}},
      {"50%\b\b\b60%\n", {"50%", "60%"}},
      {"a\nlast", {"a", "last"}},
      {"", {}},
      {std::string(5000, 'x') + "\n", {std::string(4096, 'x'), std::string(904, 'x')}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.bytes), c.lines) << c.bytes.substr(0, 20);
}

TEST(LineReaderTest, BackspaceUpdatesStayInsideTheLine) {
  // Each update adds ten characters and erases one: the line would grow without end.
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += "0123456789\b";
  bytes += "\n";
  Lines lines = split(bytes);
  ASSERT_EQ(lines.size(), 1001u);
  std::size_t longest = 0;
  for (const std::string& line : lines) longest = std::max(longest, line.size());
  EXPECT_EQ(longest, static_cast<std::size_t>(LineReader::kBufferSize));
  EXPECT_EQ(lines[1],
            "012345678"
            "0123456789");
  EXPECT_EQ(lines.back().size(), 4095u);
  EXPECT_EQ(lines.back().substr(0, 18), "012345678012345678");
}

TEST_F(ProcessTest, LinesFromAChildFoundOnPath) {
  Process p("printf");  // bare name: looked up on PATH
  p.addArg("%s", "50%%\b\b\b60%%\r\nlast");
  p.start(nullptr, false);
  EXPECT_EQ(collect(p), (Lines{"50%", "60%", "last"}));
  EXPECT_EQ(p.getResult(), 0);
  EXPECT_EQ(p.nextLine(0), nullptr);
}

TEST_F(ProcessTest, EnvironmentIsGivenToTheChildOnly) {
  ::setenv("DIDUVUVIR_ENV_TEST", "server", 1);
  const char* script =
      "echo \"$DIDUVUVIR_ENV_TEST $DIDUVUVIR_ENV_NEW\"; env | grep -c '^DIDUVUVIR_ENV_TEST='";
  Process p("/bin/sh");
  p.addArg("-c");
  p.addArg(String(script));
  p.setEnvironment("DIDUVUVIR_ENV_TEST", "child");
  p.setEnvironment("DIDUVUVIR_ENV_NEW", "first");
  p.setEnvironment("DIDUVUVIR_ENV_NEW", "last");
  // Names no environment entry can have are ignored.
  p.setEnvironment("DIDUVUVIR_ENV=NEW", "x");
  p.setEnvironment("", "x");
  p.start(nullptr, false);
  // The child's entry takes the place of the server's: one entry, not two.
  EXPECT_EQ(collect(p), (Lines{"child last", "1"}));
  EXPECT_EQ(p.getResult(), 0);
  EXPECT_STREQ(std::getenv("DIDUVUVIR_ENV_TEST"), "server");
  EXPECT_EQ(std::getenv("DIDUVUVIR_ENV_NEW"), nullptr);

  // A child without entries of its own has the server's environment.
  Process plain("/bin/sh");
  plain.addArg("-c");
  plain.addArg(String(script));
  plain.start(nullptr, false);
  EXPECT_EQ(collect(plain), (Lines{"server ", "1"}));
  ::unsetenv("DIDUVUVIR_ENV_TEST");
}

// The tools run in one known locale, not in the server's: their messages are read by
// the parsers, and a daemon started without a UTF-8 locale must not change how names
// are converted. A caller's own LC_ALL still wins.
TEST_F(ProcessTest, ChildrenRunInAFixedLocale) {
  locale_t probe = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  const std::string expected = probe != static_cast<locale_t>(nullptr) ? "C.UTF-8" : "C";
  if (probe != static_cast<locale_t>(nullptr)) ::freelocale(probe);
  ::setenv("LC_ALL", "de_DE.ISO-8859-1", 1);
  ::setenv("LANGUAGE", "de", 1);
  ::setenv("LANG", "de_DE", 1);
  const char* script = "echo \"${LC_ALL-unset} ${LANGUAGE-unset}\"; env | grep -c '^LC_ALL='";
  struct Case {
    const char* name;
    const char* lcAll;     // given through setEnvironment; null: none
    const char* language;  //
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"nothing given", nullptr, nullptr, {expected + " unset", "1"}},
      {"a caller's LC_ALL", "C", nullptr, {"C unset", "1"}},
      {"a caller's LANGUAGE", nullptr, "fr", {expected + " fr", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process p("/bin/sh");
    p.addArg("-c");
    p.addArg(String(script));
    if (c.lcAll != nullptr) p.setEnvironment("LC_ALL", c.lcAll);
    if (c.language != nullptr) p.setEnvironment("LANGUAGE", c.language);
    p.start(nullptr, false);
    EXPECT_EQ(collect(p), c.expected);
    EXPECT_EQ(p.getResult(), 0);
  }
  EXPECT_STREQ(std::getenv("LC_ALL"), "de_DE.ISO-8859-1");
  ::unsetenv("LC_ALL");
  ::unsetenv("LANGUAGE");
  ::unsetenv("LANG");
}

TEST_F(ProcessTest, ExitCodes) {
  struct Case {
    const char* program;
    std::vector<const char*> args;
    const char* workingDirectory;
    int code;
  };
  const std::vector<Case> cases = {
      {"/bin/sh", {"-c", "exit 3"}, nullptr, 3},
      {"/bin/sh", {"-c", "kill -TERM $$"}, nullptr, 1015},
      {"/bin/sh", {"-c", "kill -KILL $$"}, nullptr, 1009},
      {"no-such-program-here", {}, nullptr, 128},
      {"/no/such/program", {}, nullptr, 128},
      {"/bin/true", {}, "/no/such/directory", 129},
      {"/bin/sh", {"-c", "test \"$(pwd)\" = /tmp"}, "/tmp", 0},
  };
  for (const Case& c : cases) {
    Process p(c.program);
    for (const char* arg : c.args) p.addArg("%s", arg);
    EXPECT_EQ(p.getResult(), -1);
    p.start(c.workingDirectory, false);
    collect(p);
    EXPECT_EQ(p.getResult(), c.code) << c.program;
    // Cached: the child is gone, a second wait would fail with 256.
    EXPECT_EQ(p.getResult(), c.code) << c.program;
    EXPECT_TRUE(reaped(p.getPid()));
  }
}

TEST_F(ProcessTest, TimeoutBoundsSilenceNotTheLine) {
  Process silent("/bin/sleep");
  silent.addArg("3");
  silent.start(nullptr, false);
  try {
    silent.nextLine(1);
    FAIL() << "no time-out";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "timeout");
  }

  auto slow = shell("for i in 1 2 3 4 5; do printf x; sleep 0.3; done");
  slow->start(nullptr, false);
  EXPECT_EQ(collect(*slow, 1), (Lines{"xxxxx"}));
  EXPECT_EQ(slow->getResult(), 0);
}

TEST_F(ProcessTest, TerminateAndKill) {
  theLog().setLogLevel(5);
  Process p("/bin/sleep");
  p.addArg("30");
  p.start(nullptr, false);
  EXPECT_EQ(p.terminate(), 1015);
  EXPECT_EQ(p.terminate(), 1015);

  Process q("/bin/sleep");
  q.addArg("30");
  q.kill();  // not started: nothing happens
  q.start(nullptr, false);
  q.kill();
  EXPECT_EQ(q.getResult(), 1015);
  const std::string pid = std::to_string(q.getPid());
  EXPECT_TRUE(logHas("kill " + pid));
  EXPECT_TRUE(logHas("kill " + pid + " = 0"));
}

// Children that do not end on SIGTERM at once: one that ignores it while it floods its
// output pipe, one that acts on it only once its blocked write goes through (as ogg123
// does), and a stopped one. Neither terminate nor getResult after kill may wait for
// ever: the output is drained meanwhile, SIGKILL follows the grace time, and the child
// is collected.
TEST_F(ProcessTest, StoppingAChildThatDoesNotEndOnSigterm) {
  testing::Watchdog watchdog(120, "stopping a child");
  const std::string flood = "while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done";
  // A child that ends by itself gets a grace time long enough never to run out here,
  // so its own exit code shows it was not killed; the watchdog catches a wait for ever.
  // One that ignores SIGTERM gets a short one: only that it runs out counts.
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::string script;
    bool stopped;
    milliseconds grace;
    int expected;
  };
  const Case cases[] = {
      {"ignores SIGTERM", "trap '' TERM; " + flood, false, milliseconds(300), 1000 + SIGKILL},
      {"acts once its output moves", "trap 'exit 3' TERM; " + flood, false, milliseconds(50000), 3},
      {"stopped", "exec sleep 30", true, milliseconds(50000), 1000 + SIGTERM},
  };
  for (const Case& c : cases) {
    for (bool viaKill : {false, true}) {
      auto p = shell(c.script.c_str());
      p->setStopGrace(c.grace);
      p->start(nullptr, false);
      if (c.stopped) {
        ASSERT_EQ(::kill(p->getPid(), SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(p->getPid(), &status, WUNTRACED), p->getPid());
        ASSERT_TRUE(WIFSTOPPED(status));
      } else {
        ASSERT_NE(p->nextLine(0), nullptr);  // the trap is set
        testing::waitUntilBlockedWriting(p->getPid(), p->getOutFd());
      }
      int code;
      if (viaKill) {
        p->kill();
        code = p->getResult();
      } else {
        code = p->terminate();
      }
      EXPECT_EQ(code, c.expected) << c.name << (viaKill ? ", kill" : ", terminate");
      EXPECT_TRUE(reaped(p->getPid())) << c.name;
    }
  }
}

// The real user id of a process, from its status file; -1 when it cannot be read.
long realUid(int pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Uid:", 0) == 0) return std::stol(line.substr(4));
  return -1;
}

// A child under another user id cannot be signalled, so kill() leaves the cancel file
// it watches for instead. The name lies in /tmp, where anybody may plant something under
// it first: a FIFO must not block the job thread, a link must not be followed, and
// neither may pass for the stop request. Only a file kill() created itself is removed
// once the child is collected.
TEST_F(ProcessTest, CancelFileForAChildThatCannotBeSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a child as another user needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/setpriv";
  testing::Watchdog watchdog(60, "kill with a planted cancel file");
  theLog().setLogLevel(5);
  testing::TempDir tmp;
  const std::string linkTarget = tmp.file("target");
  enum class Planted { kNothing, kOthersFile, kFifo, kLink };
  struct Case {
    const char* name;
    Planted planted;
    mode_t typeAfterKill;
    bool refused;
    bool removedWithTheChild;
  };
  const Case cases[] = {
      {"nothing", Planted::kNothing, S_IFREG, false, true},
      {"another user's file", Planted::kOthersFile, S_IFREG, false, false},
      {"FIFO", Planted::kFifo, S_IFIFO, true, false},
      {"link", Planted::kLink, S_IFLNK, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process p("/usr/bin/setpriv");
    for (const char* arg : {"--reuid=65533", "--regid=65533", "--clear-groups", "/bin/sleep", "30"})
      p.addArg(String(arg));
    p.setStopGrace(std::chrono::milliseconds(10));
    p.start(nullptr, false);
    while (realUid(p.getPid()) != 65533) ::usleep(1000);

    const std::string cancelFile = Process::kCancelFilePrefix + std::to_string(p.getPid());
    struct Remover {
      std::string path;
      ~Remover() { ::unlink(path.c_str()); }
    } remover{cancelFile};
    ::unlink(cancelFile.c_str());
    // The FIFO and the link are planted so that the server may open them (owned by its
    // user, mode 0666): the system's protection of FIFOs and links in sticky directories,
    // where it is switched on, does not step in.
    uid_t owner = 65534;
    switch (c.planted) {
      case Planted::kNothing:
        break;
      case Planted::kOthersFile:
        testing::writeFile(cancelFile, "");
        ASSERT_EQ(::chmod(cancelFile.c_str(), 0644), 0);
        owner = 65532;
        break;
      case Planted::kFifo:
        ASSERT_EQ(::mkfifo(cancelFile.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(cancelFile.c_str(), 0666), 0);
        break;
      case Planted::kLink:
        ASSERT_EQ(::symlink(linkTarget.c_str(), cancelFile.c_str()), 0);
        break;
    }
    if (c.planted != Planted::kNothing) {
      ASSERT_EQ(::lchown(cancelFile.c_str(), owner, owner), 0);
    }

    // The server side as an ordinary user that is not the child's.
    ASSERT_EQ(::seteuid(65534), 0);
    p.kill();
    ASSERT_EQ(::seteuid(0), 0);

    struct stat st;
    ASSERT_EQ(::lstat(cancelFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.typeAfterKill);
    EXPECT_EQ(logHas("cancel file " + cancelFile + " is not a regular file"), c.refused);
    EXPECT_FALSE(fs::exists(linkTarget));

    // As root the child can be killed once the grace time is over.
    EXPECT_EQ(p.getResult(), 1000 + SIGKILL);
    EXPECT_EQ(::lstat(cancelFile.c_str(), &st) != 0, c.removedWithTheChild);
  }
}

// The daemon blocks signals in its worker threads and ignores SIGPIPE; its tools must
// still start with the defaults, or SIGTERM would never reach them.
TEST_F(ProcessTest, ChildStartsWithDefaultSignals) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);

  Process p("/bin/sleep");
  p.addArg("30");
  p.start(nullptr, false);
  EXPECT_EQ(p.terminate(), 1015);

  Process q("/bin/sh");
  q.addArg("-c");
  q.addArg("grep -E '^Sig(Blk|Ign)' /proc/self/status");
  q.start(nullptr, false);
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  while (const char* line = q.nextLine(5)) {
    std::sscanf(line, "SigBlk: %llx", &blocked);
    std::sscanf(line, "SigIgn: %llx", &ignored);
  }
  EXPECT_EQ(q.getResult(), 0);
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);

  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(ProcessTest, DestructorKillsAndCollectsInEveryState) {
  // Asleep, blocked on a full output pipe, and blocked on its input.
  for (const char* program : {"/bin/sleep", "/usr/bin/yes", "/bin/cat"}) {
    int pid;
    {
      Process p(program);
      if (std::string(program) == "/bin/sleep") p.addArg("30");
      p.start(nullptr, false);
      pid = p.getPid();
      ASSERT_GT(pid, 0);
      if (std::string(program) == "/usr/bin/yes") {
        EXPECT_STREQ(p.nextLine(0), "y");
      }
    }
    EXPECT_TRUE(reaped(pid)) << program;
  }
}

// Everything a child started with raw ends writes to its output, read as a stream
// driver does: a wait, then reads until one would block.
std::string rawOutput(Process& p) {
  std::string out;
  char buffer[64];
  for (;;) {
    p.waitReady();
    const ssize_t n = p.readOutput(buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      EXPECT_EQ(errno, EAGAIN);
      if (errno != EAGAIN) break;
      continue;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST_F(ProcessTest, SeparateStderrAndRawOutput) {
  auto p = shell("echo out; echo err >&2");
  p->start(nullptr, true);
  EXPECT_GE(p->getOutFd(), 0);
  EXPECT_GE(p->getErrFd(), 0);
  EXPECT_EQ(collect(*p), (Lines{"err"}));

  p->closeInput();
  EXPECT_EQ(rawOutput(*p), "out\n");
  EXPECT_EQ(p->getResult(), 0);
}

// The raw ends stay non-blocking for every call, not only the first: a stream driver reads
// and writes them between polls and must never sleep inside a read or a write.
TEST_F(ProcessTest, RawEndsNeverBlock) {
  auto p = shell("read line; echo got $line");
  p->start(nullptr, true);
  char buffer[64];
  for (int i = 0; i < 3; ++i) {
    errno = 0;
    EXPECT_EQ(p->readOutput(buffer, sizeof buffer), -1) << "read " << i;
    EXPECT_EQ(errno, EAGAIN) << "read " << i;
  }
  EXPECT_EQ(p->writeInput("x\n", 2), 2);
  EXPECT_EQ(p->writeInput("", 0), 0);
  EXPECT_EQ(rawOutput(*p), "got x\n");
  EXPECT_EQ(p->getResult(), 0);
}

TEST_F(ProcessTest, WidenedOutputPipeCarriesTheSameBytes) {
  Process unstarted("/bin/cat");
  EXPECT_EQ(unstarted.widenOutputPipe(1 << 20), 0u);

  // The child writes more than a default pipe holds before anything is read: with the
  // wider pipe it is done writing before the first read, and the bytes arrive whole.
  auto p = shell("head -c 300000 /dev/zero | tr '\\0' x; echo done >&2");
  p->start(nullptr, true);
  const std::size_t capacity = p->widenOutputPipe(1 << 20);
  if (capacity < 300000) GTEST_SKIP() << "the system keeps pipes at " << capacity << " bytes";
  // Bounded: with the narrow pipe the child would still be blocked in its write.
  EXPECT_EQ(collect(*p, 30), (Lines{"done"}));
  std::string out;
  char buffer[4096];
  for (;;) {
    p->waitReady();
    const ssize_t n = p->readOutput(buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      continue;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(out, std::string(300000, 'x'));
  EXPECT_EQ(p->getResult(), 0);
}

// On a socket pair the child's output reads as from a pipe: the same bytes, the end at the
// child's exit, a read with nothing there returns EAGAIN; and the child's standard
// output is a socket it can write only.
TEST_F(ProcessTest, OutputOnASocketPairCarriesTheSameBytes) {
  auto p = shell(
      "test -S /dev/stdout && echo socket >&2; "
      "read x 2>/dev/null <&1 || echo unreadable >&2; "
      "head -c 300000 /dev/zero | tr '\\0' x; echo done >&2");
  p->setOutputSocket(1 << 20);
  p->start(nullptr, true);
  // Bounded: the child writes more than a default pipe holds before anything is read.
  EXPECT_EQ(collect(*p, 30), (Lines{"socket", "unreadable", "done"}));
  EXPECT_EQ(rawOutput(*p), std::string(300000, 'x'));
  EXPECT_EQ(p->getResult(), 0);

  auto silent = shell("exec sleep 60");
  silent->setOutputSocket(1 << 16);
  silent->start(nullptr, true);
  char buffer[64];
  errno = 0;
  EXPECT_EQ(silent->readOutput(buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(silent->terminate(), 0);
}

TEST_F(ProcessTest, FeedingInput) {
  Process cat("/bin/cat");
  cat.start(nullptr, false);
  cat.waitReady();
  const std::string text = "hello\nworld\n";
  EXPECT_EQ(cat.writeInput(text.data(), text.size()), static_cast<ssize_t>(text.size()));
  cat.closeInput();
  EXPECT_EQ(collect(cat), (Lines{"hello", "world"}));
  EXPECT_EQ(cat.getResult(), 0);

  const std::string path = dir_ + "/input";
  std::ofstream(path) << "one\ntwo\n";
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Process fromFile("/bin/cat");
  fromFile.setInput(fd);
  fromFile.start(nullptr, false);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the server keeps the input descriptor";
  EXPECT_EQ(collect(fromFile), (Lines{"one", "two"}));
  EXPECT_EQ(fromFile.getResult(), 0);
}

// More than a pipe holds, so that writes come back partial or refused and have to wait.
std::string bigText() {
  std::string text;
  for (int i = 0; text.size() < 1024 * 1024 + 17; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST_F(ProcessTest, WriteAllInputFeedsEverythingThenEndsTheInput) {
  const std::string text = bigText();
  const std::string copy = dir_ + "/copy";
  auto sink = shell(("cat > '" + copy + "'; echo got the end").c_str());
  sink->start(nullptr, false);
  EXPECT_TRUE(sink->writeAllInput(text));
  EXPECT_EQ(collect(*sink), (Lines{"got the end"}));
  EXPECT_EQ(sink->getResult(), 0);
  EXPECT_EQ(readFile(copy), text);

  // A child that answers while it reads fills its output pipe long before its input is
  // all fed; the feeder must keep it going. What it says after the feed is read here, or
  // it could not end.
  Process echo("/bin/cat");
  echo.start(nullptr, false);
  EXPECT_TRUE(echo.writeAllInput(text));
  collect(echo);
  EXPECT_EQ(echo.getResult(), 0);
  EXPECT_FALSE(echo.writeAllInput("again")) << "the input is closed";

  Process notStarted("/bin/cat");
  EXPECT_FALSE(notStarted.writeAllInput("x"));
}

TEST_F(ProcessTest, WriteAllInputSurvivesAChildThatReadsNothing) {
  // SIGPIPE keeps its default action in this test program: a write into the closed pipe
  // would end it, were the signal not blocked.
  ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  auto quitter = shell("exec 0<&-; exit 3");
  quitter->start(nullptr, false);
  EXPECT_FALSE(quitter->writeAllInput(bigText()));
  EXPECT_EQ(quitter->getResult(), 3);
}

TEST_F(ProcessTest, ChildInheritsOnlyItsStandardDescriptors) {
  // What the test program inherited itself without close-on-exec goes on to every
  // child; anything opened from here on must not.
  std::set<int> inherited;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) inherited.insert(fd);
  }
  const std::string marker = dir_ + "/marker";
  UniqueFd file(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.isOpen());
  UniqueFd high(::fcntl(file.get(), F_DUPFD_CLOEXEC, 100));
  ASSERT_TRUE(high.isOpen());
  Process other("/bin/cat");  // another job's pipes
  other.start(nullptr, true);

  Process ls("/bin/ls");
  ls.addArg("-l");
  ls.addArg("/proc/self/fd");
  ls.start(nullptr, false);
  int seen = 0;
  for (const std::string& line : collect(ls)) {
    std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::size_t blank = line.rfind(' ', arrow - 1);
    int fd = std::stoi(line.substr(blank + 1, arrow - blank - 1));
    std::string target = line.substr(arrow + 4);
    ++seen;
    // Beside 0, 1 and 2 only the directory ls itself reads.
    if (fd > 2 && inherited.count(fd) == 0) {
      EXPECT_EQ(target.rfind("/proc/", 0), 0u) << line;
    }
    EXPECT_NE(fd, high.get());
  }
  EXPECT_GE(seen, 3);
  EXPECT_EQ(ls.getResult(), 0);
}

TEST_F(ProcessTest, StandardDescriptorsClosedInTheServer) {
  // With 0, 1 and 2 closed, the pipes themselves get those numbers: the child must
  // still end up with the right ends on the right descriptors.
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);

  auto p = shell("read x; echo \"got $x\"; echo err >&2");
  p->start(nullptr, false);
  ssize_t written = p->writeInput("hi\n", 3);
  p->closeInput();
  Lines lines = collect(*p);
  int result = p->getResult();

  for (int fd = 0; fd < 3; ++fd) {
    if (saved[fd] >= 0) ::dup2(saved[fd], fd);
    if (saved[fd] >= 0) ::close(saved[fd]);
  }
  EXPECT_EQ(written, 3);
  EXPECT_EQ(lines, (Lines{"got hi", "err"}));
  EXPECT_EQ(result, 0);
}

TEST_F(ProcessTest, Echo) {
  struct Case {
    int logLevel;
    bool ownFile;
    bool toOwnFile;
  };
  for (const Case c : {Case{10, true, true}, Case{9, true, false}, Case{5, false, false}}) {
    theLog().setLogLevel(c.logLevel);
    const std::string path = dir_ + "/tools/" + std::to_string(c.logLevel) + "/run.log";
    Process p("/bin/sh");
    p.addArg("-c");
    p.addArg("echo first; echo second");
    p.setLogFile(c.ownFile ? path.c_str() : nullptr);
    EXPECT_EQ(p.runToEnd(), 0);
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "S%05d ", p.getPid());
    if (c.toOwnFile) {
      EXPECT_EQ(readFile(path), "first\nsecond\n");
      struct stat st;
      ASSERT_EQ(::stat((dir_ + "/tools").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_FALSE(logHas(prefix + std::string("first")));
    } else {
      EXPECT_FALSE(fs::exists(path));
      EXPECT_TRUE(logHas(prefix + std::string("first")));
      EXPECT_TRUE(logHas(prefix + std::string("second")));
    }
  }
}

TEST_F(ProcessTest, LogArgs) {
  theLog().setLogLevel(4);
  Process p("/bin/echo");
  for (int i = 1; i <= 10; ++i) p.addArg("arg %d", i);
  p.logArgs();
  Lines lines = logTexts();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Process: \"/bin/echo\"");
  EXPECT_EQ(lines[1], "       1: \"arg 1\"");
  EXPECT_EQ(lines[9], "       9: \"arg 9\"");
  EXPECT_EQ(lines[10], "      10: \"arg 10\"");
}

TEST_F(ProcessTest, TraceFileMarksHowFarTheChildGot) {
  theLog().setDebug("Process::start");
  struct Case {
    const char* program;
    const char* workingDirectory;
    const char* marks;
  };
  for (const Case& c : {Case{"/bin/true", nullptr, "1\n2\n3\n4\n"},
                        Case{"/no/such/program", nullptr, "1\n2\n3\n4\n5\n"},
                        Case{"/bin/true", "/no/such/directory", "1\n2\n3\n"}}) {
    Process p(c.program);
    p.start(c.workingDirectory, false);
    p.getResult();
    EXPECT_EQ(readFile(dir_ + "/childs/" + std::to_string(p.getPid())), c.marks) << c.program;
  }
}

TEST_F(ProcessTest, DebugLines) {
  theLog().setDebug("Process");
  int pid;
  {
    Process p("/bin/true");
    p.start(nullptr, false);
    pid = p.getPid();
    p.getResult();
    p.getResult();
  }
  const std::string id = std::to_string(pid);
  EXPECT_TRUE(logHas("Process start() /bin/true " + id));
  EXPECT_TRUE(logHas("Process getResult() " + id + " -1"));
  EXPECT_TRUE(logHas("Process getResult() " + id + " 0"));
  EXPECT_TRUE(logHas("Process ~Process() /bin/true " + id + " result = 0"));
  EXPECT_FALSE(fs::exists(dir_ + "/childs"));
}

}  // namespace
}  // namespace diduvuvir
