// Handlers of the session commands: opening, closing, the counts of a stored session
// and the list of the user's sessions.
#include <cstdio>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "protocol/command_args.h"
#include "protocol/server.h"
#include "spool/session.h"
#include "spool/store.h"

namespace diduvuvir {

using command_args::requireArgs;

namespace {

// Most session IDs a listing sends.
constexpr int kMaxListedSessions = 100;

}  // namespace

void Server::cmdNewSession(const Command& c) { openSession(c, true); }

void Server::cmdOpenSession(const Command& c) { openSession(c, false); }

void Server::openSession(const Command& c, bool isNew) {
  if (c.args() != 0 && c.args() != 1) throw Exception("error in command");
  // A connection that is not logged in works under ":" + user and always gets its
  // connection number as ID, so its sessions cannot meet those of an account.
  const String owner = isLoggedIn() ? user() : ":" + user();
  char number[16];
  std::snprintf(number, sizeof number, "%04d", connectionNumber());
  const bool temporary = c.args() == 0 || !isLoggedIn();
  const String id = temporary ? String(number) : c.word[1];

  closeSession();
  // A temporary session's name also carries a tag of this run: connection numbers
  // start at 1 again after a restart, and must not lead to what an earlier client left.
  session_ = temporary ? store().createTemporarySession(*this, connectionNumber(), owner, isNew)
                       : store().createSession(*this, connectionNumber(), owner, id, isNew);

  if (!temporaryName_.isEmpty() && !temporaryName_.equals(session_->name())) {
    try {
      store().removeSession(temporaryName_);
    } catch (const Exception& e) {
      theLog().log(3, "Server::openSession: " + e.message);
    }
    temporaryName_ = String();
  }
  if (temporary) temporaryName_ = session_->name();

  if (!isNew) {
    sendLine("HINT", "files %d", session_->files());
    sendLine("HINT", "tracks %d", session_->tracks());
  }
  resetOptions();
  if (c.args() == 1) options().volumeID = id;
  sendOK(String::EMPTY);
  sessionTime_ = std::time(nullptr);
}

void Server::cmdCloseSession(const Command&) {
  closeSession();
  sendOK(String::EMPTY);
}

void Server::cmdGetSessionInfo(const Command& c) {
  requireArgs(c, 1, ("in command " + c.word[0]).c_str());
  int files = 0;
  int tracks = 0;
  long long size = 0;
  try {
    store().getSessionInfo(user(), c.word[1], files, tracks, size);
  } catch (const Exception&) {
    // An ID without a session has nothing in it.
    files = tracks = 0;
  }
  sendLine("HINT", "files %d", files);
  sendLine("HINT", "tracks %d", tracks);
  sendOK(String::EMPTY);
}

void Server::cmdListSessions(const Command&) {
  std::vector<String> ids;
  store().listSessions(user(), ids, kMaxListedSessions);
  for (const String& id : ids) sendLine("HINT", "%s", id.c_str());
  sendOK(String::EMPTY);
}

}  // namespace diduvuvir
