// Cdrecord: one run of cdrecord on one writer, with its output interpreted as it is
// read.
//
// The Process part runs the tool; every line nextLine hands over has already gone
// through the CdrecordParser, whose state (SCSI errors, progress, tray and medium tests)
// the caller then reads, and lastLine() tells what that line asks for (a hint to send,
// the writer's new percent). A line that makes the run fail ends the child first when
// it would otherwise go on writing, and then nextLine throws the failure's message.
//
// Use as a Process: construct (which adds the "dev=" argument), addArg the rest, start,
// nextLine until null, getResult.
#pragma once

#include <optional>

#include "base/process.h"
#include "base/string_class.h"
#include "config/config.h"
#include "recording/cdrecord_parser.h"
#include "writers/writer_state.h"

namespace diduvuvir {

class Cdrecord : public Process {
 public:
  // cdrecord as the configuration names it, for writer `writer` (its device argument
  // becomes the first argument, "dev=..."). `medium` as for CdrecordParser. Throws
  // Exception "invalid writer index" for a writer outside the configuration's table,
  // and the configuration's errors for a missing tool path.
  Cdrecord(const Config& config, int writer, WriterState* medium);
  // The same with the program and the device argument given directly.
  Cdrecord(const String& program, const String& device, WriterState* medium);

  // The next line, interpreted; null at the end of the output. Throws ReadTimeout as
  // Process does, and the failure a line announces (see CdrecordLine), after ending
  // cdrecord when the line asks for it: RestartWithoutMulti for the restart, an
  // Exception with the failure's message otherwise.
  const char* nextLine(int timeout) override;

  // What the line last returned by nextLine asks of the caller.
  const CdrecordLine& lastLine() const { return lastLine_; }

  CdrecordParser& parser() { return parser_; }
  const CdrecordParser& parser() const { return parser_; }

  // The parser's operations callers use most, under the names they know.
  std::optional<String> firstErrorMessage() const { return parser_.firstErrorMessage(); }
  CdrecordParser::Progress getProgress() const { return parser_.getProgress(); }
  bool unitReady() const { return parser_.unitReady(); }
  bool becomingReady() const { return parser_.becomingReady(); }
  bool mediumAbsent() const { return parser_.mediumAbsent(); }
  bool trayClosed() const { return parser_.trayClosed(); }
  bool trayOpenNoMedium() const { return parser_.trayOpenNoMedium(); }

 private:
  CdrecordParser parser_;
  CdrecordLine lastLine_;
};

}  // namespace diduvuvir
