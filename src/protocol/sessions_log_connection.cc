/*
 * Copies a Server's identity fields into a record for the sessions log; both times are stored just
 * as the caller passes them, a zero included.
 */
#include "protocol/sessions_log_connection.h"

#include "protocol/server.h"

namespace diduvuvir {

SessionsLogConnection sessionsLogConnection(const Server& server, std::time_t sessionTime,
                                            std::time_t burnStartTime) {
  SessionsLogConnection c;
  c.startTime = server.startTime();
  c.user = server.user();
  c.sessionTime = sessionTime;
  c.burnStartTime = burnStartTime;
  c.clientUserName = server.clientUserName();
  c.peerName = server.peerName();
  c.projectInfo = server.options().projectInfo;
  return c;
}

}  // namespace diduvuvir
