/*
 * Builds the tool's arguments once, starts the tool with them and loops over its output. Each line
 * goes to the client raw before it is parsed, so a hint follows the line it came from. The loop
 * ends at a null line, and only then is the exit code judged.
 */
#include "recording/mkisofs_run.h"

#include <chrono>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "recording/mkisofs_progress.h"
#include "recording/tool_run.h"
#include "writers/writer_state.h"

namespace diduvuvir {

String MkisofsRun::run_mkisofs(const String& mkisofsPath, const MkisofsRequest& request,
                               WriterState& writer, const TaggedLineSink& send,
                               std::chrono::seconds silence) {
  if (!request.writer) throw Exception("Internal error: Has no writer");
  writer.percent = 0;
  writer.activity = WriterState::kCreatingImage;
  theLog().log(2, String("Server::run_mkisofs ") + request.sessionDirectory);

  MkisofsCommand command = Mkisofs::buildArguments(request);
  Process mkisofs(mkisofsPath);
  // This word has to be in place before startMkisofs gets the process.
  if (request.imageOnTheFly) mkisofs.addArg("-print-size");
  Mkisofs::startMkisofs(mkisofs, request, command);

  ToolRun run(mkisofs, ToolLimits{.silence = silence});
  for (;;) {
    const char* line = nullptr;
    try {
      line = run.nextLine();
    } catch (const ToolTimeout&) {
      throw Exception("mkisofs timeout");
    }
    if (line == nullptr) break;
    send("MKISOFS", line);

    MkisofsProgress progress = MkisofsProgress::parse(line);
    // A line without a given figure leaves the writer's earlier value as it was.
    if (progress.totalExtents) writer.totalExtents = static_cast<int>(*progress.totalExtents);
    if (progress.imageSizeKB) {
      writer.imageKB = static_cast<int>(*progress.imageSizeKB);
      // Whole megabytes: 29648 KB is logged as 28 MB.
      theLog().logf(3, "mkisofs extentsWritten = %d MB", writer.imageKB / 1024);
    }
    if (progress.kbyteHint) send("HINT", progress.kbyteHintText());
    if (progress.percentDone) {
      send("HINT", progress.percentHintText());
      writer.percent = progress.percentInteger();
    }
  }
  // Figures already stored stay in the writer even when the tool fails here.
  if (mkisofs.getResult() != 0) throw Exception("can't make CD-image");
  return command.volumeID;
}

}  // namespace diduvuvir
