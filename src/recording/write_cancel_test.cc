// The cancellable line reads of a write, against real children: the lines come through
// until the client cancels, a cancel is seen while the tool is silent too, the tool is
// then ended and collected, and silence alone ends in the usual time-out.
#include "recording/write_cancel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/process.h"
#include "recording/recording_channel_fake.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::RecordingChannel;

bool noChildren() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A tool that says `script`'s lines and then stays silent for a minute.
void startTool(Process& tool, const std::string& script) {
  tool.addArg("-c");
  tool.addArg(String(script + "; exec sleep 60"));
  tool.start(nullptr);
}

TEST(WriteCancel, TheToolIsStoppedAndCollectedAtTheClientsCancel) {
  struct Case {
    const char* name;
    std::string script;
    int cancelAfter;  // the channel answers yes from this question on
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"before the first line", "echo one", 1, {}},
      {"between two lines", "echo one; echo two", 2, {"one"}},
      // Two questions for the lines, one after the silent second that follows them.
      {"while the tool is silent", "echo one; echo two", 4, {"one", "two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingChannel channel;
    channel.cancelAfter = c.cancelAfter;
    Process tool("/bin/sh");
    startTool(tool, c.script);
    std::vector<std::string> lines;
    bool cancelled = false;
    try {
      while (const char* line = nextLineUnlessCancelled(tool, channel, 0)) lines.push_back(line);
    } catch (const WriteCancelled& e) {
      cancelled = true;
      EXPECT_EQ(e.message, "write cancelled");
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(lines, c.lines);
    // Ended by the stop request, and already collected: no zombie is left.
    EXPECT_EQ(tool.getResult(), 1000 + SIGTERM);
    EXPECT_TRUE(noChildren());
  }
}

TEST(WriteCancel, WithoutACancelTheLinesEndOrTheSilenceTimesOut) {
  RecordingChannel channel;
  {
    Process tool("/bin/sh");
    tool.addArg("-c");
    tool.addArg("echo one; echo two");
    tool.start(nullptr);
    std::vector<std::string> lines;
    while (const char* line = nextLineUnlessCancelled(tool, channel, 0)) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(tool.getResult(), 0);
  }
  Process silent("/bin/sh");
  startTool(silent, "echo one");
  EXPECT_STREQ(nextLineUnlessCancelled(silent, channel, 2), "one");
  try {
    nextLineUnlessCancelled(silent, channel, 2);
    ADD_FAILURE() << "no time-out";
  } catch (const WriteCancelled&) {
    ADD_FAILURE() << "taken for a cancel";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "timeout");
  }
  // A time-out leaves the tool to the caller, which stops it as its rules say.
  EXPECT_EQ(silent.terminate(), 1000 + SIGTERM);
}

}  // namespace
}  // namespace diduvuvir
