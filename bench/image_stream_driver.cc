// Streams the image of a directory the way "createImage" does: ImageStream runs the image
// tool on the directory and hands the sectors of each read to the channel as one run,
// which sends them (each 701 line with its sector behind it) in one write to a socket
// pair; a thread reads the other end in large pieces and throws them away, as a client
// that stores the image elsewhere would. Used by create_image_bench.sh to time the
// stream against the image tool writing the same image to /dev/null.
//
//   image_stream_driver [--per-sector] DIR [MKISOFS]   stream DIR's image
//   image_stream_driver --print-args DIR               the tool's arguments for DIR
//
// --per-sector: one write per sector, as a connection that does not send runs at once.
// MKISOFS defaults to /usr/bin/genisoimage. The arguments are the ones the job builds
// (no extra words, Rock Ridge and Joliet on, a fixed time), so that the script can run
// the tool alone with exactly the same command line.
#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/unique_handle.h"
#include "recording/image_stream.h"
#include "recording/job_channel.h"
#include "recording/mkisofs.h"

namespace {

using namespace diduvuvir;

// The connection's side of the stream: numbered lines, with or without their bytes, go
// to the socket in one write each; the other lines are dropped as a client that did not
// ask for the tool's output would have them dropped.
class SocketChannel : public JobChannel {
 public:
  // `perSector`: one write per sector, as a connection that does not override
  // sendCodesWithData sends them.
  SocketChannel(int fd, bool perSector) : fd_(fd), perSector_(perSector) {}

  void sendLine(const char*, const String&) override {}
  void sendCode(int code, const String& text) override { sendCodeWithData(code, text, "", 0); }
  void sendCodeWithData(int code, const String& text, const char* data, std::size_t size) override {
    const std::string line = std::to_string(code) + " " + text.str() + "\n";
    buffer_.resize(line.size() + size);
    std::memcpy(buffer_.data(), line.data(), line.size());
    if (size > 0) std::memcpy(buffer_.data() + line.size(), data, size);
    writeAll(buffer_.data(), buffer_.size());
  }
  // The whole run in one write, each line with its bytes behind it, as a connection
  // sends it: the lines and the sectors gathered where they lie, without copying them
  // into one buffer first.
  void sendCodesWithData(std::span<const CodeWithData> run) override {
    if (perSector_) {
      JobChannel::sendCodesWithData(run);
      return;
    }
    lines_.clear();
    lines_.reserve(run.size());
    for (const CodeWithData& item : run) {
      lines_.push_back(std::to_string(item.code) + " " + item.text.str() + "\n");
    }
    parts_.clear();
    for (std::size_t i = 0; i < run.size(); ++i) {
      parts_.push_back({lines_[i].data(), lines_[i].size()});
      if (run[i].size > 0) parts_.push_back({const_cast<char*>(run[i].data), run[i].size});
    }
    writeAll(parts_);
  }
  void sendOK(const String& text) override {
    const std::string line = "OK " + text.str() + "\n";
    writeAll(line.data(), line.size());
  }
  void goOffline() override {}
  bool isOffline() const override { return false; }
  int waitForService(Queue&, int, int) override { return 0; }
  bool waitForCancel(int) override { return false; }
  String nextToolLogName() override { return String(); }
  void writeSessionsLog(const String&, const String&) override {}

 private:
  void writeAll(const char* data, std::size_t size) {
    std::vector<iovec> one{{const_cast<char*>(data), size}};
    writeAll(one);
  }
  // Goes on after partial writes and signals; at most IOV_MAX parts at a time.
  void writeAll(std::vector<iovec>& parts) {
    std::size_t first = 0;
    while (first < parts.size()) {
      msghdr message{};
      message.msg_iov = parts.data() + first;
      message.msg_iovlen = std::min<std::size_t>(parts.size() - first, IOV_MAX);
      const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) throw Exception("Unexpected end of outStream");
      auto left = static_cast<std::size_t>(sent);
      while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
      if (left > 0) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
        parts[first].iov_len -= left;
      }
    }
  }

  int fd_;
  bool perSector_;
  std::vector<char> buffer_;
  std::vector<std::string> lines_;
  std::vector<iovec> parts_;
};

MkisofsRequest requestFor(const std::string& dir) {
  MkisofsRequest request;
  request.sessionDirectory = std::filesystem::absolute(dir).string();
  request.rockRidge = true;
  request.joliet = true;
  request.volumeID = "bench";
  request.now = 1057309533;
  request.connectionOpened = 1057309533;
  request.preparer = Mkisofs::kPreparer;
  request.userName = "bench";
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // as the daemon does
  if (argc == 3 && std::strcmp(argv[1], "--print-args") == 0) {
    for (const String& arg : Mkisofs::buildArguments(requestFor(argv[2])).arguments) {
      std::printf("%s\n", arg.c_str());
    }
    return 0;
  }
  const bool perSector = argc > 1 && std::strcmp(argv[1], "--per-sector") == 0;
  if (perSector) {
    --argc;
    ++argv;
  }
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s [--per-sector] DIR [MKISOFS] | --print-args DIR\n", argv[0]);
    return 2;
  }
  const String tool = argc > 2 ? argv[2] : "/usr/bin/genisoimage";

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("socketpair");
    return 1;
  }
  UniqueFd server(pair[0]);
  UniqueFd client(pair[1]);

  std::atomic<long long> received{0};
  std::thread reader([&] {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t got = ::read(client.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      received += got;
    }
  });

  int status = 0;
  try {
    SocketChannel channel(server.get(), perSector);
    ImageStream::createISOImage(tool, requestFor(argv[1]), 1LL << 40, channel);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.message.c_str());
    status = 1;
  }
  // The reader sees the end of the stream once this side is closed.
  ::shutdown(server.get(), SHUT_WR);
  reader.join();
  std::fprintf(stderr, "%lld bytes received\n", received.load());
  return status;
}
