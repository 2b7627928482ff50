// Timing: every time limit of the jobs and their tools, in one record.
//
// The daemon makes one at start-up (fromEnvironment: the defaults below, each lowered by
// its environment variable where one is set, so that a test of a hung tool or a wedged
// drive need not wait the minutes a real drive is given) and hands it down with the
// shared objects: to the connections, the jobs' contexts, the drive queries and the tool
// drivers. A unit test builds its own with the limits it wants. A plain value, copied
// freely; nothing in it changes after start-up.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

namespace diduvuvir {

struct Timing {
  using seconds = std::chrono::seconds;

  // Longest silence of the image tool: mkisofs making an image (or measuring one) for a
  // write, and streaming one to a client ("createImage").
  seconds imageToolSilence{120};
  // How long the image tool piped into cdrecord may take to end once cdrecord has
  // written the image.
  seconds imageToolEnd{30};
  // Longest silence of cdrecord while it writes, outside fixation.
  seconds cdrecordSilence{3600};
  // Longest fixation of cdrecord (silent by nature; counted in one-second ticks).
  seconds fixationLimit{600};
  // Longest silence of growisofs before it closes the session, and of dvd+rw-format,
  // dvd+rw-mediainfo and a DVD blank.
  seconds growisofsSilence{120};
  // Longest silence of growisofs once it closes the session (minutes without a word).
  seconds growisofsFixationSilence{300};
  // Longest silence of readcd's read test before a verification.
  seconds readcdSilence{120};
  // Longest run of one drive query (cdrecord "-inq", "-toc", "-eject", ...) before the
  // tool is stopped and the job fails.
  seconds queryTimeout{60};
  // How often the disc wait looks for a disc in the drive, and how long it waits before
  // it asks a drive "becoming ready" again.
  seconds discPoll{5};
  seconds becomingReadyPause{2};
  // How long a send to a command client may go without progress before the client
  // counts as one that does not read.
  std::chrono::milliseconds sendTimeout{120000};

  // One limit that the environment may set: the variable's name and the field.
  struct Variable {
    const char* name;
    seconds Timing::*limit;                     // set for all but the send time-out
    std::chrono::milliseconds Timing::*millis;  // the send time-out
  };
  // The variables, one per field: DIDuvuvirImageToolSilence, DIDuvuvirImageToolEnd,
  // DIDuvuvirCdrecordSilence, DIDuvuvirFixationLimit, DIDuvuvirGrowisofsSilence,
  // DIDuvuvirGrowisofsFixationSilence, DIDuvuvirReadcdSilence, DIDuvuvirQueryTimeout,
  // DIDuvuvirDiscPoll, DIDuvuvirBecomingReadyPause, DIDuvuvirSendTimeout.
  static const std::vector<Variable>& variables();

  // The defaults with every variable `lookup` finds (null: not set) in whole seconds from
  // 1 to a day; any other value is logged (level 1) and the default kept. Throws nothing.
  static Timing fromEnvironment(const std::function<const char*(const char* name)>& lookup);
};

}  // namespace diduvuvir
