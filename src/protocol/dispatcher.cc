// The command dispatcher: splitting and decoding a command line, the login rules, the
// command table, and the argument and name helpers the handlers share.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "config/accounts.h"
#include "config/config.h"
#include "protocol/client_identity.h"
#include "protocol/command_connection.h"
#include "protocol/commands.h"
#include "protocol/option_set.h"
#include "protocol/server.h"
#include "services/services.h"
#include "spool/store.h"
#include "writers/writer_queues.h"

namespace diduvuvir {

// The command table: command words (compared ignoring case) with their handlers.
// Add a row to make a command known; the order of the rows does not matter.
struct CommandTable {
  enum Flags {
    // Served before a login even when anonymous use is off.
    kAnonymous = 1,
    // requireLogin before the handler.
    kLogin = 2,
    // requireSession before the handler.
    kSession = 4,
  };
  struct Entry {
    const char* name;
    void (*handler)(CommandScope&, const Command&);
    int flags = 0;
    // For the rows that switch one session option on.
    bool SessionOptions::*flag = nullptr;
  };

  // The row of `word` (ignoring case), or null.
  static const Entry* find(const char* word);

 private:
  static std::vector<Entry> sortedRows();
};

namespace {

// The sort and the search must use this same order, or lower_bound would miss rows.
bool lessIgnoringCase(const CommandTable::Entry& a, const CommandTable::Entry& b) {
  return strcasecmp(a.name, b.name) < 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code of `digits` hexadecimal digits at text[pos], or -1 when they are not all there.
int hexCode(const std::string& text, std::size_t pos, int digits) {
  // Catches an escape cut off by the end of the word: for "%4" the call has pos 1 and digits 2,
  // and 3 exceeds the size 2.
  if (pos + static_cast<std::size_t>(digits) > text.size()) return -1;
  int code = 0;
  for (int i = 0; i < digits; ++i) {
    const int v = hexValue(text[pos + static_cast<std::size_t>(i)]);
    if (v < 0) return -1;
    code = code * 16 + v;
  }
  return code;
}

}  // namespace

std::vector<CommandTable::Entry> CommandTable::sortedRows() {
  using O = SessionOptions;
  constexpr int kAnonymous = CommandTable::kAnonymous;
  constexpr int kLogin = CommandTable::kLogin;

  static const Entry kRows[] = {
      // Connection and identity.
      {"client", &cmdNothing, kAnonymous},
      {"noop", &cmdNothing},
      {"vm", &cmdNothing, kAnonymous},
      {"system", &cmdSystem, kAnonymous},
      {"user", &cmdUser, kAnonymous},
      {"setProtocol", &cmdSetProtocol, kAnonymous},
      {"quit", &cmdQuit},
      {"login", &cmdLogin, kAnonymous},
      {"changePassword", &cmdChangePassword},
      {"newAccount", &cmdNewAccount, kAnonymous},
      // Options.
      {"resetOptions", &cmdResetOptions},
      {"setBlankTOC", &cmdSetFlag, 0, &O::blankTOC},
      {"setBurnOffline", &cmdSetFlag, 0, &O::burnOffline},
      {"setCloseCD", &cmdSetFlag, 0, &O::closeCD},
      {"setDAO", &cmdSetFlag, 0, &O::DAO},
      {"setDVDVideo", &cmdSetFlag, 0, &O::DVDVideo},
      {"setFormat", &cmdSetFlag, 0, &O::format},
      {"setHFS", &cmdSetFlag, 0, &O::HFS},
      {"setHideContents", &cmdSetFlag, 0, &O::hideContents},
      {"setJoliet", &cmdSetFlag, 0, &O::Joliet},
      {"setLaserOff", &cmdSetFlag, 0, &O::laserOff},
      {"setRejectEmptyCD", &cmdSetFlag, 0, &O::rejectEmptyCD},
      {"setRejectWithoutUserID", &cmdSetFlag, 0, &O::rejectWithoutUserID},
      {"setRockRidge", &cmdSetFlag, 0, &O::rockRidge},
      {"setShowCdrecord", &cmdSetShowCdrecord},
      {"setShowMkisofs", &cmdSetShowMkisofs},
      {"setWaitForEmptyCD", &cmdSetWaitForEmptyCD},
      {"setOverburn", &cmdSetOverburn},
      {"setVerify", &cmdSetVerify},
      {"setWriter", &cmdSetWriter},
      {"setCopies", &cmdSetCopies},
      {"setSpeed", &cmdSetSpeed},
      {"setMedium", &cmdSetMedium},
      {"setVolumeID", &cmdSetVolumeID},
      {"setWriteProtection", &cmdSetWriteProtection},
      {"setAcceptKey", &cmdSetAcceptKey},
      {"setBootImage", &cmdSetBootImage},
      {"setProjectInfo", &cmdSetProjectInfo},
      // Served by a waiting job; outside a wait they only settle the reply owed.
      {"cancel", &cmdWaitOnly},
      {"setAcceptEmptyCD", &cmdWaitOnly},
      {"setAcceptKey2", &cmdWaitOnly},
      {"setAcceptMedium", &cmdWaitOnly},
      {"setAcceptWithoutUserID", &cmdWaitOnly},
      // Sessions, uploads, the export directory and projects.
      {"newSession", &cmdNewSession},
      {"openSession", &cmdOpenSession},
      {"closeSession", &cmdCloseSession},
      {"getSessionInfo", &cmdGetSessionInfo},
      {"listSessions", &cmdListSessions},
      {"putFileStart", &cmdPutFileStart},
      {"putFileContinue", &cmdPutFileContinue},
      {"putFileEnd", &cmdPutFileEnd},
      {"putFile", &cmdPutFile},
      {"putDummy", &cmdPutDummy},
      {"putTrack", &cmdPutTrack},
      {"mkdir", &cmdMkdir},
      {"remove", &cmdRemove},
      {"linkFile", &cmdLinkFile},
      {"linkTrack", &cmdLinkTrack},
      {"list", &cmdList},
      {"stat", &cmdStat},
      {"saveProject", &cmdSaveProject, kLogin},
      {"loadProject", &cmdLoadProject, kLogin},
      {"listProjects", &cmdListProjects},
      // Jobs.
      {"blank", &cmdBlank},
      {"burnCopy", &cmdBurnCopy},
      {"burnSession", &cmdBurnSession},
      {"createImage", &cmdCreateImage},
  };

  std::vector<Entry> rows(std::begin(kRows), std::end(kRows));
  std::sort(rows.begin(), rows.end(), lessIgnoringCase);
  return rows;
}

const CommandTable::Entry* CommandTable::find(const char* word) {
  // Sorted once, on the first call, and not changed afterwards, so the returned row pointers stay
  // valid.
  static const std::vector<Entry> rows = sortedRows();
  const Entry key{word, nullptr};
  const auto it = std::lower_bound(rows.begin(), rows.end(), key, lessIgnoringCase);
  // lower_bound gives the first row not less than the word, which may be a different command, so
  // equality is tested as well.
  if (it == rows.end() || strcasecmp(it->name, word) != 0) return nullptr;
  return &*it;
}

Config& CommandScope::config() const { return services.config; }
Accounts& CommandScope::accounts() const { return services.accounts.get(); }
Store& CommandScope::store() const { return services.store.get(); }
SessionOptions& CommandScope::values() const { return options.values(); }
const char* CommandScope::line() const { return connection.input().line(); }

void Server::dispatch() {
  connection_.countCommand();
  const CommandInput::LineBuffer& line = connection_.input().line();

  // Up to six words split at white space, as C's "%s %s %s %s %s %s" scan splits them.
  Command c;
  int words = 0;
  for (const char* p = line; words < Command::kMaxWords;) {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    c.word[static_cast<std::size_t>(words++)] = String(start, static_cast<std::size_t>(p - start));
  }
  c.count = words == 0 ? -1 : words;
  for (int i = 1; i < Command::kMaxWords; ++i)
    decodeArgument(c.word[static_cast<std::size_t>(i)], options_.protocol(), config().mkisofsUTF8);

  const String& command = c.word[0];
  // Passwords are hashed before anything else sees them, and never logged.
  if (command.equalsIgnoreCase("login")) {
    theLog().log(2, command + " " + c.word[1] + " xxxx");
    if (c.count >= 3 && !settings::PAM(config())) c.word[2] = diduvuvir::passwordHash(c.word[2]);
  } else if (command.equalsIgnoreCase("changePassword")) {
    theLog().log(2, command + " xxxx");
    if (c.count >= 2) c.word[1] = diduvuvir::passwordHash(c.word[1]);
  } else {
    const bool upload = c.count >= 1 && (strncasecmp(command.c_str(), "putFile", 7) == 0 ||
                                         command.equalsIgnoreCase("mkdir"));
    theLog().logf(upload ? 4 : 3, "command: <%s>", line);
  }

  const CommandTable::Entry* row = CommandTable::find(command.c_str());
  if (!identity_.isLoggedIn() && !settings::anonymousUse(config()) &&
      (row == nullptr || (row->flags & CommandTable::kAnonymous) == 0)) {
    throw Exception("Anonymous use is not permitted.");
  }
  // While a project is recorded its commands are stored, not run.
  CommandScope s = scope();
  if (recordProjectLine(s, command)) return;
  if (c.count < 1) throw Exception("empty command");
  if (row == nullptr) {
    try {
      saveLineStr(config(), line, lineStoreFiles_);
    } catch (const Exception& e) {
      theLog().log(3, "saveLineStr(): " + e.message);
    }
    throw Exception("unknown command");
  }
  if ((row->flags & CommandTable::kLogin) != 0) requireLogin(identity_);
  if ((row->flags & CommandTable::kSession) != 0) slot_.requireSession();
  c.flag = row->flag;
  row->handler(s, c);
}

void decodeArgument(String& word, int protocol, bool utf8) {
  const std::string& in = word.str();
  if (in.find(protocol <= 3 ? '\\' : '%') == std::string::npos) return;
  std::string out;
  out.reserve(in.size());
  if (protocol <= 3) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '\\') {
        out += in[i];
      } else if (i + 1 < in.size()) {
        ++i;
        out += in[i] == '_' ? ' ' : in[i];
      }
    }
    word = String(std::move(out));
    return;
  }
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] != '%') {
      out += in[i++];
      continue;
    }
    const bool wide = i + 1 < in.size() && in[i + 1] == 'u';
    const int code = wide ? hexCode(in, i + 2, 4) : hexCode(in, i + 1, 2);
    if (code <= 0) {
      // The '%' (with its 'u') and the next character become one '_'.
      out += '_';
      i += wide ? 3 : 2;
      continue;
    }
    i += wide ? 6 : 3;
    if (code < 128) {
      out += static_cast<char>(code);
    } else if (utf8 && code <= 2047) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (utf8) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += code <= 255 ? static_cast<char>(code) : '_';
    }
  }
  word = String(std::move(out));
}

String encodeText(const char* text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
  char escape[8];
  while (*p != '\0') {
    int code = *p;
    int length = 1;
    if ((p[0] & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) {
      code = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      length = 2;
    } else if ((p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      code = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      length = 3;
    }
    if (length == 1 && code >= '!' && code <= '~' && code != '%') {
      out += static_cast<char>(code);
    } else if (code <= 255) {
      std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned>(code));
      out += escape;
    } else {
      std::snprintf(escape, sizeof escape, "%%u%04X", static_cast<unsigned>(code));
      out += escape;
    }
    p += length;
  }
  return String(std::move(out));
}

void checkName(const String& name) {
  const std::string_view text = name.view();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == "..") throw Exception("file name contains /../");
    start = end + 1;
  }
}

void requireLogin(const ClientIdentity& identity) {
  if (!identity.isLoggedIn()) throw Exception("Not logged in.");
}

}  // namespace diduvuvir
