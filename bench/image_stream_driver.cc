// Streams the image of a directory the way "createImage" does: ImageStream runs the image
// tool on the directory and hands the sectors of each read to the channel as one run,
// which sends them (each 701 line with its sector behind it) through the connection's
// ReplyOutput, in one send to a TCP connection over the loopback; a thread reads the other end in
// large pieces and throws them away, as a client that stores the image elsewhere would. Used by
// create_image_bench.sh to time the stream against the image tool piped into cat.
//
//   image_stream_driver [--per-sector] DIR [MKISOFS]   stream DIR's image
//   image_stream_driver --print-args DIR               the tool's arguments for DIR
//
// --per-sector: one write per sector, as a connection that does not send runs at once.
// MKISOFS defaults to /usr/bin/genisoimage. The arguments are the ones the job builds
// (no extra words, Rock Ridge and Joliet on, a fixed time), so that the script can run
// the tool alone with exactly the same command line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/unique_handle.h"
#include "protocol/code_run.h"
#include "protocol/command_connection.h"
#include "protocol/reply_output.h"
#include "recording/image_stream.h"
#include "recording/job_channel.h"
#include "recording/mkisofs.h"

namespace {

using namespace diduvuvir;

// The connection's side of the stream: numbered lines, with or without their bytes, go
// to the socket in one write each; the other lines are dropped as a client that did not
// ask for the tool's output would have them dropped.
constexpr std::size_t kLongestReply = CommandConnection::kMaxReplyLength;

class SocketChannel : public JobChannel {
 public:
  // `perSector`: one write per sector, as a connection that does not override
  // sendCodesWithData sends them.
  SocketChannel(int fd, bool perSector)
      : output_(std::make_unique<ReplyOutput::SocketTransport>(fd), std::chrono::seconds(60)),
        perSector_(perSector) {}

  void sendLine(const char*, const String&) override {}
  void sendCode(int code, const String& text) override { sendCodeWithData(code, text, "", 0); }
  void sendCodeWithData(int code, const String& text, const char* data, std::size_t size) override {
    const CodeWithData one{code, text, data, size};
    send(std::span(&one, 1));
  }
  // The whole run in one send, each line with its bytes behind it, as the connection
  // sends it: the lines made by the connection's CodeRun, the sectors gathered where they
  // lie, and out through the connection's own ReplyOutput.
  void sendCodesWithData(std::span<const CodeWithData> run) override {
    if (perSector_) {
      JobChannel::sendCodesWithData(run);
      return;
    }
    send(run);
  }
  void sendOK(const String& text) override {
    output_.append("OK " + text.str() + "\n");
    check(output_.flush());
  }
  void goOffline() override {}
  bool isOffline() const override { return false; }
  int waitForService(Queue&, int, int) override { return 0; }
  bool waitForCancel(int) override { return false; }
  String nextToolLogName() override { return String(); }
  void writeSessionsLog(const String&, const String&) override {}

 private:
  // Through the connection's own builder of runs, with no writer prefix (createImage
  // holds no writer), so that the bench times the lines as the daemon makes them.
  void send(std::span<const CodeWithData> run) {
    const std::span<const iovec> pieces = run_.build(run, {}, kLongestReply);
    check(output_.sendWithData(pieces, run_.kinds()));
  }
  static void check(ReplyOutput::State state) {
    if (state != ReplyOutput::State::kOpen) throw Exception("Unexpected end of outStream");
  }

  ReplyOutput output_;
  bool perSector_;
  CodeRun run_;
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

  // A TCP connection over the loopback, as a client on the same machine has it: its
  // buffers and segment sizes are what the daemon's sends meet, unlike a socket pair's.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.isOpen() || !client.isOpen() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("loopback connection");
    return 1;
  }
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!server.isOpen()) {
    std::perror("accept");
    return 1;
  }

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
