// Tests of the commands a client may send while its connection waits for a medium:
// filterCancel, which serves or forwards them, and isCommandCancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/thread.h"
#include "protocol/server_test_fixture.h"
#include "recording/job_context.h"
#include "writers/queue.h"
#include "writers/writer_state.h"

namespace diduvuvir::servertest {
namespace {

// ---- Commands during a wait ----

// Holds writer 0 (its medium a DVD+RW) on the handler's thread and runs filterCancel
// once per line the client sends, noting each result and the options it left.
TEST_F(ServerTest, FilterCancelServesAndForwardsWaitCommands) {
  Client client([](TestServer& s, Outcome& o) {
    WriterState& own = writerStates().at(0);
    own.owner = Thread::currentThread();
    own.holder = s.identity().holderToken();
    own.activity = WriterState::kReserved;
    own.setMediumType("DVD+RW");
    // Writer 3 is held by a worker of this connection, so "W3 ..." goes there.
    Thread worker;
    WriterState& workers = writerStates().at(3);
    workers.holder = s.identity().holderToken();
    workers.owner = &worker;
    workers.activity = WriterState::kReserved;
    s.greet();
    s.options().values().rejectEmptyCD = s.options().values().rejectWithoutUserID = true;
    const auto step = [&](bool lineReady) {
      try {
        const bool end = s.connection().waits().filterCancel(lineReady);
        const SessionOptions& opt = s.options().values();
        o.notes.push_back(std::string(end ? "end" : "wait") +
                          (s.connection().input().pending() ? " pending" : "") +
                          " empty=" + std::to_string(opt.rejectEmptyCD) +
                          " key=" + opt.acceptKey.str() + " medium=" + opt.medium.str() +
                          " noID=" + std::to_string(opt.rejectWithoutUserID) +
                          " loads=" + std::to_string(s.trayLoads.size()));
      } catch (const Exception& e) {
        o.notes.push_back("throws " + e.message.str());
      }
    };
    for (int i = 0; i < 8; ++i) step(s.connection().input().lineReadable(10));
    s.serveOneCommand();  // the line that ended the wait
    // Lines the connection forwarded to its own writer's record, as a worker's would be.
    ASSERT_TRUE(own.forwardFrom(s.identity().holderToken(), "W0 setAcceptKey2 fromRecord"));
    step(false);
    ASSERT_TRUE(own.forwardFrom(s.identity().holderToken(), "noop"));
    step(false);
    step(false);                                    // nothing forwarded, no line: the wait goes on
    step(s.connection().input().lineReadable(10));  // end of input
    o.notes.push_back("forwarded: " + writerStates().at(3).takeForwardedCommand().str());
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

// A parallel burn's workers read the options on their own threads (under the lock of the
// job's context) while the connection's job serves the wait commands: a change must wait
// until a worker's read is over.
TEST_F(ServerTest, WaitCommandsChangeTheOptionsOnlyUnderTheJobsLock) {
  Client client([](TestServer& s, Outcome& o) {
    WriterState& own = writerStates().at(0);
    own.owner = Thread::currentThread();
    own.activity = WriterState::kReserved;
    s.greet();
    s.options().values().acceptKey = "old";
    CommandScope scope = s.scope();
    const JobContext context = jobContext(scope);
    std::mutex* lock = context.sharedLock;
    if (lock == nullptr || !s.connection().input().lineReadable(10)) {
      o.notes.push_back("no lock or no line");
      own.owner = nullptr;
      return;
    }
    std::promise<void> locked;
    std::thread worker([&] {
      std::lock_guard guard(*lock);
      locked.set_value();
      // Long enough for an unguarded change to come in between.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      o.notes.push_back("worker read " + s.options().values().acceptKey.str());
    });
    locked.get_future().wait();
    const bool end = s.connection().waits().filterCancel(true);
    worker.join();
    o.notes.push_back(std::string(end ? "end" : "wait") +
                      " key=" + s.options().values().acceptKey.str());
    own.owner = nullptr;
  });
  EXPECT_EQ(client.greetingReply(), "OK connected");
  client.send("setAcceptKey2 new\n");
  client.closeSending();
  EXPECT_EQ(client.finish().notes, (std::vector<std::string>{"worker read old", "wait key=new"}));
}

TEST_F(ServerTest, FilterCancelNeedsAWriterAndSetBurnOfflineSilences) {
  Client client([](TestServer& s, Outcome& o) {
    s.greet();
    try {
      s.connection().waits().filterCancel(true);
    } catch (const Exception& e) {
      o.notes.push_back(e.message.str());
    }
    writerStates().at(1).owner = Thread::currentThread();
    o.notes.push_back(s.connection().waits().filterCancel(s.connection().input().lineReadable(10))
                          ? "end"
                          : "wait");
    o.notes.push_back(s.connection().isOffline() && s.options().values().burnOffline &&
                              s.connection().input().pending()
                          ? "offline"
                          : "online");
    s.connection().sendLine("INFO", "%s", "never sent");
    s.serveOneCommand();  // the pending setBurnOffline, silently
    writerStates().at(1).owner = nullptr;
  });
  client.greetingReply();
  client.send("setBurnOffline\n");
  EXPECT_EQ(client.line(), "<eof>");
  EXPECT_EQ(client.finish().notes,
            (std::vector<std::string>{"Internal error: Has no writer", "wait", "offline"}));
}

TEST_F(ServerTest, IsCommandCancelled) {
  Client client([](TestServer& s, Outcome& o) {
    s.greet();
    for (int i = 0; i < 4; ++i) {
      s.connection().input().lineReadable(10);
      o.notes.push_back(s.connection().input().readCancel() ? "cancelled" : "not");
    }
    s.serveOneCommand();  // the line kept pending
    s.serveOneCommand();  // the line after it, not read over the pending one
    o.notes.push_back(s.connection().input().readCancel() ? "cancelled" : "nothing to read");
  });
  client.greetingReply();
  client.send("cancel\nCANCEL\r\nsystem pending\nnoop\n");
  EXPECT_EQ(client.line(), "OK ");
  EXPECT_EQ(client.line(), "OK ");
  client.closeSending();
  const Outcome& o = client.finish();
  EXPECT_EQ(o.notes,
            (std::vector<std::string>{"cancelled", "cancelled", "not", "not", "nothing to read"}));
  EXPECT_EQ(o.clientSystem, "pending");
}

// A "cancel" that ends the connection's own wait ends the whole job: the workers of a
// parallel burn, which cannot read the client, stop waiting for their writer and their
// disc, and the line is taken as the cancel instead of being dispatched afterwards.
TEST_F(ServerTest, ACancelThatEndsTheConnectionsWaitReachesItsWorkers) {
  Client client([](TestServer& s, Outcome& o) {
    WriterState& own = writerStates().at(0);
    own.owner = Thread::currentThread();
    own.activity = WriterState::kReserved;
    s.greet();
    CommandConnection& channel = s.connection();
    channel.beginJob();
    // A worker waits behind another connection's job for its writer.
    Queue queue;
    queue.add(1);
    queue.add(2);
    std::promise<std::string> workerSaw;
    std::future<std::string> seen = workerSaw.get_future();
    std::thread worker([&] {
      std::string saw = channel.waitForService(queue, 0, 2) == 1 ? "stopped waiting" : "served";
      saw += channel.isCommandCancelled() ? ", cancelled" : ", not cancelled";
      saw += channel.waitForCancel(0) ? ", no disc wait" : ", disc wait";
      workerSaw.set_value(saw);
    });
    o.notes.push_back(channel.waitForCancel(10) ? "end" : "wait");
    o.notes.push_back(s.connection().input().pending() ? "pending" : "taken");
    // Should the worker not stop, it is served, so that the test ends either way.
    if (seen.wait_for(std::chrono::seconds(30)) != std::future_status::ready) queue.remove(1);
    worker.join();
    o.notes.push_back(seen.get());
    own.owner = nullptr;
    own.activity = WriterState::kFree;
    s.serveOneCommand();  // the line after the cancel
  });
  client.greetingReply();
  client.send("cancel\nnoop\n");
  EXPECT_EQ(client.line(), "OK ");
  client.closeSending();
  EXPECT_EQ(client.finish().notes,
            (std::vector<std::string>{"end", "taken", "stopped waiting, cancelled, no disc wait"}));
}

// A line the job read while it wrote (looking for a cancel) is not lost when the next
// copy's disc wait reads on: the wait serves it first, then the lines after it.
TEST_F(ServerTest, ALineReadDuringAWriteIsServedByTheNextDiscWait) {
  Client client([](TestServer& s, Outcome& o) {
    WriterState& own = writerStates().at(0);
    own.owner = Thread::currentThread();
    own.activity = WriterState::kReserved;
    s.greet();
    s.options().values().rejectEmptyCD = true;
    s.connection().input().lineReadable(10);
    o.notes.push_back(s.connection().input().readCancel() ? "cancelled" : "not");
    for (int i = 0; i < 2; ++i) {
      const bool end = s.connection().waits().filterCancel(s.connection().input().lineReadable(10));
      o.notes.push_back(std::string(end ? "end" : "wait") +
                        (s.connection().input().pending() ? " pending" : "") +
                        " empty=" + std::to_string(s.options().values().rejectEmptyCD) +
                        " loads=" + std::to_string(s.trayLoads.size()));
    }
    own.owner = nullptr;
    own.activity = WriterState::kFree;
    s.serveOneCommand();  // the line that ended the wait
  });
  client.greetingReply();
  client.send("setAcceptEmptyCD\nnoop\n");
  EXPECT_EQ(client.line(), "OK ");
  client.closeSending();
  EXPECT_EQ(client.finish().notes, (std::vector<std::string>{"not", "wait empty=0 loads=1",
                                                             "end pending empty=0 loads=1"}));
}

// A client that sends half a line and then nothing must not hold up the job that reads
// it: the half is kept until the rest comes, whoever reads next.
TEST_F(ServerTest, HalfALineDuringAJobDoesNotBlockIt) {
  Client client([](TestServer& s, Outcome& o) {
    WriterState& own = writerStates().at(0);
    own.owner = Thread::currentThread();
    s.greet();
    s.options().values().rejectEmptyCD = true;
    const auto look = [&](bool filter) {
      const bool ready = s.connection().input().lineReadable(10);
      if (filter) {
        const bool end = s.connection().waits().filterCancel(ready);
        o.notes.push_back(std::string(end ? "end" : "wait") +
                          " empty=" + std::to_string(s.options().values().rejectEmptyCD));
      } else {
        o.notes.push_back(s.connection().input().readCancel() ? "cancelled" : "not");
      }
      s.connection().sendLine("INFO", "%s", "looked");
    };
    look(true);   // "setAccep"
    look(true);   // "tEmptyCD\n"
    look(false);  // "can"
    look(false);  // "cel\n"
    look(false);  // "sys"
    own.owner = nullptr;
    s.serveOneCommand();  // "system half" completed by the command loop
  });
  client.greetingReply();
  // Each piece is sent only after the handler has looked at the one before.
  for (const char* piece : {"setAccep", "tEmptyCD\n", "can", "cel\n", "sys"}) {
    client.send(piece);
    EXPECT_EQ(client.line(), "INFO looked");
  }
  client.send("tem half\n");
  EXPECT_EQ(client.line(), "OK ");
  client.closeSending();
  const Outcome& o = client.finish();
  EXPECT_EQ(o.notes,
            (std::vector<std::string>{"wait empty=1", "wait empty=0", "not", "cancelled", "not"}));
  EXPECT_EQ(o.clientSystem, "half");
}

}  // namespace
}  // namespace diduvuvir::servertest
