#include "recording/cdrecord_blank.h"

#include <chrono>
#include <cstdio>

#include "base/exception.h"
#include "base/log.h"
#include "recording/cdrecord_parser.h"
#include "recording/tool_run.h"
#include "writers/writer_state.h"

namespace diduvuvir {

void CdrecordBlank::blankCD(Cdrecord& cdrecord, const CdrecordRequest& request,
                                      const String& mode, WriterState& writer,
                                      const TaggedLineSink& send, Elapsed elapsed) {
  // Checked before the writer's state changes: a refused mode leaves it as it was.
  CdrecordCommand command = CdrecordArgs::blank(request, mode);
  writer.fifo = 100;
  writer.percent = 0;
  writer.activity = WriterState::kBlanking;
  theLog().log(4, "Server::run_cdrecordBlank");

  for (const String& arg : command.arguments) cdrecord.addArg(arg);
  cdrecord.logArgs();
  cdrecord.start(nullptr);
  if (!elapsed) {
    const auto start = std::chrono::steady_clock::now();
    elapsed = [start] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
  }

  // cdrecord says nothing while it blanks: every silent second shows the estimate.
  ToolRun run(cdrecord, ToolLimits{});
  for (;;) {
    const ToolRun::Event event = run.next();
    if (event == ToolRun::Event::kEnd) break;
    if (event == ToolRun::Event::kLine) {
      send("CDRECORD", run.line());
      continue;
    }
    // The writer's speed comes from cdrecord's own start line, once it has printed it.
    const int estimate = blankEstimateSeconds(mode.view(), writer.speed, writer.blocksTotal);
    const double percent = blankPercent(elapsed(), estimate);
    char text[64];
    std::snprintf(text, sizeof text, "%s %f", "percentDone", percent);
    send("HINT", text);
    writer.percent = static_cast<int>(percent);
  }

  if (cdrecord.getResult() != 0) {
    std::optional<String> message = cdrecord.firstErrorMessage();
    throw Exception(message ? *message : String("unknown cdrecord error"));
  }
  send("HINT", "percentDone 100");
  writer.percent = 100;
  writer.blank = 1;
}

}  // namespace diduvuvir
