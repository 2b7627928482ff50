#include "protocol/connection_logs.h"

#include "base/exception.h"
#include "base/log.h"
#include "services/activity_log.h"
#include "protocol/client_identity.h"
#include "protocol/option_set.h"
#include "services/services.h"
#include "protocol/session_slot.h"

namespace diduvuvir {

String ConnectionLogs::nextToolLogName() {
  std::lock_guard<std::mutex> guard(toolLogLock_);
  return diduvuvir::nextToolLogName(services_.config, identity_.startTime(), identity_.user(),
                                    toolLogCounter_);
}

void ConnectionLogs::writeSessionsLog(const String& type, const String& result,
                                      std::time_t burnStartTime, bool withoutSession) {
  SessionsLogConnection c;
  c.startTime = identity_.startTime();
  c.user = identity_.user();
  c.sessionTime = withoutSession ? burnStartTime : slot_.sessionTime();
  c.burnStartTime = burnStartTime;
  c.clientUserName = identity_.clientUserName();
  c.peerName = identity_.peerName();
  c.projectInfo = options_.values().projectInfo;
  try {
    diduvuvir::writeSessionsLog(services_, c, type, result);
  } catch (const Exception& e) {
    theLog().log(1, "sessions log: " + e.message);
  }
}

void ConnectionLogs::writeConnectsLog() {
  try {
    diduvuvir::writeConnectsLog(services_.config, identity_.startTime(), identity_.user(),
                                bytesTransferred_.load());
  } catch (const Exception& e) {
    theLog().log(1, "Server::~Server: " + e.message);
  }
}

}  // namespace diduvuvir
