// Events as one JSON object per line, for programs that drive the client:
//   {"event":"stage","stage":"making image"}
//   {"event":"rank","rank":2}
//   {"event":"progress","stage":"cdrecord started","percent":50.0,"mb":12.0,"mbTotal":24.0,
//    "rate":2.0,"secondsLeft":6}       (the figures that are known)
//   {"event":"upload","name":"docs/a.txt","percent":...}
//   {"event":"message","message":"Please insert a CD-R(W)!"}
//   {"event":"disc","code":901,"message":"CD-RW expected, CD-R found -> eject"}
//   {"event":"answer","message":"setAcceptMedium"}
//   {"event":"tool","tag":"CDRECORD","message":"..."}   (only when verbose)
//   {"event":"result","ok":true,"message":"cdrecord success"}
// Texts that are no valid UTF-8 have the bad bytes replaced, so every line parses.
#pragma once

#include <ostream>

#include "client/job_events.h"

namespace diduvuvir::client {

class JsonSink : public EventSink {
 public:
  JsonSink(std::ostream& out, bool verbose) : out_(out), verbose_(verbose) {}
  void onEvent(const JobEvent& event) override;

 private:
  std::ostream& out_;
  bool verbose_;
};

}  // namespace diduvuvir::client
