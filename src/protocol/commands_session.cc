// Handlers of the session commands: opening, closing, the counts of a stored session
// and the list of the user's sessions.
#include <cstdio>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "protocol/client_identity.h"
#include "protocol/command_args.h"
#include "protocol/command_connection.h"
#include "protocol/commands.h"
#include "protocol/option_set.h"
#include "protocol/session_slot.h"
#include "spool/session.h"
#include "spool/store.h"

namespace diduvuvir {

using command_args::requireArgs;

namespace {

// Most session IDs a listing sends.
constexpr int kMaxListedSessions = 100;

}  // namespace

namespace {

// "newSession" and "openSession".
void openSession(CommandScope& s, const Command& c, bool isNew) {
  if (c.args() != 0 && c.args() != 1) throw Exception("error in command");
  const ClientIdentity& identity = s.identity;
  // A connection that is not logged in works under ":" + user and always gets its
  // connection number as ID, so its sessions cannot meet those of an account.
  const String owner = identity.isLoggedIn() ? identity.user() : ":" + identity.user();
  char number[16];
  std::snprintf(number, sizeof number, "%04d", identity.connectionNumber());
  const bool temporary = c.args() == 0 || !identity.isLoggedIn();
  const String id = temporary ? String(number) : c.word[1];

  s.slot.close();
  // A temporary session's name also carries a tag of this run: connection numbers
  // start at 1 again after a restart, and must not lead to what an earlier client left.
  SessionWaiter& waiter = s.connection.waits();
  Store& store = s.store();
  s.slot.open(temporary
                  ? store.createTemporarySession(waiter, identity.connectionNumber(), owner, isNew)
                  : store.createSession(waiter, identity.connectionNumber(), owner, id, isNew),
              temporary, store);

  Session& session = s.slot.requireSession();
  if (!isNew) {
    s.connection.sendLine("HINT", "files %d", session.files());
    s.connection.sendLine("HINT", "tracks %d", session.tracks());
  }
  s.options.reset();
  if (c.args() == 1) s.values().volumeID = id;
  s.connection.sendOK(String::EMPTY);
}

}  // namespace

void cmdNewSession(CommandScope& s, const Command& c) { openSession(s, c, true); }

void cmdOpenSession(CommandScope& s, const Command& c) { openSession(s, c, false); }

void cmdCloseSession(CommandScope& s, const Command&) {
  s.slot.close();
  s.connection.sendOK(String::EMPTY);
}

void cmdGetSessionInfo(CommandScope& s, const Command& c) {
  requireArgs(c, 1, ("in command " + c.word[0]).c_str());
  int files = 0;
  int tracks = 0;
  long long size = 0;
  try {
    s.store().getSessionInfo(s.identity.user(), c.word[1], files, tracks, size);
  } catch (const Exception&) {
    // An ID without a session has nothing in it.
    files = tracks = 0;
  }
  s.connection.sendLine("HINT", "files %d", files);
  s.connection.sendLine("HINT", "tracks %d", tracks);
  s.connection.sendOK(String::EMPTY);
}

void cmdListSessions(CommandScope& s, const Command&) {
  std::vector<String> ids;
  s.store().listSessions(s.identity.user(), ids, kMaxListedSessions);
  for (const String& id : ids) s.connection.sendLine("HINT", "%s", id.c_str());
  s.connection.sendOK(String::EMPTY);
}

}  // namespace diduvuvir
