// The fixture of the command handler's tests: the handler runs over one end of a real
// socket pair on a Thread of its own, as on a connection thread, and the test talks to
// it as a client. Every test gets a bundle of shared objects of its own (TestServices)
// and private files in a temporary directory, with the log written there at level 5.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "protocol/server.h"
#include "protocol/socket_transport.h"
#include "services/test_services.h"
#include "testing/test_support.h"
#include "writers/writer_state.h"

namespace diduvuvir::servertest {

namespace fs = std::filesystem;

using diduvuvir::testing::readFile;
using diduvuvir::testing::writeFile;

// The handler with the parts of the connection the tests drive, and a tray loader that
// counts.
class TestServer : public ServerPro {
 public:
  using Server::connection;
  using Server::identity;
  using Server::options;
  using Server::scope;
  using ServerPro::ServerPro;
  void loadTray(WriterState& writer) override { trayLoads.push_back(writer.index()); }
  std::vector<int> trayLoads;
};

// What a finished handler looked like, copied on its own thread before it died.
struct Outcome {
  SessionOptions options;
  std::string user, clientSystem, clientUserID, clientUserName;
  bool loggedIn = false;
  std::vector<std::string> notes;  // whatever a scripted body records
};

// What the handler's thread does with its TestServer; whatever it throws becomes the
// note "escaped: <message>".
using Body = std::function<void(TestServer&, Outcome&)>;

// The body of an ordinary connection: the handler's run().
void runNormally(TestServer& server, Outcome&);

// The client side of one connection. The handler is started at construction over the
// other end of a socket pair and uses the bundle of the test that runs now (ServerTest).
// With httpFirst, an earlier reader takes the first line through the connection's
// InputStream (it becomes the first note) and hands the stream to the handler. With
// `socketType` SOCK_SEQPACKET every send of either side arrives as one record, so a
// test can see which lines went out together (receiveOnce).
class Client {
 public:
  explicit Client(Body body = runNormally, bool httpFirst = false, int socketType = SOCK_STREAM);
  // Ends the input and waits until the handler is gone.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& bytes);
  void closeSending();
  // The handler's end of the socket pair, for a test that shapes that socket (a small
  // send buffer); valid while the handler runs.
  int handlerEnd() const { return handlerFd_; }

  // The next line without its line feed; "<eof>" when the handler closed, "<timeout>"
  // when nothing came for ten seconds.
  std::string line();
  // The next `count` raw bytes; fewer when the handler closed or nothing came for ten
  // seconds.
  std::string bytes(std::size_t count);
  // What one receive gets: over SOCK_SEQPACKET, exactly what one send of the handler
  // sent; "<timeout>" when nothing came for ten seconds, "<eof>" at the end. REQUIRES:
  // nothing was read with line() or bytes() and kept back.
  std::string receiveOnce();
  // Lines up to and including the first OK or ERR line.
  std::vector<std::string> reply();
  std::string greetingReply() { return reply().back(); }
  // Sends one command line and returns the line that answers it.
  std::string command(const std::string& text);

  // Ends the client's input, waits until the handler is destroyed and returns what it
  // looked like.
  const Outcome& finish();

 private:
  int fd_ = -1;
  int handlerFd_ = -1;
  std::string buffer_;
  std::future<Outcome> outcome_;
  Outcome result_;
  bool finished_ = false;
};

// A bundle of shared objects of its own for every test (TestServices), private files in
// a temporary directory, and the log written there at level 5. The accessors are static
// so that the bodies that run on a handler's thread can reach the bundle too.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Sets an item's active value.
  void set(const std::string& name, const std::string& value);

  static Config& config() { return bundle_->config; }
  static WriterStates& writerStates() { return bundle_->writerStates; }
  static ConnectionState& connectionState() { return bundle_->connections; }
  static Services& services() { return bundle_->services; }

  static std::string logText() { return readFile(dir_ / "log"); }
  // Waits up to 30 seconds until the log holds `text`; false when it never came.
  static bool logShows(const std::string& text);

  static fs::path dir_;

 private:
  friend const Services& testServices();
  static std::unique_ptr<testing_util::TestServices> bundle_;
};

// The bundle of the test that runs now; its clients' handlers use it.
const Services& testServices();

}  // namespace diduvuvir::servertest
