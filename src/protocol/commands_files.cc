// Handlers of the upload commands: files in one piece or several, dummies, tracks,
// directories and removals in the open session.
//
// The bytes of an upload follow its command line on the connection and are read from
// the same stdio stream as the command lines. A command line that cannot be read (its
// arguments, its names) or that comes without an open session leaves them unread. Once
// the count is known and a session is open, a refusal reads and drops them (a track of
// a type the server does not take, a failure during the transfer, which the session
// handles), so the next line read is the next command.
#include <ctime>

#include "base/exception.h"
#include "config/config.h"
#include "protocol/command_args.h"
#include "protocol/command_connection.h"
#include "protocol/commands.h"
#include "protocol/connection_logs.h"
#include "protocol/option_set.h"
#include "protocol/server.h"
#include "protocol/session_slot.h"
#include "spool/byte_source.h"
#include "spool/session.h"

namespace diduvuvir {

using command_args::parseCount;
using command_args::parseMode;
using command_args::parseTime;
using command_args::requireArgs;

namespace {

// Longest text of a dummy file.
constexpr int kMaxDummyText = 1024;
// Room a dummy's size must leave beyond its text.
constexpr int kDummyOverhead = 20;

}  // namespace

void cmdPutFileStart(CommandScope& s, const Command& c) {
  if (c.args() != 1 && c.args() != 2) throw Exception("error in command");
  s.slot.requireSession();
  checkName(c.word[1]);
  s.server.putFileStart(c.word[1], c.word[2]);
  s.connection.sendOK("file created");
}

void cmdPutFileContinue(CommandScope& s, const Command& c) {
  requireArgs(c, 1);
  const long long count = parseCount(c.word[1]);
  s.logs.countTransferred(static_cast<std::uint64_t>(count));
  s.slot.requireSession();
  CommandInput::Upload input(s.connection.input());
  s.server.putFileContinue(input, count);
}

void cmdPutFileEnd(CommandScope& s, const Command& c) {
  requireArgs(c, 2);
  const int mode = parseMode(c.word[1]);
  const std::time_t time = parseTime(c.word[2]);
  s.slot.requireSession();
  s.server.putFileEnd(mode, time);
  s.connection.sendOK("file closed");
}

void cmdPutFile(CommandScope& s, const Command& c) {
  requireArgs(c, 4);
  const long long count = parseCount(c.word[2]);
  const int mode = parseMode(c.word[3]);
  const std::time_t time = parseTime(c.word[4]);
  s.logs.countTransferred(static_cast<std::uint64_t>(count));
  s.slot.requireSession();
  checkName(c.word[1]);
  CommandInput::Upload input(s.connection.input());
  s.slot.session()->putFile(c.word[1], input, count, mode, time);
  s.connection.sendOK("file stored");
}

void cmdPutDummy(CommandScope& s, const Command& c) {
  requireArgs(c, 5);
  const long long size = parseCount(c.word[2]);
  const int mode = parseMode(c.word[3]);
  const std::time_t time = parseTime(c.word[4]);
  const String& text = c.word[5];
  if (text.length() > kMaxDummyText || size < text.length() + kDummyOverhead) {
    throw Exception("error in command");
  }
  s.slot.requireSession();
  checkName(c.word[1]);
  const String leading =
      "///... " + String(std::to_string(size)) + " " + encodeText(text.c_str()) + " *";
  s.slot.session()->putDummy(c.word[1], leading, size, mode, time);
  s.connection.sendOK("dummy created");
}

void cmdPutTrack(CommandScope& s, const Command& c) {
  requireArgs(c, 2);
  const String& type = c.word[1];
  const long long count = parseCount(c.word[2]);
  s.logs.countTransferred(static_cast<std::uint64_t>(count));
  s.slot.requireSession();
  const bool mp3 = type.equalsIgnoreCase("mp3");
  const bool ogg = type.equalsIgnoreCase("ogg");
  CommandInput::Upload input(s.connection.input());
  if (mp3 || ogg || type.equalsIgnoreCase("wav")) {
    const Config& cfg = s.config();
    const char* refusal = nullptr;
    if (!settings::audioCDSupport(cfg)) {
      refusal = "no audio CD support";
    } else if (mp3 && !settings::MP3decoding(cfg)) {
      refusal = "no MP3 decoding";
    } else if (ogg && !settings::oggDecoding(cfg)) {
      refusal = "no ogg decoding";
    }
    if (refusal != nullptr) {
      // A client may send a track the greeting did not offer: its bytes are on their way
      // and must not be read as command lines.
      input.skip(count);
      throw Exception(refusal);
    }
  }
  if (!type.equals("continue")) {
    try {
      s.slot.session()->newTrack(type, false);
    } catch (const Exception&) {
      // The checks passed, so the client is sending the bytes: a decoder that cannot
      // start must not turn them into command lines.
      input.skip(count);
      throw;
    }
    if (type.equals("inf")) s.values().hasInfFiles = true;
  }
  s.slot.session()->storeTrack(input, count);
  s.connection.sendOK("file stored");
}

void cmdMkdir(CommandScope& s, const Command& c) {
  requireArgs(c, 3);
  parseMode(c.word[2]);  // read, not applied: the directories get mode 0700
  const std::time_t time = parseTime(c.word[3]);
  s.slot.requireSession();
  checkName(c.word[1]);
  s.slot.session()->mkdir(c.word[1], time);
  s.connection.sendOK("directory created");
}

void cmdRemove(CommandScope& s, const Command& c) {
  requireArgs(c, 1);
  s.slot.requireSession();
  checkName(c.word[1]);
  s.slot.session()->remove(c.word[1]);
  s.connection.sendOK("file removed");
}

}  // namespace diduvuvir
