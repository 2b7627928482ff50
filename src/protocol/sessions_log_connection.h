// The sessions log's view of a command connection, taken from its Server. It lives here
// and not beside the sessions log (services/activity_log.h), which is below the command
// handler and knows nothing of it.
#pragma once

#include <ctime>

#include "services/activity_log.h"

namespace diduvuvir {

class Server;

// The identity fields of `server` together with the two session times, which the session
// and burn code keep.
SessionsLogConnection sessionsLogConnection(const Server& server, std::time_t sessionTime,
                                            std::time_t burnStartTime);

}  // namespace diduvuvir
