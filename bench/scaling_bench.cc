// How the real daemon's costs grow with the work: each curve is measured at several sizes,
// the sizes interleaved run by run so that a change of the machine's load falls on all of
// them alike, and the medians are fitted with an exponent (least squares of log(time) on
// log(n)): about 1 where the cost is linear in n, 0 where it is constant, 2 where it is
// quadratic. Where a fixed cost (a process start, a round trip) hides the growth, the
// time above the smallest case is fitted too.
//
//   - start: from exec to the port accepting and to the greeting, with 0, 100, 1,000 and
//     10,000 closed sessions in the spool (made on disk as the daemon writes them);
//   - files: a session of 1,000, 10,000 and 100,000 small files: the "putFile" uploads,
//     "createImage" streaming its image, and the removal of the temporary session when
//     the connection ends, with the slowest upload of another client meanwhile; "list"
//     of an export directory of as many files, "stat" of it (the tree size) and of one
//     file in it;
//   - reports: 10, 100 and 500 burns queued behind one that holds the only writer while
//     it waits for a disc: the daemon's CPU time per report line (rank and writer
//     reports) the waiting clients get, and how many each gets a second;
//   - status: /status.html and /status.json with 1, 2, 10 and 20 virtual drives (the
//     writers the daemon shows of them) and a history of 0, 10 and 100 sessions, time
//     per request;
//   - queue: 10, 100 and 500 clients queued with "burnSession" for one fast virtual
//     writer: the time until the queue has drained, per job, and the report lines and
//     longest pause between two writer reports meanwhile. The slow part (the daemon
//     polls the queue once a second, so each job takes a second or two): about an hour
//     at three runs.
//
//   scaling_bench [--runs N] [--parts start,files,reports,status,queue] [--small]
//
// --small measures smaller sizes (a quick look). DIDUVUVIR_DAEMON_BIN runs another
// build of the daemon (for figures before a change).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

extern char** environ;

namespace fs = std::filesystem;
using diduvuvir::testing::PrivateRoot;
using diduvuvir::testing::RunningDaemon;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The slope of the least-squares line through (log n, log t); NaN with fewer than two
// usable points.
double exponent(const std::vector<double>& ns, const std::vector<double>& ts) {
  std::vector<std::pair<double, double>> points;
  for (std::size_t i = 0; i < ns.size() && i < ts.size(); ++i) {
    if (ns[i] > 0 && ts[i] > 0) points.emplace_back(std::log(ns[i]), std::log(ts[i]));
  }
  if (points.size() < 2) return std::nan("");
  double mx = 0, my = 0;
  for (const auto& [x, y] : points) {
    mx += x;
    my += y;
  }
  mx /= static_cast<double>(points.size());
  my /= static_cast<double>(points.size());
  double sxy = 0, sxx = 0;
  for (const auto& [x, y] : points) {
    sxy += (x - mx) * (y - my);
    sxx += (x - mx) * (x - mx);
  }
  return sxx > 0 ? sxy / sxx : std::nan("");
}

// Medians of the runs of one measured quantity, by size.
class Curve {
 public:
  Curve(std::string title, std::string unit, double scale)
      : title_(std::move(title)), unit_(std::move(unit)), scale_(scale) {}
  void add(double n, double value) { runs_[n].push_back(value); }

  // Prints n, the median, the number of runs and the fitted exponent; with `above` also
  // the exponent of the medians less the one at the smallest n (which is left out).
  void print(bool above = false) const {
    std::printf("%s\n", title_.c_str());
    std::vector<double> ns, ms;
    for (const auto& [n, values] : runs_) {
      ns.push_back(n);
      ms.push_back(median(values));
      std::printf("  n = %8.0f  median %12.3f %s  (%zu runs)\n", n, ms.back() * scale_,
                  unit_.c_str(), values.size());
    }
    std::printf("  exponent %.2f\n", exponent(ns, ms));
    if (above && ns.size() >= 3) {
      std::vector<double> ns2, ds;
      for (std::size_t i = 1; i < ns.size(); ++i) {
        ns2.push_back(ns[i]);
        ds.push_back(ms[i] - ms[0]);
      }
      std::printf("  exponent of the time above n = %.0f: %.2f\n", ns[0], exponent(ns2, ds));
    }
    std::fflush(stdout);
  }

 private:
  std::string title_;
  std::string unit_;
  double scale_;
  std::map<double, std::vector<double>> runs_;
};

// A command-protocol client for bulk work: one large buffer, lines found without
// copying what follows, raw bytes skipped in place. Every read waits at most `timeoutMs`.
class Wire {
 public:
  explicit Wire(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      throw std::runtime_error("connect failed");
    }
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Wire() { close(fd_); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      done += static_cast<std::size_t>(n);
    }
  }

  std::string readLine(int timeoutMs = 600000) {
    for (;;) {
      const char* start = buffer_.data() + begin_;
      const void* feed = std::memchr(start, '\n', end_ - begin_);
      if (feed != nullptr) {
        const std::size_t length = static_cast<const char*>(feed) - start;
        std::string line(start, length);
        begin_ += length + 1;
        return line;
      }
      fill(timeoutMs);
    }
  }

  void skipBytes(std::size_t count, int timeoutMs = 600000) {
    while (count > 0) {
      if (begin_ == end_) fill(timeoutMs);
      const std::size_t take = std::min(count, end_ - begin_);
      begin_ += take;
      count -= take;
    }
  }

  // Lines up to the first OK or ERR line, which is returned.
  std::string reply(int timeoutMs = 600000) {
    for (;;) {
      std::string line = readLine(timeoutMs);
      if (isFinal(line)) return line;
    }
  }

  static bool isFinal(const std::string& line) {
    return line == "OK" || line == "ERR" || line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0;
  }

  void greet() {
    send("ZODI\n");
    const std::string last = reply(60000);
    if (last != "OK connected") throw std::runtime_error("greeting: " + last);
  }

  // Everything until the server closes the connection.
  std::string readAll(int timeoutMs = 60000) {
    std::string all(buffer_.data() + begin_, end_ - begin_);
    begin_ = end_ = 0;
    char chunk[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) throw std::runtime_error("time-out");
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0) throw std::runtime_error("read failed");
      if (n == 0) return all;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  void fill(int timeoutMs) {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (begin_ > buffer_.size() / 2) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) throw std::runtime_error("time-out");
    const ssize_t n = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n <= 0) throw std::runtime_error("connection ended");
    end_ += static_cast<std::size_t>(n);
  }

  int fd_ = -1;
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

bool portAccepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// The daemon's user and system CPU time so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 (utime, stime); field 3, the state, comes first after the name.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time of the daemon's threads alive now, in seconds, to the nanosecond (the
// scheduler's own account; the tick counts of cpuSeconds are too coarse for a few
// hundred short reports). Threads that end between two readings drop out of both.
double threadCpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator(tasks, ignored)) {
    std::ifstream in(task.path() / "schedstat");
    long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) * 1e-9;
  }
  return total;
}

std::size_t spoolEntries(const std::string& dir) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    (void)entry;
    ++count;
  }
  return count;
}

void waitForEmpty(const std::string& dir) {
  for (int i = 0; i < 60000; ++i) {
    if (fs::is_empty(dir)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error(dir + " stays full");
}

// ---------------------------------------------------------------------------------------
// Start with many closed sessions in the spool.

// `count` closed sessions of one small file each, as the daemon leaves them: a directory
// named owner-ID, its info file with the three counts, the data track with the file.
void fillSpool(const std::string& spool, int count) {
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bench-s%06d", i);
    const std::string dir = spool + "/" + name;
    fs::create_directories(dir + "/track001");
    diduvuvir::testing::writeFile(dir + "/track001/file.txt", "a small file\n");
    diduvuvir::testing::writeFile(dir + "/DIDuvuvir.info", "sizeInKBytes=1\nfiles=1\ntracks=1\n");
  }
}

// Starts the daemon in `root` as RunningDaemon does, but watches the port closely; returns
// the seconds from the fork to the port accepting and to the greeting's end, then stops it.
std::pair<double, double> timedStart(const PrivateRoot& root) {
  const int port = diduvuvir::testing::freePort();
  root.writeConfig({"portNo = " + std::to_string(port), "logLevel = 1",
                    "maxMBytesInSpoolDir = 1000000", "maxOpenSessions = 5"});
  root.writeRootConfig();
  std::map<std::string, std::string> env = root.environment();
  env["pidFile"] = root.dir() + "/DIDuvuvir.pid";
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = diduvuvir::testing::daemonBinary();
  std::string fg = "--fg", out = "--stdout";
  char* argv[] = {binary.data(), fg.data(), out.data(), nullptr};
  const std::string log = root.dir() + "/daemon.out";

  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
  while (!portAccepts(port)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      throw std::runtime_error("daemon ended at start-up: " + diduvuvir::testing::readFile(log));
    }
    if (Clock::now() - start > std::chrono::seconds(300)) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      throw std::runtime_error("daemon does not listen");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double accepting = seconds(Clock::now() - start);
  {
    Wire client(port);
    client.greet();
  }
  const double greeted = seconds(Clock::now() - start);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return {accepting, greeted};
}

void benchStart(int runs, bool small) {
  const std::vector<int> sizes =
      small ? std::vector<int>{0, 100, 1000} : std::vector<int>{0, 100, 1000, 10000};
  std::map<int, std::unique_ptr<PrivateRoot>> roots;
  for (int n : sizes) {
    roots[n] = std::make_unique<PrivateRoot>(1);
    fillSpool(roots[n]->spoolDir(), n);
  }
  Curve accept("daemon start to the port accepting, by closed sessions in the spool", "ms", 1e3);
  Curve greet("daemon start to the end of the first greeting", "ms", 1e3);
  for (int n : sizes) timedStart(*roots[n]);  // the page cache warmed alike for all
  for (int run = 0; run < runs; ++run) {
    for (int n : sizes) {
      const auto [a, g] = timedStart(*roots[n]);
      accept.add(n, a);
      greet.add(n, g);
    }
  }
  accept.print(true);
  greet.print(true);
}

// ---------------------------------------------------------------------------------------
// A session of many small files.

constexpr int kBatch = 100;  // commands in one write, their replies read before the next
constexpr char kSmallFile[] = "sixteen bytes..\n";

std::string fileName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%06d.txt", i);
  return name;
}

// The figures of one session's uploads: wall time in all, the daemon's CPU time per file
// in the first and in the last tenth of them (a cost per file that grows with the files
// already in the session shows as a last tenth dearer than the first).
struct UploadTimes {
  double total = 0;
  double firstTenthCpu = 0;
  double lastTenthCpu = 0;
};

UploadTimes uploads(Wire& client, int count, pid_t daemon) {
  const std::size_t size = sizeof kSmallFile - 1;
  UploadTimes times;
  const int tenth = std::max(kBatch, count / 10 / kBatch * kBatch);
  double cpuMark = cpuSeconds(daemon);
  const Clock::time_point start = Clock::now();
  for (int first = 0; first < count; first += kBatch) {
    if (first == tenth) {
      times.firstTenthCpu = (cpuSeconds(daemon) - cpuMark) / tenth;
    } else if (first == count - tenth) {
      cpuMark = cpuSeconds(daemon);
    }
    std::string burst;
    const int last = std::min(count, first + kBatch);
    for (int i = first; i < last; ++i) {
      burst += "putFile " + fileName(i) + " " + std::to_string(size) + " 644 1700000000\n";
      burst += kSmallFile;
    }
    client.send(burst);
    for (int i = first; i < last; ++i) {
      const std::string reply = client.reply();
      if (reply != "OK file stored") throw std::runtime_error("putFile: " + reply);
    }
  }
  times.total = seconds(Clock::now() - start);
  times.lastTenthCpu = (cpuSeconds(daemon) - cpuMark) / tenth;
  return times;
}

// Runs "createImage" and reads the image; returns the seconds until its reply.
double createImage(Wire& client) {
  const Clock::time_point start = Clock::now();
  client.send("createImage\n");
  for (;;) {
    const std::string line = client.readLine();
    if (line.rfind("701 sector ", 0) == 0) {
      client.skipBytes(2048);
      continue;
    }
    if (Wire::isFinal(line)) {
      if (line != "OK cdrecord success") throw std::runtime_error("createImage: " + line);
      return seconds(Clock::now() - start);
    }
  }
}

double timedCommand(Wire& client, const std::string& command, int repeat, std::size_t* lines) {
  const Clock::time_point start = Clock::now();
  for (int r = 0; r < repeat; ++r) {
    client.send(command + "\n");
    std::size_t seen = 0;
    for (;;) {
      const std::string line = client.readLine();
      ++seen;
      if (Wire::isFinal(line)) {
        if (line.rfind("OK", 0) != 0) throw std::runtime_error(command + ": " + line);
        break;
      }
    }
    if (lines) *lines = seen;
  }
  return seconds(Clock::now() - start) / repeat;
}

void benchFiles(int runs, bool small) {
  const std::vector<int> sizes =
      small ? std::vector<int>{1000, 10000} : std::vector<int>{1000, 10000, 100000};
  PrivateRoot root(1);
  for (int n : sizes) {
    const std::string dir = root.exportDir() + "/flat" + std::to_string(n);
    fs::create_directories(dir);
    for (int i = 0; i < n; ++i) diduvuvir::testing::writeFile(dir + "/" + fileName(i), kSmallFile);
  }
  RunningDaemon daemon(root,
                       {"logLevel = 1", "maxMBytesPerSession = 100000",
                        "maxMBytesInSpoolDir = 1000000", "ejectOnDone = off"},
                       {{"VDRIVE_SPEED", "0"}});
  Curve put("\"putFile\" of n small files into one session, in all", "s", 1);
  Curve perPut("\"putFile\", per file", "us", 1e6);
  Curve firstCpu("\"putFile\", daemon CPU time per file in the first tenth", "us", 1e6);
  Curve lastCpu("\"putFile\", daemon CPU time per file in the last tenth", "us", 1e6);
  Curve image("\"createImage\" of the session, until its reply", "s", 1);
  Curve removal("removal of the temporary session when its connection ends", "s", 1);
  Curve meanwhile("the slowest small \"putFile\" of another client during that removal", "ms", 1e3);
  Curve list("\"list\" of an export directory of n files", "ms", 1e3);
  Curve statDir("\"stat\" of that directory (its tree size)", "ms", 1e3);
  Curve statFile("\"stat\" of one file in it", "us", 1e6);
  for (int run = 0; run < runs; ++run) {
    for (int n : sizes) {
      std::unique_ptr<Wire> other;
      {
        Wire client(daemon.port());
        client.greet();
        client.send("newSession\n");
        if (client.reply() != "OK ") throw std::runtime_error("newSession");
        const UploadTimes t = uploads(client, n, daemon.pid());
        put.add(n, t.total);
        perPut.add(n, t.total / n);
        firstCpu.add(n, t.firstTenthCpu);
        lastCpu.add(n, t.lastTenthCpu);
        image.add(n, createImage(client));
        const std::string flat = "flat" + std::to_string(n);
        std::size_t lines = 0;
        list.add(n, timedCommand(client, "list " + flat, 3, &lines));
        if (lines != static_cast<std::size_t>(n) + 1) {
          throw std::runtime_error("list gave " + std::to_string(lines) + " lines");
        }
        statDir.add(n, timedCommand(client, "stat " + flat, 3, nullptr));
        statFile.add(n, timedCommand(client, "stat " + flat + "/" + fileName(n / 2), 200, nullptr));
        other = std::make_unique<Wire>(daemon.port());
        other->greet();
        other->send("newSession\n");
        if (other->reply() != "OK ") throw std::runtime_error("newSession");
        client.send("quit\n");
        client.reply();
      }
      // The connection's end deletes its session; meanwhile another client uploads a
      // small file every few milliseconds, as anyone else's uploads would go on.
      const Clock::time_point gone = Clock::now();
      double slowest = 0;
      for (int k = 0; spoolEntries(root.spoolDir()) > 1; ++k) {
        const Clock::time_point sent = Clock::now();
        other->send("putFile o" + std::to_string(k) + " " + std::to_string(sizeof kSmallFile - 1) +
                    " 644 1700000000\n" + kSmallFile);
        if (other->reply() != "OK file stored") throw std::runtime_error("putFile");
        slowest = std::max(slowest, seconds(Clock::now() - sent));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      removal.add(n, seconds(Clock::now() - gone));
      meanwhile.add(n, slowest);
      other.reset();
      waitForEmpty(root.spoolDir());
    }
  }
  put.print();
  perPut.print();
  firstCpu.print();
  lastCpu.print();
  image.print();
  removal.print();
  meanwhile.print();
  list.print();
  statDir.print();
  statFile.print();
}

// ---------------------------------------------------------------------------------------
// Clients queued for one writer.

struct QueueRun {
  double drain = 0;       // from the first "burnSession" to the last reply
  long long reports = 0;  // 199 lines the clients got
  long long ranks = 0;    // "HINT rank" lines
  double maxGap = 0;      // longest pause between two reports to one waiting client
  int failures = 0;
};

QueueRun queueRun(const RunningDaemon& daemon, int clients) {
  std::vector<std::unique_ptr<Wire>> wires;
  for (int c = 0; c < clients; ++c) {
    wires.push_back(std::make_unique<Wire>(daemon.port()));
    Wire& w = *wires.back();
    w.greet();
    w.send("newSession\n");
    if (w.reply() != "OK ") throw std::runtime_error("newSession");
    w.send(std::string("putFile a.txt ") + std::to_string(sizeof kSmallFile - 1) +
           " 644 1700000000\n" + kSmallFile);
    if (w.reply() != "OK file stored") throw std::runtime_error("putFile");
  }
  QueueRun result;
  std::atomic<long long> reports{0}, ranks{0};
  std::atomic<int> failures{0};
  std::mutex gapLock;
  double maxGap = 0;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& wire : wires) {
    Wire* w = wire.get();
    w->send("burnSession\n");
    threads.emplace_back([&, w] {
      try {
        Clock::time_point last = Clock::now();
        double gap = 0;
        for (;;) {
          const std::string line = w->readLine();
          if (line.rfind("701 sector ", 0) == 0) {
            w->skipBytes(2048);
            continue;
          }
          if (line.rfind("199", 0) == 0) {
            ++reports;
            const Clock::time_point now = Clock::now();
            gap = std::max(gap, seconds(now - last));
            last = now;
          } else if (line.rfind("HINT rank ", 0) == 0) {
            ++ranks;
          } else if (line == "HINT writer reserved") {
            std::lock_guard guard(gapLock);
            maxGap = std::max(maxGap, gap);
          } else if (Wire::isFinal(line)) {
            if (line != "OK cdrecord success") ++failures;
            return;
          }
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  result.drain = seconds(Clock::now() - start);
  result.reports = reports;
  result.ranks = ranks;
  result.maxGap = maxGap;
  result.failures = failures;
  for (auto& wire : wires) wire->send("quit\n");
  wires.clear();
  return result;
}

// A client with a session of one small file, ready for a job.
std::unique_ptr<Wire> clientWithFile(int port) {
  auto w = std::make_unique<Wire>(port);
  w->greet();
  w->send("newSession\n");
  if (w->reply() != "OK ") throw std::runtime_error("newSession");
  w->send(std::string("putFile a.txt ") + std::to_string(sizeof kSmallFile - 1) +
          " 644 1700000000\n" + kSmallFile);
  if (w->reply() != "OK file stored") throw std::runtime_error("putFile");
  return w;
}

// `clients` burns queued behind one that holds the only writer while it waits for a disc
// that does not come: once every one has had a report, the daemon's CPU time over
// `window` divided by the report lines the clients got meanwhile. Then all cancel.
double steadyReportCost(const RunningDaemon& daemon, const PrivateRoot& root, int clients,
                        double window, double* perClientPerSecond) {
  root.vdrive({"autoload", "0", "off"});
  root.vdrive({"eject", "0"});
  auto holder = clientWithFile(daemon.port());
  holder->send("burnSession\n");
  for (std::string line; line != "HINT writer reserved";) {
    line = holder->readLine(60000);
    if (Wire::isFinal(line)) throw std::runtime_error("holder: " + line);
  }
  std::vector<std::unique_ptr<Wire>> wires;
  for (int c = 0; c < clients; ++c) wires.push_back(clientWithFile(daemon.port()));
  std::atomic<long long> reports{0};
  std::atomic<int> reporting{0}, failures{0};
  std::vector<std::thread> threads;
  for (auto& wire : wires) {
    Wire* w = wire.get();
    w->send("burnSession\n");
    threads.emplace_back([&, w] {
      try {
        bool first = true;
        for (;;) {
          const std::string line = w->readLine();
          if (line.rfind("199", 0) == 0 || line.rfind("HINT rank ", 0) == 0) {
            ++reports;
            if (first) ++reporting;
            first = false;
          } else if (Wire::isFinal(line)) {
            if (line != "ERR waiting for writer cancelled") ++failures;
            return;
          }
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  while (reporting < clients && failures == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double cpuBefore = threadCpuSeconds(daemon.pid());
  const long long reportsBefore = reports;
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  const double cpu = threadCpuSeconds(daemon.pid()) - cpuBefore;
  const long long counted = reports - reportsBefore;
  for (auto& wire : wires) wire->send("cancel\n");
  for (std::thread& t : threads) t.join();
  holder->send("cancel\n");
  const std::string last = holder->reply(60000);
  if (failures > 0 || last != "ERR reservation cancelled") {
    throw std::runtime_error("queued jobs did not end as cancelled: " + last);
  }
  for (auto& wire : wires) wire->send("quit\n");
  holder->send("quit\n");
  *perClientPerSecond = static_cast<double>(counted) / window / clients;
  return cpu / static_cast<double>(std::max<long long>(1, counted));
}

void benchReports(int runs, bool small) {
  const std::vector<int> sizes = small ? std::vector<int>{10, 50} : std::vector<int>{10, 100, 500};
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  PrivateRoot root(1);
  const std::string places = std::to_string(sizes.back() + 10);
  RunningDaemon daemon(root,
                       {"logLevel = 1", "maxOpenConnections = " + places,
                        "maxOpenSessions = " + places, "maxMBytesInSpoolDir = 100000"},
                       {{"VDRIVE_SPEED", "0"}});
  Curve cost("daemon CPU time per report line to clients queued behind a held writer", "us", 1e6);
  Curve rate("report lines per waiting client and second", "lines", 1);
  for (int run = 0; run < runs; ++run) {
    for (int n : sizes) {
      double perClient = 0;
      cost.add(n, steadyReportCost(daemon, root, n, 5.0, &perClient));
      rate.add(n, perClient);
      waitForEmpty(root.spoolDir());
    }
  }
  cost.print();
  rate.print();
}

void benchQueue(int runs, bool small) {
  const std::vector<int> sizes = small ? std::vector<int>{10, 50} : std::vector<int>{10, 100, 500};
  const int most = sizes.back();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  PrivateRoot root(1);
  const std::string places = std::to_string(most + 10);
  RunningDaemon daemon(root,
                       {"logLevel = 1", "maxOpenConnections = " + places,
                        "maxOpenSessions = " + places, "maxMBytesInSpoolDir = 100000"},
                       {{"VDRIVE_SPEED", "0"}});
  Curve drain("time for the queue to drain, per job", "ms", 1e3);
  Curve gaps("longest pause between two writer reports to one waiting client", "ms", 1e3);
  Curve reportCount("report lines in all", "lines", 1);
  for (int run = 0; run < runs; ++run) {
    for (int n : sizes) {
      const QueueRun r = queueRun(daemon, n);
      if (r.failures > 0) {
        std::fprintf(stderr, "%d of %d queued jobs failed\n", r.failures, n);
        std::exit(1);
      }
      drain.add(n, r.drain / n);
      gaps.add(n, r.maxGap);
      reportCount.add(n, static_cast<double>(r.reports + r.ranks));
      waitForEmpty(root.spoolDir());
      // The loader keeps every written disc; they are of no use here.
      fs::remove_all(root.vdriveDir() + "/0/discs");
    }
  }
  drain.print();
  gaps.print();
  reportCount.print();
}

// ---------------------------------------------------------------------------------------
// Status page and JSON.

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

// Seconds per GET of `path`, each on a connection of its own. The first response must
// show `sessions` sessions of history (the JSON's objects or the page's rows); `writers`
// receives the writers the JSON shows (the configuration table's 200 items may hold
// fewer than the virtual drives there are).
double timedGets(int port, const std::string& path, int repeat, int sessions, int* writers) {
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  const Clock::time_point start = Clock::now();
  for (int r = 0; r < repeat; ++r) {
    Wire client(port);
    client.send(request);
    const std::string response = client.readAll();
    if (response.rfind("HTTP/1.", 0) != 0 || response.find(" 200 ") == std::string::npos) {
      throw std::runtime_error("GET " + path + ": " + response.substr(0, 200));
    }
    if (r > 0) continue;
    const bool json = path.find(".json") != std::string::npos;
    const std::size_t rows = json ? occurrences(response, "\"kilobytes\"")
                                  : occurrences(response, "OK cdrecord success");
    if (rows != static_cast<std::size_t>(sessions)) {
      throw std::runtime_error("GET " + path + " shows " + std::to_string(rows) + " sessions");
    }
    if (json && writers) *writers = static_cast<int>(occurrences(response, "\"activityCode\""));
  }
  return seconds(Clock::now() - start) / repeat;
}

void writeHistory(const PrivateRoot& root, int sessions) {
  std::string text;
  for (int i = 0; i < sessions; ++i) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "20270102 21:%02d:%02d bench@127.0.0.1        00:00:01 00:00:%02d %10d CD-R "
                  "OK_cdrecord_success\n",
                  i / 60 % 60, i % 60, i % 60, 1048576 * (i % 7 + 1));
    text += line;
  }
  diduvuvir::testing::writeFile(root.logDir() + "/sessions", text);
}

void benchStatus(int runs, bool small) {
  const std::vector<int> writers =
      small ? std::vector<int>{1, 2, 10} : std::vector<int>{1, 2, 10, 20};
  const std::vector<int> histories{0, 10, 100};
  constexpr int kRequests = 200;
  // One daemon per pair, each in a root of its own (the history is read at start).
  std::vector<std::unique_ptr<PrivateRoot>> roots;
  std::map<std::pair<int, int>, std::unique_ptr<RunningDaemon>> daemons;
  for (int w : writers) {
    for (int h : histories) {
      roots.push_back(std::make_unique<PrivateRoot>(w));
      const PrivateRoot& root = *roots.back();
      fs::copy(DIDUVUVIR_SOURCE_DIR "/www", root.httpDir(),
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      writeHistory(root, h);
      daemons[{w, h}] = std::make_unique<RunningDaemon>(
          root, std::vector<std::string>{"logLevel = 1", "historyLength = 100"});
    }
  }
  std::map<int, Curve> htmlByHistory, jsonByHistory;
  for (int h : histories) {
    htmlByHistory.emplace(h, Curve("/status.html, history of " + std::to_string(h) +
                                       " sessions, by writers, per request",
                                   "ms", 1e3));
    jsonByHistory.emplace(h, Curve("/status.json, history of " + std::to_string(h) +
                                       " sessions, by writers, per request",
                                   "ms", 1e3));
  }
  std::map<int, Curve> htmlByWriters, jsonByWriters;
  for (int w : writers) {
    htmlByWriters.emplace(w, Curve("/status.html, " + std::to_string(w) +
                                       " virtual drives, by sessions of history (10 and 100)",
                                   "ms", 1e3));
    jsonByWriters.emplace(w, Curve("/status.json, " + std::to_string(w) +
                                       " virtual drives, by sessions of history (10 and 100)",
                                   "ms", 1e3));
  }
  for (int run = 0; run < runs; ++run) {
    for (int w : writers) {
      for (int h : histories) {
        const int port = daemons[{w, h}]->port();
        int shown = 0;
        const double json = timedGets(port, "/status.json", kRequests, h, &shown);
        const double html = timedGets(port, "/status.html", kRequests, h, nullptr);
        if (shown != w && run == 0) {
          std::printf("%d virtual drives: the daemon shows %d writers\n", w, shown);
        }
        htmlByHistory.at(h).add(shown, html);
        jsonByHistory.at(h).add(shown, json);
        if (h > 0) {
          htmlByWriters.at(w).add(h, html);
          jsonByWriters.at(w).add(h, json);
        }
      }
    }
  }
  for (int h : histories) {
    htmlByHistory.at(h).print();
    jsonByHistory.at(h).print();
  }
  for (int w : writers) {
    htmlByWriters.at(w).print();
    jsonByWriters.at(w).print();
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool small = false;
  std::set<std::string> parts{"start", "files", "reports", "status", "queue"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(3, std::atoi(argv[++i]));
    } else if (arg == "--small") {
      small = true;
    } else if (arg == "--parts" && i + 1 < argc) {
      parts.clear();
      std::stringstream list(argv[++i]);
      for (std::string part; std::getline(list, part, ',');) parts.insert(part);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--runs N] [--parts start,files,reports,status,queue] [--small]\n",
                   argv[0]);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  if (const char* other = std::getenv("DIDUVUVIR_DAEMON_BIN")) std::printf("daemon: %s\n", other);
  std::printf("medians of %d runs, sizes interleaved\n", runs);
  try {
    if (parts.count("start")) benchStart(runs, small);
    if (parts.count("files")) benchFiles(runs, small);
    if (parts.count("reports")) benchReports(runs, small);
    if (parts.count("status")) benchStatus(runs, small);
    if (parts.count("queue")) benchQueue(runs, small);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scaling_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
