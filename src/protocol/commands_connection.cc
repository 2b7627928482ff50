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
#include "protocol/command_args.h"
#include "protocol/server.h"
#include "recording/mkisofs.h"

namespace diduvuvir {

namespace {

// A whole decimal int, a leading '-' allowed; false for anything else (blanks and '+'
// included) or out of range.
bool parseInt(const String& text, int& value) {
  const std::optional<int> n = parseNumber<int>(text, Minus::kAllowed);
  if (n) value = *n;
  return n.has_value();
}

String cutToKey(const String& text) {
  return text.length() > Server::kMaxKeyLength ? text.substring(0, Server::kMaxKeyLength) : text;
}

// The key a disc is marked with, cut to its length before a whole character. It must
// come back from the disc as it was set, or its owner's own disc would be refused: the
// image maker's label texts keep valid UTF-8 only (any other byte becomes a stand-in),
// and the key is read back up to the first ", " of the preparer identifier, where the
// preparer text begins. A key that would not survive that is refused.
String writtenKey(const String& text) {
  String key = Mkisofs::cut(text, Server::kMaxKeyLength);
  if (key.view().find(", ") != std::string_view::npos || !Mkisofs::labelText(key).equals(key)) {
    throw Exception("invalid key");
  }
  return key;
}

}  // namespace

using command_args::requireArgs;

// ---- Connection and identity ----

void Server::cmdNothing(const Command&) { sendOK(String::EMPTY); }

void Server::cmdWaitOnly(const Command&) {
  // No job waits, so nothing is served and no reply is sent.
  int owed = openCommands_.load();
  while (owed > 0 && !openCommands_.compare_exchange_weak(owed, owed - 1)) {
  }
}

void Server::cmdSystem(const Command& c) {
  if (c.args() >= 1) clientSystem_ = c.word[1];
  if (c.args() >= 2) clientSystemVersion_ = c.word[2];
  sendOK(String::EMPTY);
}

void Server::cmdUser(const Command& c) {
  if (c.args() >= 1 && !c.word[1].equalsIgnoreCase("noID")) clientUserID_ = c.word[1];
  if (c.args() >= 2) clientUserName_ = c.word[2];
  if (user_.equals("unknown")) {
    String formed = clientUserID_.equals("unknown")
                        ? clientSystem_ + "-" + clientUserName_
                        : clientSystem_ + "-" + clientUserID_ + "-" + clientUserName_;
    if (formed.length() > kLineBufferSize - 1) formed = formed.substring(0, kLineBufferSize - 1);
    user_ = formed;
  }
  sendOK(String::EMPTY);
}

void Server::cmdSetProtocol(const Command& c) {
  int level = 0;
  if (c.args() != 1 || !parseInt(c.word[1], level)) throw Exception("invalid");
  options_.protocol = level;
  if (level > 1) showCdrecord_ = showMkisofs_ = true;
  sendOK(String::EMPTY);
}

void Server::cmdQuit(const Command&) {
  theLog().log(3, "connection terminated by client");
  sendOK(String::EMPTY);
  done_ = true;
}

// ---- Accounts ----

void Server::cmdLogin(const Command& c) {
  requireArgs(c, 2);
  // Clients of these levels do not authenticate; the connection stays not logged in.
  if (options_.protocol <= 2) {
    sendOK("LOGIN completed");
    return;
  }
  const String& id = c.word[1];
  String hash;
  if (config().getActiveBoolean("PAM")) {
    PAM4DIDuvuvir::check(id, c.word[2]);
    hash = diduvuvir::passwordHash(c.word[2]);
  } else {
    accounts().check(id, c.word[2]);  // the dispatcher has hashed the password already
    hash = c.word[2];
  }
  user_ = id;
  passwordHash_ = hash;
  sendOK("LOGIN completed");
}

void Server::cmdChangePassword(const Command& c) {
  requireArgs(c, 1);
  requireLogin();
  accounts().changePassword(user_, c.word[1]);  // hashed by the dispatcher
  sendOK(String::EMPTY);
}

void Server::cmdNewAccount(const Command& c) {
  requireArgs(c, 2);
  createAccount(accounts(), c.word[1], c.word[2], config().getActiveBoolean("managedAccounts"));
  sendOK("added");
}

// ---- Options ----

void Server::cmdResetOptions(const Command&) {
  resetOptions();
  sendOK(String::EMPTY);
}

void Server::cmdSetFlag(const Command& c) {
  options_.*c.flag = true;
  sendOK(String::EMPTY);
}

void Server::cmdSetShowCdrecord(const Command&) {
  showCdrecord_ = true;
  sendOK(String::EMPTY);
}

void Server::cmdSetShowMkisofs(const Command&) {
  showMkisofs_ = true;
  sendOK(String::EMPTY);
}

void Server::cmdSetWaitForEmptyCD(const Command&) {
  options_.acceptKey = String();
  options_.rejectWithoutUserID = true;
  sendOK(String::EMPTY);
}

void Server::cmdSetOverburn(const Command&) {
  options_.overburn = config().getActiveBoolean("overburnSupport");
  sendOK(String::EMPTY);
}

void Server::cmdSetVerify(const Command&) {
  if (!config().getActiveBoolean("verify")) throw Exception("not supported");
  options_.verify = true;
  sendOK(String::EMPTY);
}

void Server::cmdSetWriter(const Command& c) {
  options_.writer = c.args() >= 1 ? c.word[1] : String();
  sendOK(String::EMPTY);
}

void Server::cmdSetCopies(const Command& c) {
  int copies = 0;
  if (c.args() != 1 || !parseInt(c.word[1], copies) || copies < 1 || copies > config().maxCopies) {
    throw Exception("missing or invalid argument");
  }
  options_.copies = copies;
  sendOK(String::EMPTY);
}

void Server::cmdSetSpeed(const Command& c) {
  int speed = 0;
  if (c.args() != 1 || !parseInt(c.word[1], speed)) throw Exception("missing or invalid argument");
  options_.speed = std::min(speed, config().maxSpeedOfAll);
  sendOK(String::EMPTY);
}

void Server::cmdSetMedium(const Command& c) {
  requireArgs(c, 1, "setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]");
  const String& medium = c.word[1];
  if (!medium.equals("CD-R") && !medium.equals("CD-RW")) checkFeature(medium);
  options_.medium = medium;
  sendOK(String::EMPTY);
}

void Server::cmdSetVolumeID(const Command& c) {
  requireArgs(c, 1, "setVolumeID <ID>");
  options_.volumeID = cutToKey(c.word[1]);
  sendOK(String::EMPTY);
}

void Server::cmdSetWriteProtection(const Command& c) {
  requireArgs(c, 1, "setWriteProtection <key>");
  options_.writeProtection = writtenKey(c.word[1]);
  sendOK(String::EMPTY);
}

void Server::cmdSetAcceptKey(const Command& c) {
  requireArgs(c, 1, "setAcceptKey <key>");
  options_.acceptKey = options_.writeProtection = writtenKey(c.word[1]);
  sendOK(String::EMPTY);
}

void Server::cmdSetBootImage(const Command& c) {
  requireArgs(c, 1, "setBootImage <filename>");
  checkName(c.word[1]);
  int start = 0;
  while (start < c.word[1].length() && c.word[1].charAt(start) == '/') ++start;
  options_.bootImage = c.word[1].substring(start);
  sendOK(String::EMPTY);
}

void Server::cmdSetProjectInfo(const Command& c) {
  requireArgs(c, 4, "setProjectInfo <from> <to> <label> <contents>");
  for (int i = 0; i < 4; ++i)
    options_.projectInfo[static_cast<std::size_t>(i)] = c.word[static_cast<std::size_t>(i + 1)];
  sendOK(String::EMPTY);
}

}  // namespace diduvuvir
