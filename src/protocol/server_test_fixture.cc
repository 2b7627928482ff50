/*
 * Runs a handler on its own thread over one end of a socket pair while the test plays the client
 * on the other end. What the handler looked like travels back through a promise, which is
 * fulfilled only after the handler is destroyed and its descriptor closed. The reading calls for
 * lines and raw bytes share one buffer, so they can be mixed freely. Each test gets a fresh bundle
 * of services, while the log directory lasts for the whole suite. Handlers reach that bundle
 * through a static pointer, so a client must be gone before its test is torn down.
 */
#include "protocol/server_test_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "base/exception.h"
#include "base/log.h"
#include "base/thread.h"
#include "net/input_stream.h"

namespace diduvuvir {

// The client's system name and user ID as it gave them; elsewhere they show only in
// the user formed from them, which a second "user" line no longer changes.
struct ClientIdentityTestAccess {
  static const String& clientSystem(const ClientIdentity& i) { return i.clientSystem_; }
  static const String& clientUserID(const ClientIdentity& i) { return i.clientUserID_; }
};

}  // namespace diduvuvir

namespace diduvuvir::servertest {

namespace {

// Runs a TestServer on a diduvuvir::Thread over one end of a socket pair, the way a
// connection thread runs the handler, then ends the connection as the Socket would.
class HandlerThread : public Thread {
 public:
  HandlerThread(int fd, Body body, std::promise<Outcome> done, bool httpFirst)
      : fd_(fd), body_(std::move(body)), done_(std::move(done)), httpFirst_(httpFirst) {}
  void run() override {
    Outcome outcome;
    // With httpFirst, an earlier reader took the first line through the connection's
    // InputStream, which may hold more of the client's bytes.
    InputStream input(fd_);
    if (httpFirst_) {
      String firstLine;
      input.readLine(firstLine, 1024);
      outcome.notes.push_back(firstLine.str());
    }
    {
      // The inner block destroys the handler before the descriptor is closed and before the
      // outcome is handed over. `input` is declared outside it because the transport may point to
      // it for the handler's whole life.
      TestServer server(testServices(),
                        std::make_unique<SocketTransport>(fd_, httpFirst_ ? &input : nullptr));
      try {
        body_(server, outcome);
      } catch (const Exception& e) {
        outcome.notes.push_back("escaped: " + e.message.str());
      }
      // These are copies, taken also after an escaped Exception, since `server` and its identity
      // end with this block.
      outcome.options = server.options().values();
      const ClientIdentity& identity = server.identity();
      outcome.user = identity.user().str();
      outcome.clientSystem = ClientIdentityTestAccess::clientSystem(identity).str();
      outcome.clientUserID = ClientIdentityTestAccess::clientUserID(identity).str();
      outcome.clientUserName = identity.clientUserName().str();
      outcome.loggedIn = identity.isLoggedIn();
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Comes last, so whoever gets the outcome knows that the handler is gone and its socket end
    // closed.
    done_.set_value(std::move(outcome));
  }

 private:
  int fd_;
  Body body_;
  std::promise<Outcome> done_;
  bool httpFirst_;
};

}  // namespace

void runNormally(TestServer& server, Outcome&) { server.run(); }

Client::Client(Body body, bool httpFirst, int socketType) {
  int fds[2];
  if (::socketpair(AF_UNIX, socketType | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  fd_ = fds[0];
  handlerFd_ = fds[1];
  std::promise<Outcome> done;
  // The future has to be taken before `done` is moved into the thread object.
  outcome_ = done.get_future();
  if (Thread::start(std::make_unique<HandlerThread>(fds[1], std::move(body), std::move(done),
                                                    httpFirst)) != 0) {
    std::abort();
  }
}

Client::~Client() {
  closeSending();
  finish();
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(const std::string& bytes) {
  // With MSG_NOSIGNAL a handler that has already closed makes this check fail instead of killing
  // the test process with SIGPIPE.
  ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Closes one direction only: the handler sees the end of input, but its remaining replies can
// still be read.
void Client::closeSending() { ::shutdown(fd_, SHUT_WR); }

// Bytes after the line feed stay in `buffer_` for the next call: from "OK \nHINT" it returns "OK "
// and keeps "HINT".
std::string Client::line() {
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string text = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return text;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return "<timeout>";
    char chunk[16384];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // An unfinished last line is not lost: "abc" and then the end gives "abc<eof>", and the next
    // call gives plain "<eof>".
    if (n <= 0) return buffer_.empty() ? "<eof>" : std::exchange(buffer_, "") + "<eof>";
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Takes what line() left in the buffer first. The ten seconds start anew with every chunk, so they
// limit a silence, not the whole transfer.
std::string Client::bytes(std::size_t count) {
  while (buffer_.size() < count) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char chunk[16384];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string taken = buffer_.substr(0, std::min(count, buffer_.size()));
  buffer_.erase(0, taken.size());
  return taken;
}

std::string Client::receiveOnce() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return "<timeout>";
  // Records longer than 65536 bytes would be cut off here.
  std::string record(1 << 16, '\0');
  const ssize_t n = ::recv(fd_, record.data(), record.size(), 0);
  if (n <= 0) return "<eof>";
  record.resize(static_cast<std::size_t>(n));
  return record;
}

std::vector<std::string> Client::reply() {
  std::vector<std::string> lines;
  for (;;) {
    lines.push_back(line());
    const std::string& last = lines.back();
    // The "<" also stops at "<eof>" and "<timeout>", so a handler that never answers cannot keep
    // this loop going.
    if (last.starts_with("OK ") || last.starts_with("ERR ") || last.starts_with("<")) break;
  }
  return lines;
}

std::string Client::command(const std::string& text) {
  send(text + "\n");
  return line();
}

const Outcome& Client::finish() {
  // A future gives its value only once, so the result is kept for later calls, including the one
  // from the destructor.
  if (!finished_) {
    closeSending();
    if (outcome_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
    result_ = outcome_.get();
    finished_ = true;
  }
  return result_;
}

fs::path ServerTest::dir_;
std::unique_ptr<testing_util::TestServices> ServerTest::bundle_;

void ServerTest::SetUpTestSuite() {
  // The process ID keeps test processes that run at the same time out of each other's files.
  dir_ = fs::temp_directory_path() / ("server_test." + std::to_string(::getpid()));
  fs::create_directories(dir_);
  theLog().setLogDir(dir_.string().c_str());
  theLog().setLogLevel(5);
  theLog().open(false);
}

void ServerTest::TearDownTestSuite() { fs::remove_all(dir_); }

void ServerTest::SetUp() {
  bundle_ = std::make_unique<testing_util::TestServices>();
  Config& c = config();
  c.greetingFile = (dir_ / "no-greeting").string().c_str();
  c.accountsFile = (dir_ / "accounts").string().c_str();
  // Emptied before each test, so accounts written by an earlier one do not carry over.
  writeFile(dir_ / "accounts", "");
  set("logDir", dir_.string());
}

void ServerTest::TearDown() { bundle_.reset(); }

void ServerTest::set(const std::string& name, const std::string& value) {
  ConfigItem& item = config().item(name.c_str());
  item.setFileValue(value.c_str());
  item.activate();
}

const Services& testServices() { return ServerTest::services(); }

bool ServerTest::logShows(const std::string& text) {
  // Counts only the pauses, 3000 of 10 ms; the time spent rereading the log comes on top.
  for (int waited = 0; waited < 30000; waited += 10) {
    if (logText().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace diduvuvir::servertest
