// The job conversation against a scripted server: what the client sends in answer to
// each line, and the outcome and events it makes of the server's replies.
#include "client/job_conversation.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <sstream>

#include "client/disc_options.h"
#include "client/scripted_server.h"

namespace diduvuvir::client {
namespace {

using testing::RecordingSink;
using testing::ScriptedServer;

class JobConversationTest : public ::testing::Test {
 protected:
  JobConversationTest() {
    auto owned = std::make_unique<ScriptedServer>();
    server = owned.get();
    connection = std::make_unique<Connection>(std::move(owned));
  }
  JobOutcome run(const std::string& command, std::ostream* image = nullptr) {
    JobConversation job(
        *connection, sink, policy, [this] { return interrupts; }, [this] { return clock += 1; },
        10);
    return job.run(command, image);
  }
  ScriptedServer* server;
  std::unique_ptr<Connection> connection;
  RecordingSink sink;
  FlagPolicy policy;
  int interrupts = 0;
  double clock = 0;
};

TEST_F(JobConversationTest, AWriteReportsRankStagesAndProgressAndEndsWithTheServersOK) {
  server->respond = [&](const std::string& line) {
    if (line != "burnSession") return;
    server->queue(
        "HINT rank 2\nHINT rank 1\n199 1 VDRIVE reserved 00:09:59\n"
        "INFO Please insert a CD-R(W)!\nHINT writer reserved\nHINT CD detected\n"
        "HINT making image\nMKISOFS Scanning .\nHINT percentDone 50.000000\n"
        "HINT image ready\nHINT cdrecord started\nHINT capacity 1 2 3\n"
        "HINT Track 01: 0 of 4\nHINT Track 01: 2 of 4\nHINT fixating\nHINT percentDone 100\n"
        "OK cdrecord success\n");
  };
  const JobOutcome outcome = run("burnSession");
  EXPECT_EQ(outcome.kind, JobOutcome::kOk);
  EXPECT_EQ(outcome.message, "cdrecord success");
  EXPECT_EQ(exitStatus(outcome), 0);
  EXPECT_EQ(server->received, std::vector<std::string>{"burnSession"});
  EXPECT_EQ(sink.texts(JobEvent::kRank), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(sink.texts(JobEvent::kStage),
            (std::vector<std::string>{"writer reserved", "CD detected", "making image",
                                      "image ready", "cdrecord started", "fixating"}));
  EXPECT_EQ(sink.texts(JobEvent::kMessage), (std::vector<std::string>{"Please insert a CD-R(W)!"}));
  std::vector<std::string> progress;
  for (const JobEvent& e : sink.events) {
    if (e.type != JobEvent::kProgress) continue;
    progress.push_back(e.stage + " " + std::to_string(static_cast<int>(e.progress.percent)) + " " +
                       std::to_string(static_cast<int>(e.progress.mbDone)));
  }
  // The image's percent is taken against the 10 MB uploaded; the write's megabytes are
  // the server's own.
  EXPECT_EQ(progress, (std::vector<std::string>{"making image 50 5", "cdrecord started 0 0",
                                                "cdrecord started 50 2", "fixating 100 -1"}));
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(sink.events.back().type, JobEvent::kResult);
  EXPECT_TRUE(sink.events.back().ok);
}

TEST_F(JobConversationTest, DiscChecksAreAnsweredWithoutExpectingRepliesOfTheirOwn) {
  policy.acceptMedium = true;
  policy.acceptBlank = true;
  policy.acceptAnyKey = true;
  server->respond = [&](const std::string& line) {
    if (line == "burnSession") {
      server->queue("HINT writer reserved\n901 CD-R\n901 CD-RW expected, CD-R found -> eject\n");
    } else if (line == "setAcceptMedium") {
      server->queue("902 medium is blank -> eject\n");
    } else if (line == "setAcceptEmptyCD") {
      server->queue(
          "HINT Medium not empty. Reading user ID...\n903 theirs\n"
          "905 invalid user ID \"theirs\" -> eject\n");
    } else if (line == "setAcceptKey2 theirs") {
      server->queue("904 no user ID -> eject\n");
    } else if (line == "setAcceptWithoutUserID") {
      server->queue("HINT CD detected\nOK cdrecord success\n");
    }
  };
  const JobOutcome outcome = run("burnSession");
  EXPECT_EQ(outcome.kind, JobOutcome::kOk) << outcome.message;
  EXPECT_EQ(server->received,
            (std::vector<std::string>{"burnSession", "setAcceptMedium", "setAcceptEmptyCD",
                                      "setAcceptKey2 theirs", "setAcceptWithoutUserID"}));
}

TEST_F(JobConversationTest, ARefusedDiscCancelsTheWaitAndSaysWhy) {
  server->respond = [&](const std::string& line) {
    if (line == "burnSession") {
      // The server checks again every few seconds; the second refusal must not send a
      // second cancel.
      server->queue(
          "901 CD-R\n901 CD-RW expected, CD-R found -> eject\n"
          "901 CD-R\n901 CD-RW expected, CD-R found -> eject\n");
    } else if (line == "cancel") {
      server->queue("ERR reservation cancelled\n");
    }
  };
  const JobOutcome outcome = run("burnSession");
  EXPECT_EQ(outcome.kind, JobOutcome::kRefused);
  EXPECT_EQ(exitStatus(outcome), 3);
  EXPECT_NE(outcome.message.find("CD-RW expected, CD-R found"), std::string::npos)
      << outcome.message;
  EXPECT_NE(outcome.message.find("reservation cancelled"), std::string::npos) << outcome.message;
  EXPECT_EQ(server->received, (std::vector<std::string>{"burnSession", "cancel"}));
}

TEST_F(JobConversationTest, AKeyWithABlankCannotBeAcceptedAndIsRefused) {
  policy.acceptAnyKey = true;
  server->respond = [&](const std::string& line) {
    if (line == "burnSession") {
      server->queue("903 two words\n905 invalid user ID \"two words\" -> eject\n");
    } else if (line == "cancel") {
      server->queue("ERR reservation cancelled\n");
    }
  };
  EXPECT_EQ(run("burnSession").kind, JobOutcome::kRefused);
  EXPECT_EQ(server->received, (std::vector<std::string>{"burnSession", "cancel"}));
}

TEST_F(JobConversationTest, AnInterruptSendsOneCancelAndASecondGivesUp) {
  server->respond = [&](const std::string& line) {
    if (line == "burnSession") server->queue("HINT rank 1\n");
    if (line == "cancel") server->queue("ERR waiting for writer cancelled\n");
  };
  server->onIdle = [&] { interrupts = 1; };
  JobOutcome outcome = run("burnSession");
  EXPECT_EQ(outcome.kind, JobOutcome::kCancelled);
  EXPECT_EQ(outcome.message, "waiting for writer cancelled");
  EXPECT_EQ(exitStatus(outcome), 130);
  EXPECT_EQ(server->received, (std::vector<std::string>{"burnSession", "cancel"}));

  // A server that does not answer the cancel: the second interrupt ends the wait.
  interrupts = 0;
  server->received.clear();
  server->respond = [](const std::string&) {};
  server->onIdle = [&] { ++interrupts; };
  outcome = run("blank fast");
  EXPECT_EQ(outcome.kind, JobOutcome::kCancelled);
  EXPECT_EQ(server->received, (std::vector<std::string>{"blank fast", "cancel"}));
}

TEST_F(JobConversationTest, ALostConnectionTellsWhereTheJobStood) {
  server->respond = [&](const std::string&) {
    server->queue("HINT cdrecord started\nHINT Track 01: 3 of 4\n");
    server->closed = true;
  };
  const JobOutcome outcome = run("burnSession");
  EXPECT_EQ(outcome.kind, JobOutcome::kLost);
  EXPECT_EQ(exitStatus(outcome), 4);
  EXPECT_EQ(outcome.lastStage, "cdrecord started");
  EXPECT_DOUBLE_EQ(outcome.lastPercent, 75);
  ASSERT_FALSE(sink.events.empty());
  EXPECT_FALSE(sink.events.back().ok);
}

TEST_F(JobConversationTest, AnImageStreamGoesToTheOutputAndDummiesAreListed) {
  const std::string first(2048, 'a');
  // A sector whose bytes look like lines must still be taken as data.
  std::string second(2048, '\n');
  second.replace(0, 13, "OK not a line");
  server->respond = [&](const std::string&) {
    server->queue("HINT writer reserved\nHINT CD detected\nHINT making image\n701 sector 1\n" +
                  first + "702 5000 big.bin\n701 sector 2\n" + second + "OK cdrecord success\n");
  };
  std::ostringstream image;
  const JobOutcome outcome = run("createImage", &image);
  EXPECT_EQ(outcome.kind, JobOutcome::kOk);
  EXPECT_EQ(image.str(), first + second);
  EXPECT_EQ(outcome.imageBytes, 4096);
  EXPECT_EQ(outcome.dummies, std::vector<std::string>{"5000 big.bin"});
}

TEST(OptionCommands, FollowTheOptionsInTheOrderTheServerNeeds) {
  DiscOptions all;
  all.medium = "CD-RW";
  all.speed = 4;
  all.copies = 2;
  all.verify = all.joliet = all.rockRidge = all.hfs = all.dao = all.close = all.dummy = true;
  all.volumeId = "My Disc";
  all.bootImage = "boot/img.bin";
  all.acceptKey = "old";
  all.key = "new";
  all.offline = true;
  EXPECT_EQ(
      optionCommands(all),
      (std::vector<std::string>{"setMedium CD-RW", "setSpeed 4", "setCopies 2", "setVerify",
                                "setVolumeID My%20Disc", "setJoliet", "setRockRidge", "setHFS",
                                "setBootImage boot/img.bin", "setDAO", "setCloseCD", "setLaserOff",
                                "setAcceptKey old", "setWriteProtection new", "setBurnOffline"}));
  EXPECT_TRUE(optionCommands(DiscOptions{}).empty());
  EXPECT_EQ(burnCommand(DiscOptions{}), "burnSession");
  DiscOptions multi;
  multi.multi = true;
  EXPECT_EQ(burnCommand(multi), "burnSession multi");
}

}  // namespace
}  // namespace diduvuvir::client
