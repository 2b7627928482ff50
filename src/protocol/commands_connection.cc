// Handlers of the connection, identity, account and option commands.
#include <strings.h>

#include <algorithm>
#include <optional>

#include "base/exception.h"
#include "base/log.h"
#include "base/number.h"
#include "config/accounts.h"
#include "config/config.h"
#include "config/pam_auth.h"
#include "protocol/client_identity.h"
#include "protocol/command_args.h"
#include "protocol/command_connection.h"
#include "protocol/commands.h"
#include "protocol/option_set.h"
#include "protocol/server.h"
#include "recording/mkisofs.h"

namespace diduvuvir {

namespace {

// A whole decimal int, a leading '-' allowed; false for anything else (blanks and '+'
// included) or out of range.
bool parseInt(const String& text, int& value) {
  const std::optional<int> n = parseNumber<int>(text, Minus::kAllowed);
  // The caller's variable is written only on success, so after a false result it still holds what
  // it held before.
  if (n) value = *n;
  return n.has_value();
}

String cutToKey(const String& text) {
  return text.length() > OptionSet::kMaxKeyLength ? text.substring(0, OptionSet::kMaxKeyLength)
                                                  : text;
}

// The key a disc is marked with, cut to its length before a whole character. It must
// come back from the disc as it was set, or its owner's own disc would be refused: the
// image maker's label texts keep valid UTF-8 only (any other byte becomes a stand-in),
// and the key is read back up to the first ", " of the preparer identifier, where the
// preparer text begins. A key that would not survive that is refused.
String writtenKey(const String& text) {
  String key = Mkisofs::cut(text, OptionSet::kMaxKeyLength);
  if (key.view().find(", ") != std::string_view::npos || !Mkisofs::labelText(key).equals(key)) {
    throw Exception("invalid key");
  }
  return key;
}

}  // namespace

using command_args::requireArgs;

// ---- Connection and identity ----

void cmdNothing(CommandScope& s, const Command&) { s.connection.sendOK(String::EMPTY); }

void cmdWaitOnly(CommandScope& s, const Command&) {
  // No job waits, so nothing is served and no reply is sent.
  s.connection.dropReply();
}

void cmdSystem(CommandScope& s, const Command& c) {
  if (c.args() >= 1) s.identity.setClientSystem(c.word[1]);
  if (c.args() >= 2) s.identity.setClientSystemVersion(c.word[2]);
  s.connection.sendOK(String::EMPTY);
}

void cmdUser(CommandScope& s, const Command& c) {
  if (c.args() >= 1 && !c.word[1].equalsIgnoreCase("noID")) s.identity.setClientUserID(c.word[1]);
  if (c.args() >= 2) s.identity.setClientUserName(c.word[2]);
  s.identity.formUser(kLineBufferSize - 1);
  s.connection.sendOK(String::EMPTY);
}

void cmdSetProtocol(CommandScope& s, const Command& c) {
  int level = 0;
  if (c.args() != 1 || !parseInt(c.word[1], level)) throw Exception("invalid");
  s.values().protocol = level;
  if (level > 1) {
    s.connection.showToolLines(CommandConnection::ToolLines::kCdrecord);
    s.connection.showToolLines(CommandConnection::ToolLines::kMkisofs);
  }
  s.connection.sendOK(String::EMPTY);
}

void cmdQuit(CommandScope& s, const Command&) {
  theLog().log(3, "connection terminated by client");
  s.connection.sendOK(String::EMPTY);
  s.server.endConnection();
}

// ---- Accounts ----

void cmdLogin(CommandScope& s, const Command& c) {
  requireArgs(c, 2);
  // Clients of these levels do not authenticate; the connection stays not logged in.
  if (s.values().protocol <= 2) {
    s.connection.sendOK("LOGIN completed");
    return;
  }
  const String& id = c.word[1];
  String hash;
  if (settings::PAM(s.config())) {
    PAM4DIDuvuvir::check(id, c.word[2]);
    hash = diduvuvir::passwordHash(c.word[2]);
  } else {
    s.accounts().check(id, c.word[2]);  // the dispatcher has hashed the password already
    hash = c.word[2];
  }
  s.identity.login(id, hash);
  s.connection.sendOK("LOGIN completed");
}

void cmdChangePassword(CommandScope& s, const Command& c) {
  requireArgs(c, 1);
  requireLogin(s.identity);
  s.accounts().changePassword(s.identity.user(), c.word[1]);  // hashed by the dispatcher
  s.connection.sendOK(String::EMPTY);
}

void cmdNewAccount(CommandScope& s, const Command& c) {
  requireArgs(c, 2);
  createAccount(s.accounts(), c.word[1], c.word[2], settings::managedAccounts(s.config()));
  s.connection.sendOK("added");
}

// ---- Options ----

void cmdResetOptions(CommandScope& s, const Command&) {
  s.options.reset();
  s.connection.sendOK(String::EMPTY);
}

void cmdSetFlag(CommandScope& s, const Command& c) {
  s.values().*c.flag = true;
  s.connection.sendOK(String::EMPTY);
}

void cmdSetShowCdrecord(CommandScope& s, const Command&) {
  s.connection.showToolLines(CommandConnection::ToolLines::kCdrecord);
  s.connection.sendOK(String::EMPTY);
}

void cmdSetShowMkisofs(CommandScope& s, const Command&) {
  s.connection.showToolLines(CommandConnection::ToolLines::kMkisofs);
  s.connection.sendOK(String::EMPTY);
}

void cmdSetWaitForEmptyCD(CommandScope& s, const Command&) {
  s.values().acceptKey = String();
  s.values().rejectWithoutUserID = true;
  s.connection.sendOK(String::EMPTY);
}

void cmdSetOverburn(CommandScope& s, const Command&) {
  s.values().overburn = settings::overburnSupport(s.config());
  s.connection.sendOK(String::EMPTY);
}

void cmdSetVerify(CommandScope& s, const Command&) {
  if (!settings::verify(s.config())) throw Exception("not supported");
  s.values().verify = true;
  s.connection.sendOK(String::EMPTY);
}

void cmdSetWriter(CommandScope& s, const Command& c) {
  s.values().writer = c.args() >= 1 ? c.word[1] : String();
  s.connection.sendOK(String::EMPTY);
}

void cmdSetCopies(CommandScope& s, const Command& c) {
  int copies = 0;
  if (c.args() != 1 || !parseInt(c.word[1], copies) || copies < 1 ||
      copies > s.config().maxCopies) {
    throw Exception("missing or invalid argument");
  }
  s.values().copies = copies;
  s.connection.sendOK(String::EMPTY);
}

void cmdSetSpeed(CommandScope& s, const Command& c) {
  int speed = 0;
  if (c.args() != 1 || !parseInt(c.word[1], speed)) throw Exception("missing or invalid argument");
  s.values().speed = std::min(speed, s.config().maxSpeedOfAll);
  s.connection.sendOK(String::EMPTY);
}

void cmdSetMedium(CommandScope& s, const Command& c) {
  requireArgs(c, 1, "setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]");
  const String& medium = c.word[1];
  if (!medium.equals("CD-R") && !medium.equals("CD-RW")) s.server.checkFeature(medium);
  s.values().medium = medium;
  s.connection.sendOK(String::EMPTY);
}

void cmdSetVolumeID(CommandScope& s, const Command& c) {
  requireArgs(c, 1, "setVolumeID <ID>");
  s.values().volumeID = cutToKey(c.word[1]);
  s.connection.sendOK(String::EMPTY);
}

void cmdSetWriteProtection(CommandScope& s, const Command& c) {
  requireArgs(c, 1, "setWriteProtection <key>");
  s.values().writeProtection = writtenKey(c.word[1]);
  s.connection.sendOK(String::EMPTY);
}

void cmdSetAcceptKey(CommandScope& s, const Command& c) {
  requireArgs(c, 1, "setAcceptKey <key>");
  s.values().acceptKey = s.values().writeProtection = writtenKey(c.word[1]);
  s.connection.sendOK(String::EMPTY);
}

void cmdSetBootImage(CommandScope& s, const Command& c) {
  requireArgs(c, 1, "setBootImage <filename>");
  checkName(c.word[1]);
  int start = 0;
  while (start < c.word[1].length() && c.word[1].charAt(start) == '/') ++start;
  s.values().bootImage = c.word[1].substring(start);
  s.connection.sendOK(String::EMPTY);
}

void cmdSetProjectInfo(CommandScope& s, const Command& c) {
  requireArgs(c, 4, "setProjectInfo <from> <to> <label> <contents>");
  for (int i = 0; i < 4; ++i)
    s.values().projectInfo[static_cast<std::size_t>(i)] = c.word[static_cast<std::size_t>(i + 1)];
  s.connection.sendOK(String::EMPTY);
}

}  // namespace diduvuvir
