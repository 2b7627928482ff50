// "W<n>" lines while a job waits: a connection steers only the writers it holds, its own
// and those of its workers, never the job of another connection. The handler runs on the
// test's thread over a socket pair; the records of the other writers are set up as the
// reservations of other threads would leave them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/thread.h"
#include "config/config.h"
#include "protocol/server.h"
#include "protocol/socket_transport.h"
#include "services/test_services.h"
#include "testing/test_support.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::TempDir;

// A handler whose connection the test drives.
struct Handler : Server {
  using Server::connection;
  using Server::identity;
  using Server::options;
  using Server::Server;
  // Over one end of a socket pair; below 0, without a client.
  Handler(const Services& services, int fd)
      : Server(services, fd < 0 ? nullptr : std::make_unique<SocketTransport>(fd, nullptr)) {}
  bool filterCancel() {
    return connection().waits().filterCancel(connection().input().lineReadable(10));
  }
};

class WriterForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    theLog().setLogDir(dir_.path().c_str());
    theLog().open(false);
    ConfigItem& logDir = config().item("logDir");
    logDir.setFileValue(dir_.path().c_str());
    logDir.activate();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Config& config() { return bundle_.config; }
  WriterStates& writerStates() { return bundle_.writerStates; }
  const Services& services() const { return bundle_.services; }
  // Records `writer` as reserved by `connection` on `thread`.
  void hold(int writer, Handler* connection, Thread* thread,
            int activity = WriterState::kReserved) {
    WriterState& record = writerStates().at(writer);
    record.holder = connection->identity().holderToken();
    record.owner = thread;
    record.activity = activity;
  }
  // What the client of the handler sends.
  void clientSends(const std::string& line) {
    ASSERT_EQ(::write(fds_[0], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  TempDir dir_;
  testing_util::TestServices bundle_;
  int fds_[2] = {-1, -1};
};

TEST_F(WriterForwarding, OnlyTheConnectionsOwnWritersAreSteered) {
  Handler own(services(), fds_[1]);
  Handler other(services(), -1);  // another connection; its job runs on a thread of its own
  Thread otherJob, ownWorker;
  hold(0, &own, Thread::currentThread());
  hold(1, &other, &otherJob);
  hold(2, &own, &ownWorker, WriterState::kWriting);
  // Writer 3 served this connection's last job; the record still names it.
  hold(3, &own, &ownWorker, WriterState::kFree);
  own.options().values().rejectWithoutUserID = true;

  const struct {
    std::string line;
    std::string result;     // of filterCancel: "wait", "end" or the exception's text
    int writer;             // whose record is looked at afterwards
    std::string forwarded;  // the text it then holds
  } cases[] = {
      {"W1 setAcceptEmptyCD\n", "Has no writer W1", 1, ""},
      {"W01 setAcceptKey2 stolen\n", "Has no writer W1", 1, ""},
      {"W3 setAcceptEmptyCD\n", "Has no writer W3", 3, ""},
      {"W19 setAcceptEmptyCD\n", "Has no writer W19", 19, ""},
      {"W2 setAcceptEmptyCD\n", "wait", 2, "W2 setAcceptEmptyCD\n"},
      {"W0 setAcceptKey2 mine\n", "wait", 0, ""},
      {"W20 setAcceptWithoutUserID\n", "wait", 1, ""},
  };
  for (const auto& c : cases) {
    writerStates().at(2).takeForwardedCommand();  // what the case before left
    clientSends(c.line);
    std::string result;
    try {
      result = own.filterCancel() ? "end" : "wait";
    } catch (const Exception& e) {
      result = e.message.str();
    }
    EXPECT_EQ(result, c.result) << c.line;
    // What the job of the writer's holder would be handed.
    EXPECT_EQ(writerStates().at(c.writer).takeForwardedCommand().str(), c.forwarded) << c.line;
  }
  EXPECT_EQ(own.options().values().acceptKey.str(), "mine");
  EXPECT_FALSE(own.options().values().rejectWithoutUserID);
  // Nothing reached the other connection's options either.
  EXPECT_EQ(other.options().values().acceptKey.str(), "");
}

// A worker's disc wait cannot read the client; it serves what the connection forwarded to
// its writer: an accept command (the options change and the worker's tray is loaded) or
// any other line, which ends that worker's wait.
TEST_F(WriterForwarding, AWorkersDiscWaitServesTheLinesForwardedToIt) {
  struct CountingServer : Handler {
    using Handler::Handler;
    void loadTray(WriterState& writer) override { loads.push_back(writer.index()); }
    std::vector<int> loads;
  };
  // Waits once for each round the test starts, noting what the wait returned.
  struct Worker : Thread {
    Worker(Handler& server, std::vector<std::future<void>> rounds,
           std::vector<std::promise<std::string>> results)
        : server(server), rounds(std::move(rounds)), results(std::move(results)) {}
    void run() override {
      for (std::size_t i = 0; i < rounds.size(); ++i) {
        rounds[i].wait();
        results[i].set_value(server.connection().waitForCancel(0) ? "end" : "wait");
      }
    }
    Handler& server;
    std::vector<std::future<void>> rounds;
    std::vector<std::promise<std::string>> results;
  };

  CountingServer own(services(), fds_[1]);
  hold(0, &own, Thread::currentThread());
  std::vector<std::promise<void>> go(2);
  std::vector<std::future<void>> rounds;
  std::vector<std::promise<std::string>> results(2);
  std::vector<std::future<std::string>> outcomes;
  for (int i = 0; i < 2; ++i) {
    rounds.push_back(go[i].get_future());
    outcomes.push_back(results[i].get_future());
  }
  std::unique_ptr<Thread> worker =
      std::make_unique<Worker>(own, std::move(rounds), std::move(results));
  hold(2, &own, worker.get());
  ASSERT_EQ(Thread::start(worker), 0);

  clientSends("W2 setAcceptKey2 forTheWorker\n");
  ASSERT_FALSE(own.filterCancel());
  go[0].set_value();
  EXPECT_EQ(outcomes[0].get(), "wait");
  EXPECT_EQ(own.options().values().acceptKey.str(), "forTheWorker");
  EXPECT_EQ(own.loads, std::vector<int>{2});
  EXPECT_EQ(writerStates().at(2).takeForwardedCommand().str(), "");

  clientSends("W2 cancel\n");
  ASSERT_FALSE(own.filterCancel());
  go[1].set_value();
  EXPECT_EQ(outcomes[1].get(), "end");
  EXPECT_EQ(own.loads, std::vector<int>{2});
  writerStates().at(2).owner = nullptr;
}

// A text forwarded to a worker that ended before taking it must not reach whoever
// reserves that writer next.
TEST_F(WriterForwarding, ALeftOverTextIsNotTakenByTheNextHolder) {
  Handler first(services(), -1), next(services(), -1);
  Thread worker, nextJob;
  hold(2, &first, &worker);
  ASSERT_TRUE(
      writerStates().at(2).forwardFrom(first.identity().holderToken(), "W2 setAcceptEmptyCD"));
  EXPECT_FALSE(
      writerStates().at(2).forwardFrom(next.identity().holderToken(), "W2 setAcceptKey2 x"));
  writerStates().at(2).activity = WriterState::kFree;
  EXPECT_FALSE(
      writerStates().at(2).forwardFrom(first.identity().holderToken(), "W2 setAcceptKey2 late"));
  hold(2, &next, &nextJob);
  EXPECT_EQ(writerStates().at(2).takeForwardedCommand().str(), "");

  hold(2, &first, &worker);
  ASSERT_TRUE(
      writerStates().at(2).forwardFrom(first.identity().holderToken(), "W2 setAcceptMedium"));
  EXPECT_EQ(writerStates().at(2).takeForwardedCommand().str(), "W2 setAcceptMedium");
  EXPECT_EQ(writerStates().at(2).takeForwardedCommand().str(), "");
}

}  // namespace
}  // namespace diduvuvir
