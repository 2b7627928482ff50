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
#include "protocol/server.h"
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

void Server::cmdPutFileStart(const Command& c) {
  if (c.args() != 1 && c.args() != 2) throw Exception("error in command");
  requireSession();
  checkName(c.word[1]);
  putFileStart(c.word[1], c.word[2]);
  sendOK("file created");
}

void Server::cmdPutFileContinue(const Command& c) {
  requireArgs(c, 1);
  const long long count = parseCount(c.word[1]);
  bytesTransferred += static_cast<std::uint64_t>(count);
  requireSession();
  UploadSource input(*this);
  putFileContinue(input, count);
}

void Server::cmdPutFileEnd(const Command& c) {
  requireArgs(c, 2);
  const int mode = parseMode(c.word[1]);
  const std::time_t time = parseTime(c.word[2]);
  requireSession();
  putFileEnd(mode, time);
  sendOK("file closed");
}

void Server::cmdPutFile(const Command& c) {
  requireArgs(c, 4);
  const long long count = parseCount(c.word[2]);
  const int mode = parseMode(c.word[3]);
  const std::time_t time = parseTime(c.word[4]);
  bytesTransferred += static_cast<std::uint64_t>(count);
  requireSession();
  checkName(c.word[1]);
  UploadSource input(*this);
  session_->putFile(c.word[1], input, count, mode, time);
  sendOK("file stored");
}

void Server::cmdPutDummy(const Command& c) {
  requireArgs(c, 5);
  const long long size = parseCount(c.word[2]);
  const int mode = parseMode(c.word[3]);
  const std::time_t time = parseTime(c.word[4]);
  const String& text = c.word[5];
  if (text.length() > kMaxDummyText || size < text.length() + kDummyOverhead) {
    throw Exception("error in command");
  }
  requireSession();
  checkName(c.word[1]);
  const String leading =
      "///... " + String(std::to_string(size)) + " " + encodeText(text.c_str()) + " *";
  session_->putDummy(c.word[1], leading, size, mode, time);
  sendOK("dummy created");
}

void Server::cmdPutTrack(const Command& c) {
  requireArgs(c, 2);
  const String& type = c.word[1];
  const long long count = parseCount(c.word[2]);
  bytesTransferred += static_cast<std::uint64_t>(count);
  requireSession();
  const bool mp3 = type.equalsIgnoreCase("mp3");
  const bool ogg = type.equalsIgnoreCase("ogg");
  UploadSource input(*this);
  if (mp3 || ogg || type.equalsIgnoreCase("wav")) {
    const Config& cfg = config();
    const char* refusal = nullptr;
    if (!cfg.getActiveBoolean("audioCDSupport")) {
      refusal = "no audio CD support";
    } else if (mp3 && !cfg.getActiveBoolean("MP3decoding")) {
      refusal = "no MP3 decoding";
    } else if (ogg && !cfg.getActiveBoolean("oggDecoding")) {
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
      session_->newTrack(type, false);
    } catch (const Exception&) {
      // The checks passed, so the client is sending the bytes: a decoder that cannot
      // start must not turn them into command lines.
      input.skip(count);
      throw;
    }
    if (type.equals("inf")) options().hasInfFiles = true;
  }
  session_->storeTrack(input, count);
  sendOK("file stored");
}

void Server::cmdMkdir(const Command& c) {
  requireArgs(c, 3);
  parseMode(c.word[2]);  // read, not applied: the directories get mode 0700
  const std::time_t time = parseTime(c.word[3]);
  requireSession();
  checkName(c.word[1]);
  session_->mkdir(c.word[1], time);
  sendOK("directory created");
}

void Server::cmdRemove(const Command& c) {
  requireArgs(c, 1);
  requireSession();
  checkName(c.word[1]);
  session_->remove(c.word[1]);
  sendOK("file removed");
}

}  // namespace diduvuvir
