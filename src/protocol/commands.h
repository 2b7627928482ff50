// The command handlers of a command connection and what they share: the split command
// line (Command), the parts of the connection a command works on (CommandScope), and the
// argument and name helpers.
//
// Every handler is a free function over a CommandScope, named after its command
// ("cmdLogin" serves "login"), and is dispatched from the one command table
// (dispatcher.cc). A handler either replies (OK, or tagged lines and then OK) or throws:
// the command loop turns the exception into the command's ERR line.
#pragma once

#include <array>
#include <atomic>
#include <string>

#include "base/string_class.h"
#include "recording/session_options.h"

namespace diduvuvir {

class Accounts;
class ClientIdentity;
class CommandConnection;
class Config;
class ConnectionLogs;
class OptionSet;
class Server;
class SessionSlot;
class Store;
struct JobContext;
struct Services;

// One command line split into words: word[0] is the command as the client spelled it,
// word[1] to word[5] its decoded arguments (empty when missing). `count` is the number
// of words as C's scanning of six "%s" reports it: -1 for a line without any word.
struct Command {
  static constexpr int kMaxWords = 6;
  std::array<String, kMaxWords> word;
  int count = -1;
  // The option flag of the table row, for the rows that just switch one on.
  bool SessionOptions::*flag = nullptr;
  // Number of arguments (words after the command).
  int args() const { return count - 1; }
};

// What a command works on: the connection's line protocol, who the client is, its open
// session and project, its options and logs, the shared objects, and the handler for
// the operations its subclasses change (checkFeature, the uploads, the preparer text).
// Everything it refers to belongs to the connection's Server and lives as long.
struct CommandScope {
  Server& server;
  CommandConnection& connection;
  ClientIdentity& identity;
  SessionSlot& slot;
  OptionSet& options;
  ConnectionLogs& logs;
  const Services& services;
  // Whether the tray is reloaded before a verification: a DVD write whose tool reloaded
  // the tray itself clears it, the verification sets it again. Atomic: the workers of a
  // parallel burn verify their copies on their own threads.
  std::atomic<bool>& reloadBeforeVerify;

  Config& config() const;
  Accounts& accounts() const;
  Store& store() const;
  SessionOptions& values() const;
  // The command line as the client sent it (its line end cut off).
  const char* line() const;
};

// ---- Helpers the handlers share (dispatcher.cc) ----

// Throws Exception "file name contains /../" when a component of `name` is "..".
void checkName(const String& name);
// Escapes a name for a reply line: '!' to '~' except '%' stay, UTF-8 sequences of two
// and three bytes become their code, and every other byte or code becomes "%XX" (up
// to 255) or "%uXXXX".
String encodeText(const char* text);
// Undoes the argument escaping of protocol level `protocol`: "\_" is a blank and "\x"
// is x up to level 3; "%XX" and "%uXXXX" are codes from level 4 on, written as UTF-8
// with `utf8` (else as one byte, "_" above 255); a broken escape becomes "_".
void decodeArgument(String& word, int protocol, bool utf8);
// Throws Exception "Not logged in." when the connection is not logged in.
void requireLogin(const ClientIdentity& identity);

// ---- Connection, identity, accounts and options (commands_connection.cc) ----
void cmdNothing(CommandScope& s, const Command& c);
void cmdWaitOnly(CommandScope& s, const Command& c);
void cmdSystem(CommandScope& s, const Command& c);
void cmdUser(CommandScope& s, const Command& c);
void cmdSetProtocol(CommandScope& s, const Command& c);
void cmdQuit(CommandScope& s, const Command& c);
void cmdLogin(CommandScope& s, const Command& c);
void cmdChangePassword(CommandScope& s, const Command& c);
void cmdNewAccount(CommandScope& s, const Command& c);
void cmdResetOptions(CommandScope& s, const Command& c);
void cmdSetFlag(CommandScope& s, const Command& c);
void cmdSetShowCdrecord(CommandScope& s, const Command& c);
void cmdSetShowMkisofs(CommandScope& s, const Command& c);
void cmdSetWaitForEmptyCD(CommandScope& s, const Command& c);
void cmdSetOverburn(CommandScope& s, const Command& c);
void cmdSetVerify(CommandScope& s, const Command& c);
void cmdSetWriter(CommandScope& s, const Command& c);
void cmdSetCopies(CommandScope& s, const Command& c);
void cmdSetSpeed(CommandScope& s, const Command& c);
void cmdSetMedium(CommandScope& s, const Command& c);
void cmdSetVolumeID(CommandScope& s, const Command& c);
void cmdSetWriteProtection(CommandScope& s, const Command& c);
void cmdSetAcceptKey(CommandScope& s, const Command& c);
void cmdSetBootImage(CommandScope& s, const Command& c);
void cmdSetProjectInfo(CommandScope& s, const Command& c);

// ---- Sessions (commands_session.cc) ----
void cmdNewSession(CommandScope& s, const Command& c);
void cmdOpenSession(CommandScope& s, const Command& c);
void cmdCloseSession(CommandScope& s, const Command& c);
void cmdGetSessionInfo(CommandScope& s, const Command& c);
void cmdListSessions(CommandScope& s, const Command& c);

// ---- Uploads (commands_files.cc) ----
void cmdPutFileStart(CommandScope& s, const Command& c);
void cmdPutFileContinue(CommandScope& s, const Command& c);
void cmdPutFileEnd(CommandScope& s, const Command& c);
void cmdPutFile(CommandScope& s, const Command& c);
void cmdPutDummy(CommandScope& s, const Command& c);
void cmdPutTrack(CommandScope& s, const Command& c);
void cmdMkdir(CommandScope& s, const Command& c);
void cmdRemove(CommandScope& s, const Command& c);

// ---- The export directory (commands_export.cc) ----
void cmdLinkFile(CommandScope& s, const Command& c);
void cmdLinkTrack(CommandScope& s, const Command& c);
void cmdList(CommandScope& s, const Command& c);
void cmdStat(CommandScope& s, const Command& c);
// Checks every link of the open session again as "linkFile" checked it: a link (or a
// link inside a linked directory) that now leads out of the export directory refuses
// the job with "file name contains link", and so does a client's own file linked for
// an upload that local users may no longer read. Throws "no open session" without one.
void recheckLinks(CommandScope& s);

// ---- Projects (commands_projects.cc) ----
void cmdSaveProject(CommandScope& s, const Command& c);
void cmdLoadProject(CommandScope& s, const Command& c);
void cmdListProjects(CommandScope& s, const Command& c);
// Records the command line in the open project file when `command` is a project command
// (and replies); closes the file before any other command but "list". True when the
// line was recorded.
bool recordProjectLine(CommandScope& s, const String& command);

// ---- Jobs (commands_burn.cc) ----
void cmdBurnSession(CommandScope& s, const Command& c);
void cmdBurnCopy(CommandScope& s, const Command& c);
void cmdBlank(CommandScope& s, const Command& c);
void cmdCreateImage(CommandScope& s, const Command& c);
// The context of a job of the connection, talking through its connection.
JobContext jobContext(CommandScope& s);
// Installs the hooks that refer to `context` itself (the drive queries with the medium
// identity checks, the DVD runs); `context` must stay where it is while a job runs.
void installHooks(CommandScope& s, JobContext& context);

}  // namespace diduvuvir
