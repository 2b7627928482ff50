// LocalLink: an upload from a client on the server's own host that names its own copy of
// the file, linked into the session instead of being stored a second time.
//
// The client still sends every byte. They are compared, a chunk at a time, with the
// local file, and dropped; nothing is buffered beyond one chunk. Replies: "file
// continued" until the first kCompareSize bytes have matched, "file linked" from the
// command in which they have (the client may then stop caring), for every later one.
// The comparing goes on after that reply: a link that only a head of the file vouched
// for would let a user who knows the head of a file get the rest of it onto a disc.
//
// The file goes into the session at putFileEnd (finish), and only when every byte
// matched and the local file is exactly as long as the upload and unchanged since it was
// opened (size, modification and change time of the open file). It is taken from the
// descriptor that was compared, never from its path again: a hard link to that very file
// where the file system allows one, else a copy charged to the session as an upload
// (with the client's mode and time). Either way the session's entry is the file that was
// compared, and nothing a client could later swap (a directory of the path replaced by a link) is
// followed when the disc is made. An upload that is left without finish (the next start,
// another session, the end of the connection) leaves nothing in the session: it was
// never a complete copy.
//
// The first byte that differs (or a local file shorter than the upload) turns the
// upload into a normal one, under the same replies: the session's file gets the local
// file's bytes up to the chunk that differed (they matched), then the client's bytes
// from there on. A local file that changed meanwhile cannot stand in for the bytes
// already dropped: the upload then fails with "local file changed during the upload"
// (at the mismatch, or at finish), the input in step.
//
// Which files: only what openPublicFile (base/public_file.h) opens, a regular file
// every local user may read, named by an absolute path without links, "." or "..".
// Anything else falls back silently to a normal upload. The server may run as root
// while the client is any local user; comparing and linking a file the user cannot read
// would tell him whether his guess of it is right and put it on his disc.
//
// Used only by the connection's thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "base/string_class.h"
#include "base/unique_handle.h"

namespace diduvuvir {

class ByteSource;
class Session;

class LocalLink {
 public:
  // Leading bytes that must match before the replies say "file linked".
  static constexpr std::size_t kCompareSize = 1048576;
  // Bytes compared at once.
  static constexpr std::size_t kChunk = 65536;

  enum class Reply { kContinued, kLinked };

  explicit LocalLink(std::size_t compareSize = kCompareSize);
  LocalLink(const LocalLink&) = delete;
  LocalLink& operator=(const LocalLink&) = delete;

  // Ends the upload under way, if any (see the class comment). Then, when `localPath`
  // (trailing '/' removed) names a file openPublicFile accepts, closes an open file of
  // `session` as its putFileStart would, begins comparing the upload of `name` and
  // returns true; nothing is created in the session yet. False: nothing changed, the
  // caller starts a normal upload.
  bool start(Session& session, const String& name, const String& localPath);
  // True when the upload under way in `session` is this one's: continue and finish
  // must then be called instead of the session's own.
  bool owns(const Session& session) const;
  // Takes `count` bytes of `input` for the upload. REQUIRES: owns(session). Throws
  // "unexpected end of inStream" when the input ends while comparing (the local file
  // stays open until the next start), and, after a mismatch, whatever the session's
  // upload throws, always with the rest of the count read and dropped.
  Reply proceed(Session& session, ByteSource& input, long long count);
  // Ends the upload: the local file into the session (replacing what had the name, as
  // an upload would) when all matched, the session's putFileEnd after a mismatch.
  // REQUIRES: owns(session). Throws "local file changed during the upload" and the
  // session's errors ("session to big" when a copy does not fit).
  void finish(Session& session, int mode, std::time_t time);
  // Ends the upload under way (nothing of a comparing one reaches the session).
  void reset();

  // The local path of the current or last upload (trailing '/' removed).
  const String& localPath() const { return localPath_; }

 private:
  enum class State {
    kIdle,       // no upload of ours
    kComparing,  // every byte so far matched the local file
    kStoring,    // fell back: the session's open file holds the upload
    kLinked,     // linked at finish; later bytes of the client are dropped
  };
  // The local file is as it was when it was opened.
  bool unchanged() const;
  // The fall-back at the first mismatch; `chunk` holds the `n` bytes just received,
  // `count` is what the command still announces.
  void fallBack(Session& session, const char* chunk, std::size_t n, ByteSource& input,
                long long count);
  // Copies the first `size` bytes of the local file into the session's open file;
  // false when the local file changed (fewer could be read).
  bool copyHead(Session& session, long long size);
  Reply reply() const { return linkedReply_ ? Reply::kLinked : Reply::kContinued; }

  const std::size_t compareSize_;
  State state_ = State::kIdle;
  // The session of the upload, by identity and by directory (a pointer alone could be
  // that of a later session).
  const Session* session_ = nullptr;
  std::string sessionDir_;
  String localName_;
  String localPath_;
  UniqueFd localFile_;
  struct stat opened_ {};
  long long compared_ = 0;
  bool linkedReply_ = false;
  std::unique_ptr<char[]> received_;
  std::unique_ptr<char[]> local_;
};

}  // namespace diduvuvir
