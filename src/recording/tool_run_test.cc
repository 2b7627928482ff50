// ToolRun against real children (sh scripts): what each kind of output makes of the
// events, the two limits, the client's cancel, and the descriptor watched beside the lines.
#include "recording/tool_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/process.h"
#include "recording/recording_channel_fake.h"
#include "recording/write_cancel.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::RecordingChannel;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

bool noChildren() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

void startScript(Process& tool, const std::string& script, bool separateStderr = false) {
  tool.addArg("-c");
  tool.addArg(String(script));
  tool.start(nullptr, separateStderr);
}

// The lines of a run, then how it ended: "<end>", "<silence>", "<overall>" or
// "<cancelled>". Ticks are left out: how many come depends on the machine's pace.
Lines trace(ToolRun& run) {
  Lines seen;
  try {
    for (;;) {
      const ToolRun::Event event = run.next();
      if (event == ToolRun::Event::kLine) seen.emplace_back(run.line());
      if (event == ToolRun::Event::kEnd) {
        seen.emplace_back("<end>");
        return seen;
      }
    }
  } catch (const ToolTimeout& e) {
    EXPECT_EQ(e.message, "timeout");
    seen.emplace_back(e.limit() == ToolTimeout::Limit::kSilence ? "<silence>" : "<overall>");
  } catch (const WriteCancelled&) {
    seen.emplace_back("<cancelled>");
  }
  return seen;
}

TEST(ToolRun, EventsOfEachKindOfOutput) {
  struct Case {
    const char* name;
    std::string script;
    ToolLimits limits;
    int cancelAfter;  // the channel says "cancelled" from this question on; 0: never
    Lines expected;
    int result;  // the tool's code once the run is over
  };
  const ToolLimits none{};
  const ToolLimits silence1{.silence = seconds(1)};
  // Well above the pauses between the pieces, below the whole run.
  const ToolLimits silence2{.silence = seconds(2)};
  const ToolLimits overall1{.overall = seconds(1)};
  const Case cases[] = {
      {"whole lines", "echo one; echo two", none, 0, {"one", "two", "<end>"}, 0},
      {"a line in pieces, a pause between them",
       "printf 'o'; sleep 0.3; printf 'ne\\ntw'; sleep 0.3; printf 'o\\n'", silence1, 0,
       {"one", "two", "<end>"}, 0},
      {"a last line without its line feed", "printf 'one\\ntwo'", none, 0,
       {"one", "two", "<end>"}, 0},
      {"a child that exits with a code", "echo one; exit 3", silence1, 0, {"one", "<end>"}, 3},
      {"silence past the limit", "echo one; exec sleep 60", silence1, 0,
       {"one", "<silence>"}, 1000 + SIGTERM},
      // Characters keep coming, but the line they make never ends: no silence.
      {"a partial line that keeps growing is no silence",
       "for i in 1 2 3 4 5 6 7 8 9 10; do printf x; sleep 0.3; done; echo", silence2, 0,
       {"xxxxxxxxxx", "<end>"}, 0},
      {"a partial line, then silence", "printf 'half'; exec sleep 60", silence1, 0,
       {"<silence>"}, 1000 + SIGTERM},
      {"a tool that talks past the overall limit",
       "while :; do echo x; sleep 0.3; done", overall1, 0, {"x", "x", "x", "x", "<overall>"},
       1000 + SIGTERM},
      {"a cancel before the first line", "echo one; exec sleep 60", none, 1, {"<cancelled>"},
       1000 + SIGTERM},
      {"a cancel between two lines", "echo one; echo two; exec sleep 60", none, 2,
       {"one", "<cancelled>"}, 1000 + SIGTERM},
      // Two questions for the lines, then one after the silent second that follows them.
      {"a cancel while the tool is silent", "echo one; echo two; exec sleep 60", none, 4,
       {"one", "two", "<cancelled>"}, 1000 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingChannel channel;
    channel.cancelAfter = c.cancelAfter;
    Process tool("/bin/sh");
    startScript(tool, c.script);
    ToolRun run(tool, c.limits, &channel);
    const Lines seen = trace(run);
    if (std::string(c.name).find("overall") != std::string::npos) {
      // How many lines fit in the second depends on the machine; that it ends does not.
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), "<overall>");
    } else {
      EXPECT_EQ(seen, c.expected);
    }
    // Stopped (or ended) and collected: no zombie is left.
    EXPECT_EQ(tool.getResult(), c.result);
    EXPECT_TRUE(noChildren());
  }
}

TEST(ToolRun, ASilentToolGetsTicksAndTheSilenceLimitMayChange) {
  Process tool("/bin/sh");
  startScript(tool, "sleep 1; echo done");
  ToolRun run(tool, ToolLimits{.silence = seconds(30), .tick = milliseconds(100)});
  int ticks = 0;
  ToolRun::Event event;
  while ((event = run.next()) == ToolRun::Event::kTick) ++ticks;
  ASSERT_EQ(event, ToolRun::Event::kLine);
  EXPECT_STREQ(run.line(), "done");
  EXPECT_GE(ticks, 3);
  EXPECT_EQ(run.next(), ToolRun::Event::kEnd);
  EXPECT_EQ(run.next(), ToolRun::Event::kEnd);

  // A limit lowered during the run counts from the last output, not from the change.
  Process slow("/bin/sh");
  startScript(slow, "echo one; exec sleep 60");
  ToolRun lowered(slow, ToolLimits{});
  EXPECT_STREQ(lowered.nextLine(), "one");
  lowered.setSilenceLimit(seconds(1));
  EXPECT_THROW(lowered.nextLine(), ToolTimeout);
  EXPECT_EQ(slow.getResult(), 1000 + SIGTERM);
}

TEST(ToolRun, AWatchedDescriptorAndTheLinesComeThroughTogether) {
  // The image on standard output, the messages on standard error, as mkisofs streams.
  Process tool("/bin/sh");
  startScript(tool,
              "echo start >&2; i=0; while [ $i -lt 200 ]; do echo data; i=$((i+1)); done;"
              " echo done >&2",
              true);
  ToolRun run(tool, ToolLimits{.silence = seconds(10)});
  run.watch(tool.getOutFd());
  Lines messages;
  std::string data;
  bool imageOpen = true;
  bool messagesOpen = true;
  while (imageOpen || messagesOpen) {
    switch (run.next()) {
      case ToolRun::Event::kReady: {
        char buffer[4096];
        const ssize_t got = tool.readOutput(buffer, sizeof buffer);
        if (got > 0) {
          data.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          imageOpen = false;
          run.unwatch();
        }
        break;
      }
      case ToolRun::Event::kLine:
        messages.emplace_back(run.line());
        break;
      case ToolRun::Event::kEnd:
        messagesOpen = false;
        break;
      case ToolRun::Event::kTick:
        break;
    }
  }
  EXPECT_EQ(messages, (Lines{"start", "done"}));
  EXPECT_EQ(data.size(), 200u * 5u);
  EXPECT_EQ(tool.getResult(), 0);
}

TEST(ToolRun, AFedToolIsStoppedBeforeItsInputEnds) {
  // The feeder ends its output at once on SIGTERM but takes a second to exit, as a tool
  // that cleans up does. The fed tool exits 7 when its input ends: a tool signalled only
  // after its feeder would see that end first and go on as if all had come.
  Process feeder("/bin/sh");
  startScript(feeder,
              "trap 'kill $!; exec >/dev/null 2>&1; sleep 1; exit 0' TERM\n"
              "sleep 60 >/dev/null 2>&1 &\nwait\n");
  Process tool("/bin/sh");
  tool.setInput(::fcntl(feeder.getOutFd(), F_DUPFD_CLOEXEC, 0));
  startScript(tool, "while read -r line; do :; done; exit 7");
  ToolRun run(tool, ToolLimits{.silence = seconds(1)});
  run.alsoStop(feeder);
  EXPECT_THROW(run.nextLine(), ToolTimeout);
  EXPECT_EQ(tool.getResult(), 1000 + SIGTERM);
  EXPECT_EQ(feeder.getResult(), 0);
  EXPECT_TRUE(noChildren());
}

}  // namespace
}  // namespace diduvuvir
