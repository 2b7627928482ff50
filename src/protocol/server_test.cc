// Tests of the command handler over real socket pairs: the handler runs on a Thread of
// its own, as on a connection thread, and the test talks to it as a client.
#include "protocol/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/thread.h"
#include "config/accounts.h"
#include "config/config.h"
#include "protocol/activity_log.h"
#include "protocol/connection_state.h"
#include "protocol/input_stream.h"
#include "protocol/test_services.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;

// A file that is missing or can't be opened reads as an empty string, so a comparison with "" does
// not prove that the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of its statement, so the text is complete on disk
// before the mode changes and before anyone runs the file. perms::none means that the mode is left
// as it is, not that all rights are taken away.
void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::none) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (perms != fs::perms::none) fs::permissions(path, perms);
}

// The handler with the protected parts the tests drive and a tray loader that counts.
class TestServer : public ServerPro {
 public:
  using Server::countCommand;
  using Server::linePending_;
  using Server::openCommands;
  using Server::writerStates;
  using ServerPro::ServerPro;
  // Only notes which writer's tray would have been loaded. The wait tests read the length of the
  // list to see which commands caused a load.
  void loadTray(WriterState& writer) override { trayLoads.push_back(writer.index()); }
  std::vector<int> trayLoads;
};

// What a finished handler looked like, copied on its own thread before it died.
struct Outcome {
  SessionOptions options;
  std::string user, clientSystem, clientSystemVersion, clientUserID, clientUserName;
  bool loggedIn = false;
  bool showCdrecord = false;
  bool showMkisofs = false;
  std::vector<std::string> notes;  // whatever a scripted body records
};

using Body = std::function<void(TestServer&, Outcome&)>;

// The default body: greeting and command loop as on a real connection. A scripted body replaces it
// and calls greet, serveOneCommand and the send methods itself, in the order it wants to test.
void runNormally(TestServer& server, Outcome&) { server.run(); }

// The bundle of the test that runs now (see ServerTest); its clients' handlers use it.
const Services& testServices();

// Runs a TestServer on a diduvuvir::Thread over one end of a socket pair, the way a
// connection thread runs the handler, then ends the connection as the Socket would.
class HandlerThread : public Thread {
 public:
  // Takes over the descriptor, which run closes at its end. The promise is moved in, so the caller
  // must have fetched its future beforehand.
  HandlerThread(int fd, Body body, std::promise<Outcome> done, bool httpFirst)
      : fd_(fd), body_(std::move(body)), done_(std::move(done)), httpFirst_(httpFirst) {}
  // The order at the end is what the tests rely on: copy the handler's state, destroy the handler,
  // close the socket, and only then deliver the outcome. Whoever has the outcome therefore knows
  // that the handler's destructor has run and that its effects on the shared state can be checked.
  void run() override {
    Outcome outcome;
    // With httpFirst, an earlier reader took the first line through the connection's
    // InputStream, which may hold more of the client's bytes.
    InputStream input(fd_);
    if (httpFirst_) {
      String firstLine;
      // The line keeps its line feed, which is why the note reads "ZODI\n". Bytes that arrived
      // together with it stay in the InputStream, and the handler gets that same stream below.
      input.readLine(firstLine, 1024);
      outcome.notes.push_back(firstLine.str());
    }
    {
      // The inner block ends the handler while its descriptor and the stream it may read from
      // still exist. Without an earlier reader it gets no stream, only the descriptor.
      TestServer server(testServices(), fd_, httpFirst_ ? &input : nullptr);
      try {
        body_(server, outcome);
      } catch (const Exception& e) {
        // An Exception that leaves the body becomes a note, so the state below is still copied and
        // the waiting test gets its outcome instead of a timeout.
        outcome.notes.push_back("escaped: " + e.message.str());
      }
      outcome.options = server.options();
      outcome.user = server.user().str();
      outcome.clientSystem = server.clientSystem().str();
      outcome.clientSystemVersion = server.clientSystemVersion().str();
      outcome.clientUserID = server.clientUserID().str();
      outcome.clientUserName = server.clientUserName().str();
      outcome.loggedIn = server.isLoggedIn();
      outcome.showCdrecord = server.showCdrecord();
      outcome.showMkisofs = server.showMkisofs();
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Must stay last. The client's finish waits for this value, and it also makes all that this
    // thread wrote before visible to the test's thread.
    done_.set_value(std::move(outcome));
  }

 private:
  int fd_;
  Body body_;
  std::promise<Outcome> done_;
  bool httpFirst_;
};

// The client side of one connection.
class Client {
 public:
  // The handler starts to run before this constructor returns, so a test has to finish its
  // configuration first. A failed set-up aborts the program, since gtest's ASSERT macros can't be
  // used in a constructor.
  explicit Client(Body body = runNormally, bool httpFirst = false) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    fd_ = fds[0];
    std::promise<Outcome> done;
    // Fetched before the promise is moved into the thread; a promise that has been moved from has
    // no future to give.
    outcome_ = done.get_future();
    if (Thread::start(std::make_unique<HandlerThread>(fds[1], std::move(body), std::move(done),
                                                      httpFirst)) != 0) {
      std::abort();
    }
  }
  // Ends the input first, so that a command loop still waiting for a line returns, then waits for
  // the handler. The descriptor is closed last, because the handler may still be sending until
  // then.
  ~Client() {
    closeSending();
    finish();
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& bytes) {
    // MSG_NOSIGNAL turns writing to a closed handler into a failed check instead of a SIGPIPE that
    // would kill the test program. A partial send counts as a failure too. The ASSERT leaves only
    // this method, not the test that called it.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Shuts one direction only: the handler sees the end of its input, while its remaining replies
  // can still be read.
  void closeSending() { ::shutdown(fd_, SHUT_WR); }

  // The next line without its line feed; "<eof>" when the handler closed, "<timeout>"
  // when nothing came for ten seconds.
  std::string line() {
    // Several lines may arrive in one read, and one line in several. Bytes after the first line
    // feed stay in buffer_ for the next call; without a complete line there, the loop reads more.
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      pollfd p{fd_, POLLIN, 0};
      // The ten seconds apply to each wait for more bytes, not to the line as a whole.
      if (::poll(&p, 1, 10000) <= 0) return "<timeout>";
      char chunk[16384];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // An unfinished line is not lost: "OK par" followed by the end is returned as "OK par<eof>",
      // and the next call returns a plain "<eof>". A read error is treated like the end.
      if (n <= 0) return buffer_.empty() ? "<eof>" : std::exchange(buffer_, "") + "<eof>";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Lines up to and including the first OK or ERR line.
  std::vector<std::string> reply() {
    std::vector<std::string> lines;
    for (;;) {
      lines.push_back(line());
      const std::string& last = lines.back();
      // The bare reply "OK " keeps its trailing space on the wire, so it matches as well. Stopping
      // at "<" keeps the loop from running forever once the handler has closed or gone quiet.
      if (last.starts_with("OK ") || last.starts_with("ERR ") || last.starts_with("<")) break;
    }
    return lines;
  }
  // Drops the INFO and HINT lines and keeps the line that decides: "OK connected" or the refusal.
  std::string greetingReply() { return reply().back(); }
  // Sends one command line and returns the line that answers it.
  std::string command(const std::string& text) {
    // The next unread line is taken as the answer, so earlier output, the greeting included, must
    // have been read before.
    send(text + "\n");
    return line();
  }

  // Ends the client's input, waits until the handler is destroyed and returns what it
  // looked like.
  const Outcome& finish() {
    // A future gives its value only once, so the outcome is kept and later calls, such as the
    // destructor's, return the stored one. A handler that has not ended after 20 seconds aborts
    // the whole program.
    if (!finished_) {
      closeSending();
      if (outcome_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
      result_ = outcome_.get();
      finished_ = true;
    }
    return result_;
  }

 private:
  int fd_ = -1;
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
  // Runs once per suite, and again for NewAccountTest, which inherits it and needs the directory
  // back after the teardown removed it. The process id in the name keeps test programs running
  // side by side apart. Within a suite the files persist from test to test, so the log and the
  // connects file grow.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("server_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    theLog().setLogDir(dir_.string().c_str());
    theLog().setLogLevel(5);
    theLog().open(false);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    // A new bundle gives each test fresh configuration, writer states and connection counts, so
    // nothing set by one test reaches the next.
    bundle_ = std::make_unique<testing_util::TestServices>();
    Config& c = config();
    // Names a file that the tests never write, so no INFO lines from a greeting file are expected
    // unless a test sets one. The accounts file, in contrast, is emptied for each test.
    c.greetingFile = (dir_ / "no-greeting").string().c_str();
    c.accountsFile = (dir_ / "accounts").string().c_str();
    writeFile(dir_ / "accounts", "");
    set("logDir", dir_.string());
  }

  // By now the clients declared in the test body are destroyed, and each of them waited for its
  // handler. No handler thread can still be using the bundle.
  void TearDown() override { bundle_.reset(); }

  // Sets an item's active value.
  void set(const std::string& name, const std::string& value) {
    ConfigItem& item = config().item(name.c_str());
    item.setFileValue(value.c_str());
    item.activate();
  }

  static Config& config() { return bundle_->config; }
  static WriterStates& writerStates() { return bundle_->writerStates; }
  static ConnectionState& connectionState() { return bundle_->connections; }
  static Services& services() { return bundle_->services; }

  // Holds what the whole suite has logged so far, not just the running test. A check that some
  // text is absent therefore covers the earlier tests too.
  static std::string logText() { return readFile(dir_ / "log"); }

  static fs::path dir_;

 private:
  // The handler thread above needs the bundle before this class is defined. It goes through the
  // free function declared there, which needs friendship to reach the protected accessor.
  friend const Services& testServices();
  static std::unique_ptr<testing_util::TestServices> bundle_;
};

fs::path ServerTest::dir_;
std::unique_ptr<testing_util::TestServices> ServerTest::bundle_;

const Services& testServices() { return ServerTest::services(); }

// ---- Greeting and admission ----

TEST_F(ServerTest, GreetingOfADefaultConfiguration) {
  writeFile(dir_ / "greeting", "Welcome\nto the writer room\n");
  // Set before the Client exists, because its constructor starts the handler that reads it. The
  // file's two lines come back as two INFO lines after the last hint.
  config().greetingFile = (dir_ / "greeting").string().c_str();
  Client client;
  EXPECT_EQ(client.reply(), (std::vector<std::string>{
                                "INFO DIDuvuvir Pro 2.6.7",
                                "HINT anonymousUse",
                                "HINT audioCDSupport",
                                "HINT defaultSpeed 8 4 4",
                                "HINT maxCopies 10",
                                "HINT maxSpeed 8",
                                "HINT maxMBTransferPerProject 800",
                                "HINT verify",
                                "HINT saveImageAs",
                                "HINT writeProtection",
                                "INFO Welcome",
                                "INFO to the writer room",
                                "OK connected",
                            }));
}

TEST_F(ServerTest, EveryHintInItsOrder) {
  // Turning on both PAM and managedAccounts goes with two "HINT managedAccounts" lines in the
  // expected list, one among the first hints and one after the DVD types.
  for (const char* item : {"askForProjectInfo", "cdrdao", "PAM", "MP3decoding", "oggDecoding",
                           "overburnSupport", "managedAccounts"}) {
    set(item, "on");
  }
  set("defaultSpeed", "12");
  Config& c = config();
  c.canReadCD = true;
  c.maxCopies = 1;  // one copy at most: no hint
  c.maxSpeedOfAll = 40;
  c.writerCount = 2;
  c.writers[0] = WriterRecord{};
  // DVD types are collected per writer, in writer order: "DVD-R DVD+RW" from this record, then
  // "DVD-R" again from the next one.
  c.writers[0].speedDVDR = 4;
  c.writers[0].speedDVDplusRW = 4;
  c.writers[1] = WriterRecord{};
  c.writers[1].speedDVDR = 8;
  Client client;
  EXPECT_EQ(client.reply(), (std::vector<std::string>{
                                "INFO DIDuvuvir Pro 2.6.7",
                                "HINT anonymousUse",
                                "HINT askForProjectInfo",
                                "HINT audioCDSupport",
                                "HINT cdrdao",
                                "HINT copySupport",
                                "HINT defaultSpeed 12 4 4",
                                "HINT managedAccounts",
                                "HINT maxSpeed 40",
                                "HINT maxMBTransferPerProject 800",
                                "HINT mp3",
                                "HINT ogg",
                                "HINT overburnSupport",
                                "HINT verify",
                                "HINT DVD-R DVD+RW DVD-R",
                                "HINT managedAccounts",
                                "HINT saveImageAs",
                                "HINT writeProtection",
                                "OK connected",
                            }));
}

TEST_F(ServerTest, ConfigurationErrorStateRefusesClients) {
  config().problemLevel = 100;
  char host[256] = {};
  ::gethostname(host, sizeof host);
  Client client;
  // The refusal takes the place of the closing OK and names the machine's own host, so the
  // expected text is built from gethostname.
  EXPECT_EQ(client.greetingReply(), "ERR Server Configuration Error - see http://" +
                                        std::string(host) + ":12411/ for details");
  EXPECT_EQ(client.line(), "<eof>");
}

TEST_F(ServerTest, ConnectionLimit) {
  set("maxOpenConnections", "2");
  auto first = std::make_unique<Client>();
  Client second;
  // Reading both greetings makes sure that two handlers are admitted before the third one asks.
  EXPECT_EQ(first->greetingReply(), "OK connected");
  EXPECT_EQ(second.greetingReply(), "OK connected");
  {
    // The block ends this client before the fourth one starts, so a refused connection that is
    // still closing can't influence the last check.
    Client third;
    EXPECT_EQ(third.greetingReply(), "ERR 2 users (the maximum) are already connected");
    EXPECT_EQ(third.line(), "<eof>");
  }
  first.reset();  // waits until its handler is gone
  Client fourth;
  EXPECT_EQ(fourth.greetingReply(), "OK connected");
}

// ---- The command loop ----

TEST_F(ServerTest, LineFramingAndCommandWords) {
  // Covers line ends with and without a carriage return, letter case, extra words, and lines that
  // are empty or blank. The last entry needs its explicit length of 10 to carry the NUL and the
  // text after it.
  struct Case {
    std::string bytes, reply;
  } cases[] = {
      {"noop\r\n", "OK "},
      {"NOOP\n", "OK "},
      {"nOoP extra words are ignored\n", "OK "},
      {"noop \xe9\xff\n", "OK "},  // bytes above 127 are no control characters
      {"\n", "ERR empty command"},
      {"   \n", "ERR empty command"},
      {"frobnicate\n", "ERR unknown command"},
      {std::string("noop\0tail\n", 10), "OK "},
  };
  for (const Case& c : cases) {
    Client client;
    client.greetingReply();
    client.send(c.bytes);
    EXPECT_EQ(client.line(), c.reply) << c.bytes;
    // An error reply must not end the connection, so each case is followed by a plain noop on the
    // same one.
    EXPECT_EQ(client.command("noop"), "OK ") << "the loop goes on after " << c.bytes;
  }
  EXPECT_TRUE(fs::exists(dir_ / "lineStr")) << "unknown commands are kept in the line store";
}

TEST_F(ServerTest, ControlCharactersEndTheConnection) {
  // Codes 0x09, 0x01 and 0x1f stand for the range below the space. Unlike an unknown command, such
  // a line costs the client its connection.
  for (const std::string& bytes :
       {std::string("no\top\n"), std::string("noop\x01\n"), std::string("x\x1f\n")}) {
    Client client;
    client.greetingReply();
    client.send(bytes);
    EXPECT_EQ(client.line(), "ERR command contains control-characters");
    EXPECT_EQ(client.line(), "<eof>");
  }
}

TEST_F(ServerTest, BytesAnEarlierReaderBufferedAreNotLost) {
  Client client(runNormally, true);
  // One send for both lines lets the first reader buffer the second. The handler must continue
  // from that stream, since the socket alone may have nothing left to read.
  client.send("ZODI\nsystem early\n");
  EXPECT_EQ(client.greetingReply(), "OK connected");
  EXPECT_EQ(client.line(), "OK ");
  const Outcome& o = client.finish();
  EXPECT_EQ(o.notes, std::vector<std::string>{"ZODI\n"});
  EXPECT_EQ(o.clientSystem, "early");
}

TEST_F(ServerTest, QuitEndsTheLoopAfterItsReply) {
  Client client;
  client.greetingReply();
  client.send("quit\nnoop\n");
  EXPECT_EQ(client.line(), "OK ");
  EXPECT_EQ(client.line(), "<eof>");
}

TEST_F(ServerTest, WaitOnlyCommandsOutsideAWaitSendNothing) {
  Client client;
  client.greetingReply();
  for (const char* word : {"cancel", "CANCEL", "setAcceptEmptyCD", "setAcceptKey2 k",
                           "setAcceptMedium", "setAcceptWithoutUserID"}) {
    client.send(std::string(word) + "\n");
  }
  // The six words before it produced no line, or an "ERR unknown command" would be read here
  // first. The system name checked next shows that the loop kept serving.
  EXPECT_EQ(client.command("system after"), "OK ");
  EXPECT_EQ(client.finish().clientSystem, "after");
}

// ---- Reply forms ----

TEST_F(ServerTest, OneReplyPerCommandAndTheLineCuts) {
  Client client([](TestServer& s, Outcome& o) {
    s.greet();
    // Replies are paid for by counted commands: one countCommand, one reply. The two further calls
    // find nothing owed, send nothing and leave "error: openCommands = 0" in the log, which the
    // end of the test looks for.
    s.countCommand();
    s.sendOK("%s", "first");
    s.sendError("%s", "dropped");  // nothing owed any more
    s.sendOK(String("dropped too"));
    o.notes.push_back(std::to_string(s.openCommands()));
    s.countCommand();
    // 9000 characters exceed the limit for a line's text; the client gets the first 8190 of them
    // after "OK ".
    s.sendOK(String(std::string(9000, 'a')));
    s.countCommand();
    s.sendError("%s%s", std::string(9000, 'b').c_str(), "tail");
    s.countCommand();
    s.sendError(String("before\nafter"));
    s.sendLine("INFO", "%s", "one\ntwo");
    s.sendLine("CDRECORD", "%s", "hidden until asked for");
    s.sendLine("MKISOFS", String("hidden until asked for"));
    // Waits here until the client sends setShowCdrecord. The client does so only after reading
    // "INFO one", so a CDRECORD or MKISOFS line sent too early would be read in place of the
    // command's OK.
    s.serveOneCommand();  // the client switches CDRECORD lines on
    s.sendLine("CDRECORD", "%s", "shown");
    s.sendLine("MKISOFS", "%s", "still hidden");
    // Lines with a tag are sent only by the connection's own thread, so this INFO line vanishes. A
    // reply that is owed may come from any thread, as the OK here shows.
    std::thread worker([&s] {
      s.sendLine("INFO", "%s", "tagged lines only from the connection thread");
      s.countCommand();
      s.sendOK("%s", "from a worker");
    });
    worker.join();
    s.sendLine("INFO", "%s", "end");
  });
  EXPECT_EQ(client.greetingReply(), "OK connected");
  EXPECT_EQ(client.line(), "OK first");
  EXPECT_EQ(client.line(), "OK " + std::string(8190, 'a'));
  EXPECT_EQ(client.line(), "ERR " + std::string(8190, 'b'));
  EXPECT_EQ(client.line(), "ERR before");
  EXPECT_EQ(client.line(), "INFO one");
  EXPECT_EQ(client.command("setShowCdrecord"), "OK ");
  EXPECT_EQ(client.line(), "CDRECORD shown");
  EXPECT_EQ(client.line(), "OK from a worker");
  EXPECT_EQ(client.line(), "INFO end");
  EXPECT_EQ(client.finish().notes, std::vector<std::string>{"0"});
  EXPECT_NE(logText().find("error: openCommands = 0"), std::string::npos);
}

TEST_F(ServerTest, CodeLinesNeedAWriterAndCarryItAboveProtocol4) {
  Client client([](TestServer& s, Outcome& o) {
    s.greet();
    try {
      s.sendCode(701, "no writer", 10);
    } catch (const Exception& e) {
      o.notes.push_back(e.message.str());
    }
    WriterState& writer = writerStates().at(2);
    // Ownership by the current thread is what lets sendCode find a writer. Before this line the
    // same call threw "Internal error: Has no writer".
    writer.owner = Thread::currentThread();
    writer.activity = WriterState::kReserved;
    s.sendCode(701, "plain at protocol 1", 10);
    s.serveOneCommand();  // setProtocol 5
    // At protocol 5 the code is followed by the writer's number, "702 W2 ...". At protocol 1 the
    // same writer was left out of the line.
    s.sendCode(702, "with the writer", 10);
    // Makes the writer inactive while it is still owned: the code line is sent, but without its
    // number.
    writer.activity = WriterState::kFree;
    s.sendCode(702, "inactive writer", 10);
    writer.owner = nullptr;
  });
  client.greetingReply();
  EXPECT_EQ(client.line(), "701 plain at protocol 1");
  EXPECT_EQ(client.command("setProtocol 5"), "OK ");
  EXPECT_EQ(client.line(), "702 W2 with the writer");
  EXPECT_EQ(client.line(), "702 inactive writer");
  EXPECT_EQ(client.finish().notes, std::vector<std::string>{"Internal error: Has no writer"});
}

// ---- Arguments ----

TEST_F(ServerTest, DecodeArgument) {
  // Below protocol 4 the backslash is the escape: "\_" is a space, a doubled one gives a single
  // backslash, and otherwise it is dropped, even at the end of the word. From protocol 4 on it is
  // an ordinary character and "%" escapes take over; "100%20" at protocol 3 stays as it is.
  struct Case {
    int protocol;
    // Chooses how a decoded character is stored. With it, E9 becomes the two bytes C3 A9 and 20AC
    // becomes three. Without it, E9 is one byte, and 20AC, which doesn't fit into a byte, becomes
    // "_".
    bool utf8;
    // A broken escape yields one "_" and uses up the text through the first bad digit: "%zz" gives
    // "_z" and "%uzzzz" gives "_zzz". A zero byte is not let through either, so "%00x" gives
    // "_0x".
    std::string in, out;
  } cases[] = {
      {1, false, "My\\_Disc", "My Disc"},
      {1, false, "a\\\\b\\c\\", "a\\bc"},
      {1, false, "\\_-5", " -5"},
      {4, false, "%20-5", " -5"},
      {3, false, "100%20", "100%20"},
      {4, false, "My%20Disc", "My Disc"},
      {4, false, "a\\_b", "a\\_b"},
      {4, true, "%u00E9", "\xC3\xA9"},
      {4, false, "%u00e9", "\xE9"},
      {4, false, "%E9", "\xE9"},
      {4, true, "%E9", "\xC3\xA9"},
      {4, true, "%u20AC", "\xE2\x82\xAC"},
      {4, false, "%u20AC", "_"},
      {4, true, "%u07FF", "\xDF\xBF"},
      {4, false, "%zz", "_z"},
      {4, false, "%uzzzz", "_zzz"},
      {4, false, "%00x", "_0x"},
      {4, false, "end%", "end_"},
      {4, false, "end%4", "end_"},
      {4, false, "%41%u0042", "AB"},
  };
  // Needs no connection: decodeArgument works on the word in place, with only the protocol and the
  // configuration as further input. That allows a descriptor of -1.
  TestServer server(services(), -1);
  for (const Case& c : cases) {
    server.options().protocol = c.protocol;
    config().mkisofsUTF8 = c.utf8;
    String word(c.in);
    server.decodeArgument(word);
    EXPECT_EQ(word.str(), c.out) << c.in << " at protocol " << c.protocol << " utf8 " << c.utf8;
  }
}

TEST_F(ServerTest, ArgumentsAreDecodedBeforeTheHandler) {
  Client client;
  client.greetingReply();
  // The escape form follows the protocol in force when the line is served: the backslash at
  // protocol 1 here, the percent sign once setProtocol 4 has been answered.
  EXPECT_EQ(client.command("setVolumeID Old\\_Disc"), "OK ");
  EXPECT_EQ(client.command("setProtocol 4"), "OK ");
  EXPECT_EQ(client.command("setWriter My%20Writer"), "OK ");
  EXPECT_EQ(client.command("quit"), "OK ");
  const Outcome& o = client.finish();
  EXPECT_EQ(o.options.volumeID.str(), "Old Disc");
  EXPECT_EQ(o.options.writer.str(), "My Writer");
}

TEST_F(ServerTest, EncodeText) {
  // Characters up to FF become "%" and two upper-case digits, larger ones "%u" and four, so the
  // UTF-8 bytes E2 82 AC give "%u20AC". A lone byte E9 is not valid UTF-8 and is taken as the
  // character itself, giving the same "%E9" as the proper sequence C3 A9.
  const std::pair<std::string, std::string> cases[] = {
      {"plain-Name_1.txt", "plain-Name_1.txt"},
      {"My Disc", "My%20Disc"},
      {"100%", "100%25"},
      {"caf\xC3\xA9", "caf%E9"},
      {"\xE2\x82\xAC", "%u20AC"},
      {"\xE9", "%E9"},
      {"tab\there", "tab%09here"},
      {"\x7f", "%7F"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Server::encodeText(in.c_str()).str(), out) << in;
}

TEST_F(ServerTest, CheckName) {
  // Only a path component that is exactly ".." is refused. Dots that are part of a longer name, as
  // in "..a", "b.." or "...", are allowed, and so are doubled and trailing slashes.
  for (const char* good : {"a/b", "/a//b/", "..a/b..", "a/.../b", "."}) {
    EXPECT_NO_THROW(Server::checkName(good)) << good;
  }
  // The forbidden component is tried alone, first, last, after a doubled slash and directly below
  // the root.
  for (const char* bad : {"..", "../a", "a/..", "a//../b", "/.."}) {
    try {
      Server::checkName(bad);
      // Reached only if checkName returned without throwing.
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.message, "file name contains /../");
    }
  }
}

// ---- Option commands ----

TEST_F(ServerTest, OptionCommands) {
  // These limits decide several replies below: "setCopies 4" is over the maximum and refused,
  // while "setSpeed 99" is accepted and lowered to 24. The single writer knows DVD-R only, so
  // asking for DVD+R fails and names the missing kind of writer.
  config().maxCopies = 3;
  config().maxSpeedOfAll = 24;
  config().writerCount = 1;
  config().writers[0] = WriterRecord{};
  config().writers[0].speedDVDR = 4;
  // Forty characters go in and the first 32 are kept, for the volume ID as for the write
  // protection key. Longer input is cut, not refused.
  const std::string key40(40, 'k');
  const std::string key32(32, 'k');
  using Check = std::function<bool(const SessionOptions&)>;
  // Reply and resulting options are checked together, so a refused command must also leave its
  // option at the default, such as one copy or speed 0. The reverse occurs too: setOverburn is
  // answered OK but changes nothing while overburnSupport is off.
  struct Case {
    std::string line, reply;
    // Numbers must be plain: "8x", "+8" and an escaped leading space are refused, though "-2" is a
    // valid speed. 4294967304 is 2^32 + 8 and would shrink to 8 in 32 bits, so it has to be
    // refused, not cut.
    Check check;
  } cases[] = {
      {"setBlankTOC", "OK ", [](auto& o) { return o.blankTOC; }},
      {"setBurnOffline", "OK ", [](auto& o) { return o.burnOffline; }},
      {"setDAO x y", "OK ", [](auto& o) { return o.DAO; }},
      {"setDVDVideo", "OK ", [](auto& o) { return o.DVDVideo; }},
      {"setFormat", "OK ", [](auto& o) { return o.format; }},
      {"setHFS", "OK ", [](auto& o) { return o.HFS; }},
      {"setHideContents", "OK ", [](auto& o) { return o.hideContents; }},
      {"setLaserOff", "OK ", [](auto& o) { return o.laserOff; }},
      {"setRejectEmptyCD", "OK ", [](auto& o) { return o.rejectEmptyCD; }},
      {"setRejectWithoutUserID", "OK ", [](auto& o) { return o.rejectWithoutUserID; }},
      {"setWaitForEmptyCD", "OK ",
       [](auto& o) { return o.rejectWithoutUserID && o.acceptKey.isEmpty(); }},
      {"setOverburn", "OK ", [](auto& o) { return !o.overburn; }},  // overburnSupport off
      {"setVerify", "OK ", [](auto& o) { return o.verify; }},
      {"setWriter", "OK ", [](auto& o) { return o.writer.isEmpty(); }},
      {"setWriter 0,1,0 more", "OK ", [](auto& o) { return o.writer == "0,1,0"; }},
      {"setCopies 3", "OK ", [](auto& o) { return o.copies == 3; }},
      {"setCopies 0", "ERR missing or invalid argument", [](auto& o) { return o.copies == 1; }},
      {"setCopies 4", "ERR missing or invalid argument", [](auto& o) { return o.copies == 1; }},
      {"setCopies x", "ERR missing or invalid argument", [](auto& o) { return o.copies == 1; }},
      {"setCopies", "ERR missing or invalid argument", [](auto& o) { return o.copies == 1; }},
      {"setCopies \\_2", "ERR missing or invalid argument", [](auto& o) { return o.copies == 1; }},
      {"setSpeed 99", "OK ", [](auto& o) { return o.speed == 24; }},
      {"setSpeed -2", "OK ", [](auto& o) { return o.speed == -2; }},
      {"setSpeed 8x", "ERR missing or invalid argument", [](auto& o) { return o.speed == 0; }},
      {"setSpeed +8", "ERR missing or invalid argument", [](auto& o) { return o.speed == 0; }},
      {"setSpeed \\_-2", "ERR missing or invalid argument", [](auto& o) { return o.speed == 0; }},
      {"setSpeed 4294967304", "ERR missing or invalid argument",
       [](auto& o) { return o.speed == 0; }},
      {"setMedium CD-RW", "OK ", [](auto& o) { return o.medium == "CD-RW"; }},
      {"setMedium DVD-R", "OK ", [](auto& o) { return o.medium == "DVD-R"; }},
      {"setMedium DVD+R", "ERR No DVD+R writer available!",
       [](auto& o) { return o.medium.isEmpty(); }},
      {"setMedium DVD", "ERR No DVD writer available!", [](auto& o) { return o.medium.isEmpty(); }},
      {"setMedium", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]",
       [](auto&) { return true; }},
      {"setVolumeID " + key40, "OK ", [&](auto& o) { return o.volumeID == key32; }},
      {"setVolumeID", "ERR setVolumeID <ID>", [](auto&) { return true; }},
      {"setWriteProtection " + key40, "OK ", [&](auto& o) { return o.writeProtection == key32; }},
      {"setWriteProtection a b", "ERR setWriteProtection <key>", [](auto&) { return true; }},
      {"setAcceptKey K1", "OK ",
       [](auto& o) { return o.acceptKey == "K1" && o.writeProtection == "K1"; }},
      {"setAcceptKey", "ERR setAcceptKey <key>", [](auto&) { return true; }},
      {"setBootImage //boot/img.bin", "OK ", [](auto& o) { return o.bootImage == "boot/img.bin"; }},
      {"setBootImage a/../b", "ERR file name contains /../",
       [](auto& o) { return o.bootImage.isEmpty(); }},
      {"setBootImage", "ERR setBootImage <filename>", [](auto&) { return true; }},
      {"setProjectInfo me you label stuff", "OK ",
       [](auto& o) {
         // All four fields have to be given. With only two the command is refused and the fields
         // keep their initial "-".
         return o.projectInfo == std::array<String, 4>{"me", "you", "label", "stuff"};
       }},
      {"setProjectInfo me you", "ERR setProjectInfo <from> <to> <label> <contents>",
       [](auto& o) { return o.projectInfo[0] == "-"; }},
  };
  for (const Case& c : cases) {
    // A connection for each case starts from default options, so no case can see what an earlier
    // one has set.
    Client client;
    client.greetingReply();
    EXPECT_EQ(client.command(c.line), c.reply) << c.line;
    client.closeSending();
    EXPECT_TRUE(c.check(client.finish().options)) << c.line;
  }
}

TEST_F(ServerTest, OptionsThatDependOnTheConfiguration) {
  set("verify", "off");
  set("overburnSupport", "on");
  Client client;
  client.greetingReply();
  // A switched-off verify is reported as an error, whereas setOverburn without its support is
  // silently ignored with an OK. Here the support is on, so the option really changes.
  EXPECT_EQ(client.command("setVerify"), "ERR not supported");
  EXPECT_EQ(client.command("setOverburn"), "OK ");
  client.closeSending();
  EXPECT_TRUE(client.finish().options.overburn);
}

TEST_F(ServerTest, ResetOptionsFollowsTheProtocol) {
  Client client;
  client.greetingReply();
  EXPECT_EQ(client.command("setCopies 2"), "OK ");
  EXPECT_EQ(client.command("setProtocol 3"), "OK ");
  // Refused values leave the protocol at 3. "\_4" decodes to a 4 with a leading space, which is
  // not accepted as a number.
  EXPECT_EQ(client.command("setProtocol x"), "ERR invalid");
  EXPECT_EQ(client.command("setProtocol \\_4"), "ERR invalid");
  EXPECT_EQ(client.command("setProtocol"), "ERR invalid");
  EXPECT_EQ(client.command("resetOptions"), "OK ");
  client.closeSending();
  const Outcome& o = client.finish();
  // The protocol survives the reset while the number of copies returns to 1. At this protocol the
  // reset also leaves closeCD, Joliet and rockRidge off and turns both tool outputs on.
  EXPECT_EQ(o.options.protocol, 3);
  EXPECT_EQ(o.options.copies, 1);
  EXPECT_FALSE(o.options.closeCD || o.options.Joliet || o.options.rockRidge);
  EXPECT_TRUE(o.showCdrecord && o.showMkisofs);
}

// ---- Identity ----

TEST_F(ServerTest, IdentityCommands) {
  // The user is put together from system, ID and name, as in "Linux-1000-anna"; the ID "noID" is
  // left out, giving "Mac-bob". The first user command fixes this text. A second one changes only
  // the separate ID and name, so "unknown-7-first" stays while the ID becomes 8.
  struct Case {
    std::vector<std::string> lines;
    std::string user, system, userID, userName;
  } cases[] = {
      {{"system Linux 6.1", "user 1000 anna"}, "Linux-1000-anna", "Linux", "1000", "anna"},
      {{"system Mac", "user noID bob"}, "Mac-bob", "Mac", "unknown", "bob"},
      {{"user 7 first", "user 8 second"}, "unknown-7-first", "unknown", "8", "second"},
      {{"client x", "vm", "noop"}, "unknown", "unknown", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    Client client;
    client.greetingReply();
    for (const std::string& line : c.lines) EXPECT_EQ(client.command(line), "OK ") << line;
    client.closeSending();
    const Outcome& o = client.finish();
    EXPECT_EQ(o.user, c.user);
    EXPECT_EQ(o.clientSystem, c.system);
    EXPECT_EQ(o.clientUserID, c.userID);
    EXPECT_EQ(o.clientUserName, c.userName);
  }
}

// ---- Accounts ----

TEST_F(ServerTest, LoginAgainstTheAccountsFile) {
  // One account per line: name, password hash and mail address, separated by colons. Anna comes
  // second, so the lookup has to go past an entry that doesn't match.
  writeFile(dir_ / "accounts", "other:" + passwordHash("x").str() +
                                   ":\nanna:" + passwordHash("secret1").str() + ":\n");
  Client client;
  client.greetingReply();
  EXPECT_EQ(client.command("user 1 anna"), "OK ");
  // At protocol 1 the command is answered as completed without logging anyone in, as the refused
  // changePassword right after it shows. At protocol 3 the same words are checked against the
  // file.
  EXPECT_EQ(client.command("login anna secret1"), "OK LOGIN completed");  // protocol 1
  EXPECT_EQ(client.command("changePassword new"), "ERR Not logged in.");
  EXPECT_EQ(client.command("setProtocol 3"), "OK ");
  EXPECT_EQ(client.command("login anna wrong"), "ERR Invalid password.");
  EXPECT_EQ(client.command("login nobody secret1"), "ERR Unknown user.");
  EXPECT_EQ(client.command("login anna"), "ERR error in command");
  EXPECT_EQ(client.command("login anna secret1"), "OK LOGIN completed");
  client.closeSending();
  const Outcome& o = client.finish();
  EXPECT_TRUE(o.loggedIn);
  // A successful login replaces the text built from the user command, which would have been
  // "unknown-1-anna".
  EXPECT_EQ(o.user, "anna");
  const std::string log = logText();
  EXPECT_NE(log.find("login anna xxxx"), std::string::npos);
  EXPECT_EQ(log.find("secret1"), std::string::npos) << "a password reached the log";
}

TEST_F(ServerTest, ChangePassword) {
  writeFile(dir_ / "accounts", "anna:" + passwordHash("old").str() + ":anna@example.org\n");
  {
    Client client;
    client.greetingReply();
    EXPECT_EQ(client.command("setProtocol 3"), "OK ");
    EXPECT_EQ(client.command("login anna old"), "OK LOGIN completed");
    EXPECT_EQ(client.command("changePassword"), "ERR error in command");
    // Needs no user name, because the account is the one this connection logged in with.
    EXPECT_EQ(client.command("changePassword brandnew"), "OK ");
  }
  // Only the hash is replaced; name and mail address stay. The file can be compared with a newly
  // computed hash because passwordHash returns the same text for the same password.
  EXPECT_EQ(readFile(dir_ / "accounts"),
            "anna:" + passwordHash("brandnew").str() + ":anna@example.org\n");
  EXPECT_EQ(logText().find("brandnew"), std::string::npos);
  EXPECT_NE(logText().find("changePassword xxxx"), std::string::npos);
}

TEST_F(ServerTest, AnonymousGate) {
  set("anonymousUse", "off");
  writeFile(dir_ / "accounts", "anna:" + passwordHash("pw").str() + ":\n");
  Client client;
  client.greetingReply();
  // Until a login succeeds even quit, unknown words and empty lines get this one answer. The
  // refused quit does not end the connection either, as the further commands show.
  for (const char* refused : {"noop", "setCopies 1", "quit", "frobnicate", ""}) {
    EXPECT_EQ(client.command(refused), "ERR Anonymous use is not permitted.") << refused;
  }
  // The commands that stay open identify the client or prepare the login. setProtocol has to be
  // among them, since at protocol 1 a login would not take effect.
  for (const char* served : {"CLIENT", "system s", "user u n", "vm", "setProtocol 3"}) {
    EXPECT_EQ(client.command(served), "OK ") << served;
  }
  EXPECT_EQ(client.command("login anna pw"), "OK LOGIN completed");
  EXPECT_EQ(client.command("noop"), "OK ");
}

class NewAccountTest : public ServerTest {
 protected:
  void SetUp() override {
    // Comes first, because the bundle has to exist before a client can be served. TearDown undoes
    // the steps in reverse order.
    ServerTest::SetUp();
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    // Kept for TearDown. The private directory is then put in front of the old path, so a program
    // named mail is found there before the system's own, while sh and cat are still found.
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(bin_);
    ServerTest::TearDown();
  }
  // A `mail` program that keeps its arguments and input and exits with `status`.
  void fakeMail(int status) {
    // The script writes its arguments one per line to mail.args and its input to mail.body, then
    // exits with the wanted status. The owner's rights include execution, without which it could
    // not be started.
    writeFile(bin_ / "mail",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir_ / "mail.args").string() +
                  "\"\ncat > \"" + (dir_ / "mail.body").string() + "\"\nexit " +
                  std::to_string(status) + "\n",
              fs::perms::owner_all);
  }
  fs::path bin_;
  std::string oldPath_;
};

TEST_F(NewAccountTest, MailedAccountIsAdded) {
  fakeMail(0);
  Client client;
  client.greetingReply();
  EXPECT_EQ(client.command("newAccount bob bob@example.org"), "OK added");
  const std::string accounts = readFile(dir_ / "accounts");
  ASSERT_TRUE(accounts.starts_with("bob:")) << accounts;
  EXPECT_TRUE(accounts.ends_with(":bob@example.org\n")) << accounts;
  const std::string body = readFile(dir_ / "mail.body");
  EXPECT_TRUE(body.starts_with("User: bob, Password: ")) << body;
  EXPECT_NE(readFile(dir_ / "mail.args").find("bob@example.org"), std::string::npos);
  // The password is made up by the server, so the test has to take it from the mail. "User: bob,
  // Password: " is 21 characters long, and the eight after it are the password whose hash must be
  // in the accounts file.
  const std::string password = body.substr(21, 8);
  EXPECT_EQ(accounts, "bob:" + passwordHash(password).str() + ":bob@example.org\n");
}

TEST_F(NewAccountTest, FailedMailRemovesTheAccountAndRefusals) {
  // The mail program reports failure, so the password can't have reached its user. The new account
  // is taken out again and the file is as empty as before.
  fakeMail(1);
  Client client;
  client.greetingReply();
  EXPECT_EQ(client.command("newAccount carol carol@example.org"),
            "ERR Sending an eMail to carol@example.org failed.");
  EXPECT_EQ(readFile(dir_ / "accounts"), "");
  EXPECT_EQ(client.command("newAccount archive a@b"), "ERR reserved user name");
  EXPECT_EQ(client.command("newAccount my-name a@b"), "ERR invalid user name");
  EXPECT_EQ(client.command("newAccount carol"), "ERR error in command");
  set("managedAccounts", "on");
  // The setting changed while this connection was open, and the next command already follows it.
  EXPECT_EQ(client.command("newAccount dave d@e"), "ERR Ask the admin for an account!");
}

// ---- Commands during a wait ----

// Holds writer 0 (its medium a DVD+RW) on the handler's thread and runs filterCancel
// once per line the client sends, noting each result and the options it left.
TEST_F(ServerTest, FilterCancelServesAndForwardsWaitCommands) {
  Client client([](TestServer& s, Outcome& o) {
    WriterState& own = writerStates().at(0);
    own.owner = Thread::currentThread();
    own.activity = WriterState::kReserved;
    own.setMediumType("DVD+RW");
    // Writer 3 is held by a worker of this connection, so "W3 ..." goes there.
    Thread worker;
    // The other thread is never started; its address only serves as an owner different from the
    // handler's thread.
    WriterState& workers = writerStates().at(3);
    workers.server = &s;
    workers.owner = &worker;
    workers.activity = WriterState::kReserved;
    s.greet();
    // Both start as true, so that a command accepting an empty or unidentified medium shows up as
    // a change to 0 in the notes.
    s.options().rejectEmptyCD = s.options().rejectWithoutUserID = true;
    // One round of the wait, noted as text: whether it ends, whether the line stays pending, the
    // options and the number of tray loads so far. An exception becomes a note too, so one bad
    // line does not stop the rounds after it.
    const auto step = [&](bool lineReady) {
      try {
        const bool end = s.filterCancel(lineReady);
        const SessionOptions& opt = s.options();
        o.notes.push_back(std::string(end ? "end" : "wait") + (s.linePending_ ? " pending" : "") +
                          " empty=" + std::to_string(opt.rejectEmptyCD) +
                          " key=" + opt.acceptKey.str() + " medium=" + opt.medium.str() +
                          " noID=" + std::to_string(opt.rejectWithoutUserID) +
                          " loads=" + std::to_string(s.trayLoads.size()));
      } catch (const Exception& e) {
        o.notes.push_back("throws " + e.message.str());
      }
    };
    // One round per line sent. A served command also loads the tray. "W0" means the own writer,
    // and "W99", which fits no writer, is served here as well. "W3" goes to the other thread's
    // writer and leaves options and loads alone. The noop ends the wait and stays pending.
    for (int i = 0; i < 8; ++i) step(s.lineReadable(10));
    s.serveOneCommand();  // the line that ended the wait
    // A command can also arrive through the writer's record instead of the socket, and it is then
    // served without a readable line. One that is no wait command ends the wait too, but leaves
    // nothing pending.
    own.setForwardedCommand("W0 setAcceptKey2 fromRecord");
    step(false);
    own.setForwardedCommand("noop");
    step(false);
    step(false);               // nothing forwarded, no line: the wait goes on
    step(s.lineReadable(10));  // end of input
    // The whole line was handed over, including its "W3" and the line feed.
    o.notes.push_back("forwarded: " + writerStates().at(3).forwardedCommand().str());
    own.owner = nullptr;
  });
  EXPECT_EQ(client.greetingReply(), "OK connected");
  client.send(
      "setAcceptEmptyCD\nsetAcceptKey2 abc\nSETACCEPTKEY\nW0 setAcceptWithoutUserID\n"
      "W3 setAcceptMedium\nW99 setAcceptMedium\nWx setAcceptMedium\nnoop\n");
  EXPECT_EQ(client.line(), "OK ") << "the line that ended the wait is served afterwards";
  client.closeSending();
  EXPECT_EQ(client.line(), "<eof>");
  EXPECT_EQ(client.finish().notes,
            (std::vector<std::string>{
                "wait empty=0 key= medium= noID=1 loads=1",
                "wait empty=0 key=abc medium= noID=1 loads=2",
                "wait empty=0 key=default medium= noID=1 loads=3",
                "wait empty=0 key=default medium= noID=0 loads=4",
                "wait empty=0 key=default medium= noID=0 loads=4",  // went to writer 3
                "wait empty=0 key=default medium=DVD+RW noID=0 loads=5",
                "throws invalid integer <x>",
                "end pending empty=0 key=default medium=DVD+RW noID=0 loads=5",
                "wait empty=0 key=fromRecord medium=DVD+RW noID=0 loads=6",
                "end empty=0 key=fromRecord medium=DVD+RW noID=0 loads=6",
                "wait empty=0 key=fromRecord medium=DVD+RW noID=0 loads=6",
                "end empty=0 key=fromRecord medium=DVD+RW noID=0 loads=6",
                "forwarded: W3 setAcceptMedium\n",
            }));
}

TEST_F(ServerTest, FilterCancelNeedsAWriterAndSetBurnOfflineSilences) {
  Client client([](TestServer& s, Outcome& o) {
    s.greet();
    try {
      s.filterCancel(true);
    } catch (const Exception& e) {
      o.notes.push_back(e.message.str());
    }
    // Owning a writer is the precondition for filterCancel; the same call threw before this line.
    writerStates().at(1).owner = Thread::currentThread();
    // setBurnOffline does not end the wait. It sets the option, silences the connection and keeps
    // the line pending, so that the command loop can still serve it later.
    o.notes.push_back(s.filterCancel(s.lineReadable(10)) ? "end" : "wait");
    o.notes.push_back(s.isOffline() && s.options().burnOffline && s.linePending_ ? "offline"
                                                                                 : "online");
    s.sendLine("INFO", "%s", "never sent");
    s.serveOneCommand();  // the pending setBurnOffline, silently
    writerStates().at(1).owner = nullptr;
  });
  client.greetingReply();
  client.send("setBurnOffline\n");
  // Neither the INFO line nor an answer to setBurnOffline arrives: an offline connection just ends
  // for the client.
  EXPECT_EQ(client.line(), "<eof>");
  EXPECT_EQ(client.finish().notes,
            (std::vector<std::string>{"Internal error: Has no writer", "wait", "offline"}));
}

TEST_F(ServerTest, IsCommandCancelled) {
  Client client([](TestServer& s, Outcome& o) {
    s.greet();
    // The first two rounds take "cancel" in either letter case and with either line end. The third
    // finds another command and keeps it pending, and the fourth gives the same answer without
    // reading further.
    for (int i = 0; i < 4; ++i) {
      s.lineReadable(10);
      o.notes.push_back(s.isCommandCancelled() ? "cancelled" : "not");
    }
    s.serveOneCommand();  // the line kept pending
    s.serveOneCommand();  // the line after it, not read over the pending one
    o.notes.push_back(s.isCommandCancelled() ? "cancelled" : "nothing to read");
  });
  client.greetingReply();
  client.send("cancel\nCANCEL\r\nsystem pending\nnoop\n");
  // Two replies for four lines: the cancel lines get none, and the pending "system" and the noop
  // get one each.
  EXPECT_EQ(client.line(), "OK ");
  EXPECT_EQ(client.line(), "OK ");
  client.closeSending();
  const Outcome& o = client.finish();
  EXPECT_EQ(o.notes,
            (std::vector<std::string>{"cancelled", "cancelled", "not", "not", "nothing to read"}));
  EXPECT_EQ(o.clientSystem, "pending");
}

// ---- Connection state and the connects log ----

TEST_F(ServerTest, ConnectsLogAndConnectionCount) {
  const std::time_t start = 1700000000;
  // Names are padded to 20 columns and the last number is right-aligned in ten. The date comes
  // from dateTimeText itself, so the check does not depend on the time zone.
  EXPECT_EQ(connectsLine(start, start + 75, "anna", 2048).str(),
            dateTimeText(start).str() + " anna                 00:01:15       2048\n");
  // 90061 seconds are a day and 01:01:01, and only the part below a day is shown. The 26-character
  // name is not cut.
  EXPECT_EQ(connectsLine(start, start + 90061, "a-very-long-user-name-here", 0).str(),
            dateTimeText(start).str() + " a-very-long-user-name-here 01:01:01          0\n");

  fs::remove(dir_ / "connects");
  int reloads = 0;
  services().requestReload = [&reloads] { ++reloads; };
  connectionState().reloadPending = true;
  {
    // Leaving the block waits for the handler, so the log line, the connection count and the
    // reload request are all complete before they are checked.
    Client client;
    client.greetingReply();
    EXPECT_EQ(client.command("user 5 zoe"), "OK ");
  }
  connectionState().reloadPending = false;
  // Removes the callback, which refers to a local variable of this test.
  services().requestReload = nullptr;
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(connectionState().openConnections, 0);
  const std::string log = readFile(dir_ / "connects");
  // Stops before the last digit of the duration, which depends on how fast the test runs.
  EXPECT_NE(log.find(" unknown-5-zoe        00:00:0"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("          0\n")) << log;
}

}  // namespace
}  // namespace diduvuvir
