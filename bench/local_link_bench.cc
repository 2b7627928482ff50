// Uploads that name the client's own copy ("putFileStart NAME LOCALPATH"): the time of
// the whole upload and of its "putFileEnd" alone, which puts the compared file into the
// session, for a copy on the spool's file system (a hard link) and one on another file
// system (/dev/shm: a copy into the spool), side by side with a plain copy of the same
// file into the spool directory (std::filesystem::copy_file). Several runs each; prints
// the medians.
//
//   local_link_bench [MiB] [runs]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

using diduvuvir::testing::LineClient;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 8 << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool sendAll(int fd, const char* data, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t sent = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// A file of `bytes` in a fresh directory every user may walk through below `parent`.
std::string makeFile(const std::string& parent, const std::string& bytes) {
  std::string dir = parent + "/local-link-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::exit(1);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                           fs::perms::group_read | fs::perms::others_read);
  const std::string path = dir + "/big.bin";
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
  return path;
}

struct Times {
  double whole;
  double end;
};

// One upload naming `local`; exits on any reply but the expected ones.
Times uploadNaming(const diduvuvir::testing::RunningDaemon& daemon, const std::string& local,
                   const std::string& bytes) {
  LineClient client(daemon.port());
  client.greet();
  if (client.command("newSession").back() != "OK ") std::exit(1);
  const Clock::time_point start = Clock::now();
  if (client.command("putFileStart big.bin " + local).back() != "OK file created") std::exit(1);
  for (std::size_t done = 0; done < bytes.size(); done += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - done);
    const std::string line = "putFileContinue " + std::to_string(n) + "\n";
    if (!sendAll(client.fd(), line.data(), line.size()) ||
        !sendAll(client.fd(), bytes.data() + done, n)) {
      std::exit(1);
    }
    if (client.readReply(600000).back().rfind("OK file ", 0) != 0) std::exit(1);
  }
  const Clock::time_point end = Clock::now();
  const std::vector<std::string> reply = client.command("putFileEnd 644 1700000000", 600000);
  const Clock::time_point done = Clock::now();
  if (reply.back() != "OK file closed") {
    std::fprintf(stderr, "putFileEnd: %s\n", reply.back().c_str());
    std::exit(1);
  }
  client.command("closeSession");
  client.command("quit");
  return {seconds(done - start), seconds(done - end)};
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string bytes(static_cast<std::size_t>(mib << 20), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4099);

  diduvuvir::testing::PrivateRoot root(1);
  const std::string limit = std::to_string(mib * (runs + 2) * 2 + 100);
  diduvuvir::testing::RunningDaemon daemon(
      root, {"maxMBytesPerSession = " + limit, "maxMBytesInSpoolDir = " + limit, "logLevel = 1",
             "removeSessions = on"});

  const std::string onSpool = makeFile("/tmp", bytes);
  const std::string elsewhere = makeFile("/dev/shm", bytes);
  std::vector<double> linkWhole, linkEnd, copyWhole, copyEnd, plain;
  for (int run = 0; run < runs; ++run) {
    const Times linked = uploadNaming(daemon, onSpool, bytes);
    linkWhole.push_back(linked.whole);
    linkEnd.push_back(linked.end);
    const Times copied = uploadNaming(daemon, elsewhere, bytes);
    copyWhole.push_back(copied.whole);
    copyEnd.push_back(copied.end);
    const std::string target = root.spoolDir() + "/plain-copy.bin";
    const Clock::time_point start = Clock::now();
    fs::copy_file(elsewhere, target, fs::copy_options::overwrite_existing);
    plain.push_back(seconds(Clock::now() - start));
    fs::remove(target);
  }
  fs::remove_all(fs::path(onSpool).parent_path());
  fs::remove_all(fs::path(elsewhere).parent_path());
  std::printf("%lld MiB, %d runs, medians:\n", mib, runs);
  std::printf("  same file system (hard link): upload %.3f s, putFileEnd %.4f s\n",
              median(linkWhole), median(linkEnd));
  std::printf("  other file system (copy):     upload %.3f s, putFileEnd %.4f s\n",
              median(copyWhole), median(copyEnd));
  std::printf("  plain copy_file of the same file into the spool: %.4f s\n", median(plain));
  return 0;
}
