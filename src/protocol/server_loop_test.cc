// Tests of the command handler's loop: the greeting and who is admitted, the framing of
// command lines, the forms of the replies, and the connection's traces in the shared
// state and the connects log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/thread.h"
#include "protocol/server.h"
#include "protocol/server_test_fixture.h"
#include "services/activity_log.h"
#include "writers/writer_state.h"

namespace diduvuvir::servertest {
namespace {

// ---- Greeting and admission ----

TEST_F(ServerTest, GreetingOfADefaultConfiguration) {
  // Each line of the greeting file becomes an INFO line of its own, sent after the hints and
  // before the closing OK. File and configuration must be in place before the Client is made,
  // because the handler greets as soon as it runs.
  writeFile(dir_ / "greeting", "Welcome\nto the writer room\n");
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
  // PAM and managedAccounts are both switched on, and the expected list holds "HINT
  // managedAccounts" twice, at two places. Whole vectors are compared, so the order and the
  // repetition both count.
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
  // Fresh records leave only the speeds set here in play. Writer 0 contributes "DVD-R DVD+RW" and
  // writer 1 "DVD-R", which gives "DVD-R DVD+RW DVD-R": types are listed writer by writer, and a
  // repeated one is not merged.
  c.writers[0] = WriterRecord{};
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
  config().problem().raise(100, String(), String());
  char host[256] = {};
  ::gethostname(host, sizeof host);
  Client client;
  EXPECT_EQ(client.greetingReply(), "ERR Server Configuration Error - see http://" +
                                        std::string(host) + ":12411/ for details");
  EXPECT_EQ(client.line(), "<eof>");
}

TEST_F(ServerTest, ConnectionLimit) {
  set("maxOpenConnections", "2");
  // Held by pointer so that this one connection can be ended in the middle of the test.
  auto first = std::make_unique<Client>();
  Client second;
  // Both greetings are read before the third client starts. Otherwise the third handler could be
  // counted ahead of one of these two and take its place.
  EXPECT_EQ(first->greetingReply(), "OK connected");
  EXPECT_EQ(second.greetingReply(), "OK connected");
  {
    Client third;
    EXPECT_EQ(third.greetingReply(), "ERR 2 users (the maximum) are already connected");
    EXPECT_EQ(third.line(), "<eof>");
  }
  first.reset();  // waits until its handler is gone
  // With the first client gone only the second is still connected, so this one is again number two
  // of two.
  Client fourth;
  EXPECT_EQ(fourth.greetingReply(), "OK connected");
}

// ---- The command loop ----

TEST_F(ServerTest, LineFramingAndCommandWords) {
  // The entry with the NUL passes its length, 10, because a plain literal would stop at the NUL.
  // The handler takes the text before it as the command, so "noop" is served and not refused like
  // the control characters of the next test.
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
    EXPECT_EQ(client.command("noop"), "OK ") << "the loop goes on after " << c.bytes;
  }
  EXPECT_TRUE(fs::exists(dir_ / "lineStr")) << "unknown commands are kept in the line store";
}

TEST_F(ServerTest, ControlCharactersEndTheConnection) {
  // The samples are a tab (0x09) inside a word, 0x01, and 0x1f, the last code before the space.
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
  // Both lines go out in one send, so the reader that takes "ZODI" can already hold the "system"
  // line in its buffer. That line is answered only if the handler goes on with the same buffer.
  client.send("ZODI\nsystem early\n");
  EXPECT_EQ(client.greetingReply(), "OK connected");
  EXPECT_EQ(client.line(), "OK ");
  const Outcome& o = client.finish();
  EXPECT_EQ(o.notes, std::vector<std::string>{"ZODI\n"});
  EXPECT_EQ(o.clientSystem, "early");
}

// Pipelined command lines: the replies of all the lines that arrived together go out in
// one send (one record of the packet socket), in order; a line still incomplete gets
// its reply when its end arrives. Each reply in a send of its own made a client that
// pipelines wait for its delayed acknowledgements.
TEST_F(ServerTest, RepliesOfLinesThatArriveTogetherGoOutTogether) {
  Client client(runNormally, false, SOCK_SEQPACKET);
  const std::string greeting = client.receiveOnce();
  EXPECT_TRUE(greeting.starts_with("INFO DIDuvuvir Pro 2.6.7\nHINT ")) << greeting;
  EXPECT_TRUE(greeting.ends_with("HINT writeProtection\nOK connected\n")) << greeting;

  std::string lines, replies;
  for (int i = 0; i < 100; ++i) {
    lines += i % 2 == 0 ? "noop\n" : "setVolumeID v" + std::to_string(i) + "\n";
    replies += "OK \n";
  }
  client.send(lines);
  EXPECT_EQ(client.receiveOnce(), replies);

  client.send("noop\nsetVolumeID first\nno");
  EXPECT_EQ(client.receiveOnce(), "OK \nOK \n");
  client.send("op\nvm\n");
  EXPECT_EQ(client.receiveOnce(), "OK \nOK \n");
}

// Lines an earlier reader (the HTTP side) buffered count as arrived together too.
TEST_F(ServerTest, RepliesOfLinesAnEarlierReaderBufferedGoOutWithTheGreeting) {
  Client client(runNormally, true, SOCK_SEQPACKET);
  client.send("ZODI\nnoop\nnoop\n");
  const std::string sent = client.receiveOnce();
  EXPECT_TRUE(sent.starts_with("INFO DIDuvuvir Pro 2.6.7\n")) << sent;
  EXPECT_TRUE(sent.ends_with("OK connected\nOK \nOK \n")) << sent;
  EXPECT_EQ(client.finish().notes, std::vector<std::string>{"ZODI\n"});
}

// A client that pipelines command lines and stops reading: the replies wait in the store
// while more lines are there, until the store outgrows its bound and is sent at once,
// into a socket that takes no more. That send stalls as a flush would, and so the
// connection ends there: the lines behind it are not run.
TEST_F(ServerTest, RepliesOverflowingTheStoreIntoAStalledSendEndTheConnection) {
  using namespace std::chrono_literals;
  services().timing.sendTimeout = 200ms;
  Client client;
  client.greetingReply();
  // The handler's socket takes a few KB only: the first send of the store stalls.
  int small = 1;
  ASSERT_EQ(::setsockopt(client.handlerEnd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // Each empty line is one byte, answered by an 18-byte error: more than 64 KiB of
  // replies wait before the handler's input runs dry.
  constexpr std::size_t kLines = 20000;
  client.send(std::string(kLines, '\n') + "setVolumeID late\n");
  // Not a byte is read until the handler gave up.
  ASSERT_TRUE(logShows("client does not read")) << logText();
  std::size_t replies = 0;
  std::string line;
  while ((line = client.line()) == "ERR empty command") ++replies;
  // The stalled send may have ended inside a line.
  EXPECT_TRUE(line.ends_with("<eof>")) << line << " after " << replies << " replies";
  EXPECT_LT(replies, kLines);
  EXPECT_EQ(logText().find("command: <setVolumeID late>"), std::string::npos);
  EXPECT_NE(client.finish().options.volumeID.str(), "late");
}

// A client that reads nothing of a long greeting is given up at the greeting: the line it
// sent behind it is not run, as after any other send that stalled.
TEST_F(ServerTest, AGreetingThatStallsEndsTheConnectionBeforeTheFirstCommand) {
  using namespace std::chrono_literals;
  services().timing.sendTimeout = 200ms;
  // Far more than a socket pair holds: the greeting's send stalls while nobody reads.
  std::string text;
  for (int i = 0; i < 4000; ++i) text += std::string(500, 'g') + "\n";
  writeFile(dir_ / "greeting", text);
  config().greetingFile = (dir_ / "greeting").string().c_str();
  Client client;
  client.send("setVolumeID late\n");
  ASSERT_TRUE(logShows("client does not read")) << logText();
  EXPECT_NE(client.finish().options.volumeID.str(), "late");
}

TEST_F(ServerTest, QuitEndsTheLoopAfterItsReply) {
  Client client;
  client.greetingReply();
  // The noop is already waiting when quit is served. The "<eof>" that follows the single OK shows
  // that it was never answered.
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
  // An unknown word would have drawn "ERR unknown command", and that line would be read here in
  // place of the OK.
  EXPECT_EQ(client.command("system after"), "OK ");
  EXPECT_EQ(client.finish().clientSystem, "after");
}

// ---- Reply forms ----

TEST_F(ServerTest, OneReplyPerCommandAndTheLineCuts) {
  Client client([](TestServer& s, Outcome&) {
    s.greet();
    s.connection().countCommand();
    s.connection().sendOK("%s", "first");
    s.connection().sendError("%s", "dropped");  // nothing owed any more
    s.connection().sendOK(String("dropped too"));
    s.connection().countCommand();
    s.connection().sendOK(String(std::string(9000, 'a')));
    s.connection().countCommand();
    s.connection().sendError("%s%s", std::string(9000, 'b').c_str(), "tail");
    s.connection().countCommand();
    s.connection().sendError("%s", "before\nafter");
    s.connection().sendLine("INFO", "%s", "one\ntwo");
    s.connection().sendLine("CDRECORD", "%s", "hidden until asked for");
    s.connection().sendLine("MKISOFS", String("hidden until asked for"));
    s.serveOneCommand();  // the client switches CDRECORD lines on
    s.connection().sendLine("CDRECORD", "%s", "shown");
    s.connection().sendLine("MKISOFS", "%s", "still hidden");
    std::thread worker([&s] {
      s.connection().sendLine("INFO", "%s", "tagged lines only from the connection thread");
      s.connection().countCommand();
      s.connection().sendOK("%s", "from a worker");
    });
    worker.join();
    s.connection().sendLine("INFO", "%s", "end");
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
  EXPECT_NE(logText().find("error: openCommands = 0"), std::string::npos);
}

// A job's code lines carry the held writer from protocol 5 on, while it is active; a job
// without a writer (an image streamed to the client) and the connection's own code lines
// (digests, the writer report) never do.
TEST_F(ServerTest, CodeLinesCarryTheHeldWriterAboveProtocol4) {
  Client client([](TestServer& s, Outcome&) {
    s.greet();
    CommandConnection& connection = s.connection();
    connection.sendCode(701, "no writer");
    WriterState& writer = writerStates().at(2);
    writer.owner = Thread::currentThread();
    writer.activity = WriterState::kReserved;
    connection.sendCode(701, "plain at protocol 1");
    s.serveOneCommand();  // setProtocol 5
    connection.sendCode(702, "with the writer");
    connection.sendCodeLine(703, "never with the writer", 10);
    writer.activity = WriterState::kFree;
    connection.sendCode(702, "inactive writer");
    writer.owner = nullptr;
  });
  client.greetingReply();
  EXPECT_EQ(client.line(), "701 no writer");
  EXPECT_EQ(client.line(), "701 plain at protocol 1");
  EXPECT_EQ(client.command("setProtocol 5"), "OK ");
  EXPECT_EQ(client.line(), "702 W2 with the writer");
  EXPECT_EQ(client.line(), "703 never with the writer");
  EXPECT_EQ(client.line(), "702 inactive writer");
}

// ---- Connection state and the connects log ----

TEST_F(ServerTest, ConnectsLogAndConnectionCount) {
  const std::time_t start = 1700000000;
  EXPECT_EQ(connectsLine(start, start + 75, "anna", 2048).str(),
            dateTimeText(start).str() + " anna                 00:01:15       2048\n");
  // 90061 seconds are one day, one hour, one minute and one second. The column shows 01:01:01, so
  // whole days drop out. A name longer than its 20 columns is kept whole and pushes the rest to
  // the right.
  EXPECT_EQ(connectsLine(start, start + 90061, "a-very-long-user-name-here", 0).str(),
            dateTimeText(start).str() + " a-very-long-user-name-here 01:01:01          0\n");

  // Earlier connections have written to this file as well, and the checks below are about one
  // line.
  fs::remove(dir_ / "connects");
  int reloads = 0;
  services().requestReload = [&reloads] { ++reloads; };
  // With a reload pending, the end of the last open connection has to request it, exactly once.
  connectionState().reloadPending = true;
  {
    Client client;
    client.greetingReply();
    EXPECT_EQ(client.command("user 5 zoe"), "OK ");
  }
  connectionState().reloadPending = false;
  // The callback refers to a local variable of this test, so it must not stay behind in the
  // services.
  services().requestReload = nullptr;
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(connectionState().openConnections, 0);
  const std::string log = readFile(dir_ / "connects");
  // The user never sent "system", hence "unknown" in front. The last digit of the seconds is left
  // open, so the connection may last up to nine seconds.
  EXPECT_NE(log.find(" unknown-5-zoe        00:00:0"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("          0\n")) << log;
}

}  // namespace
}  // namespace diduvuvir::servertest
