// Cdrdao: one run of cdrdao, with its output interpreted as it is read.
//
// The Process part runs the tool; every line nextLine hands over has already gone through
// the CdrdaoParser, whose figures the caller then reads (was it a progress line, MB
// written and to write, the buffer fill). Nothing cdrdao prints makes nextLine fail: how
// a copy went is not read from its lines.
//
// Use as a Process: construct, addArg, start, nextLine until null.
#pragma once

#include "base/process.h"
#include "base/string_class.h"
#include "recording/cdrdao_parser.h"
#include "writers/writer_state.h"

namespace diduvuvir {

class Cdrdao : public Process {
 public:
  // `program` is cdrdao's path; `medium` as for CdrdaoParser.
  Cdrdao(const String& program, WriterState* medium) : Process(program), parser_(medium) {}

  // The next line, interpreted; null at the end of the output. Throws Exception
  // "timeout" as Process does.
  const char* nextLine(int timeout) override;

  const CdrdaoParser& parser() const { return parser_; }
  bool progressLine() const { return parser_.progressLine(); }
  int writtenMB() const { return parser_.writtenMB(); }
  int totalMB() const { return parser_.totalMB(); }
  int fifo() const { return parser_.fifo(); }

 private:
  CdrdaoParser parser_;
};

}  // namespace diduvuvir
