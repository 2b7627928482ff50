// Session: an open session directory, the client's work area in the spool.
//
// Made and released through the Store (at most one open Session per directory) and used
// only by the thread of the connection that opened it. It turns uploads into files
// under the right track, keeps the counts that the limits need, feeds an audio track's
// converter while the data arrives, and keeps the info file.
//
// Tracks: track001, track002, ... numbered over the whole life of the session, across
// reopenings. A data track is a directory holding the client's files by their relative
// names; an audio track is trackNNN.wav (with an optional trackNNN.inf beside it); an
// image is trackNNN.iso; any other type is trackNNN, stored as sent. Right after opening
// there is no current track, so the first data operation of every opening starts a new
// data track.
//
// Consistency: an upload is written under a temporary name in the directory of its
// name (kTemporaryUploadName; a track kTemporaryTrackName in the session directory)
// and renamed to its name when it completes: a file at putFileEnd, a track when the
// next track starts, at firstTrack and at closing. The info file is rewritten
// (atomically) whenever what is complete changes, and counts only that, not the
// upload under way. A crash or a kill therefore leaves only temporaries that nothing
// counts, and opening the session again removes them (as the store does at start): the
// accounts and the files agree. firstTrack completes everything first, so the tracks
// it walks never include a temporary.
//
// Upload safety: every client name is refused when a component is ".." and walked
// component by component, refusing any symbolic link on the way ("file name contains
// link"), before anything touches the disk; files are opened without following a final
// link. A failed upload leaves the input in step: the announced bytes not yet read are
// read and dropped before the error passes on, so the next line read is the next
// command.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "base/string_class.h"
#include "base/unique_handle.h"
#include "spool/path.h"
#include "spool/spool_files.h"

namespace diduvuvir {

class ByteSource;
class Store;
class TrackConverter;

class Session {
 public:
  // The most an upload reads at once, and the least it writes at once (but for its last
  // piece).
  static constexpr std::size_t kCopyBlock = 1024 * 1024;
  static constexpr std::size_t kWritePiece = 64 * 1024;
  // Zero bytes written per piece by putDummy.
  static constexpr std::size_t kDummyPiece = 65536;

  // Closes the session: completes an open audio track, closes an open file without
  // setting mode and times, writes the info file, releases the store's place and, with
  // removeSessions on, deletes the directory. Never throws.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const String& name() const { return name_; }
  const Path& dir() const { return dir_; }
  int connection() const { return connection_; }
  int files() const { return counts_.files; }
  int tracks() const { return counts_.tracks; }
  long long sizeInKBytes() const { return counts_.sizeInKBytes; }

  // Starts the next track of `type` and returns its number (see the class comment for
  // the names). "inf" names the sibling .inf of the current track and keeps its number
  // (without a current track of a name of 4 or more characters it makes a track without
  // suffix). "wav", "mp3", "ogg" start a converter unless `noConverter`; throws when
  // none can be made. Nothing is created on disk.
  int newTrack(const String& type, bool noConverter);

  // Completes an open audio track, an open file (closed as at closing, without mode and
  // times) and a track still under its temporary name, then makes the first track
  // current; none: nullopt.
  std::optional<Path> firstTrack();
  // Makes the track numbered after the current one current (.inf files are not
  // tracks); none: nullopt and nothing changes.
  std::optional<Path> nextTrack();

  // Creates the file `name` in the current data track (an existing file or directory
  // of that name is replaced) and keeps it open. Throws "file name contains link",
  // "file name contains /../", "invalid file name", "cannot open file".
  void putFileStart(const String& name);
  // Appends bytes to the open file; throws "no open file", "session to big" and the
  // store's write errors.
  void putFileContinue(const char* bytes, std::size_t count);
  // Appends `count` bytes read from `input`. On any throw the bytes not yet read are
  // read and dropped first. Throws also "unexpected end of inStream".
  void putFileContinue(ByteSource& input, long long count);
  // Closes the open file (none: nothing); with mode >= 0 sets its permission bits (mode
  // & 0777, nothing else of the mode) and both times.
  void putFileEnd(int mode, std::time_t time);
  // Appends `count` bytes of the file open at `fd`, from `offset`, to the open file,
  // charged as putFileContinue charges an upload (the limit checked once for the whole
  // amount). The kernel copies them where it can, this session's buffer elsewhere.
  // Throws "no open file", "session to big", "source file ended early" (fewer bytes at
  // `offset`) and the store's write errors.
  void putFileContinueFrom(int fd, long long offset, long long count);
  // The file open at `fd` as the file `name` of the current data track, replacing what
  // had the name as putFileStart does: a hard link to that very file, so the entry holds
  // its bytes whatever its path names later. Counted as a file, but not charged: it
  // takes no space of the spool. False, with the name free, when the file system
  // refuses the link (another file system, a file the server's user may not link); the
  // caller then copies the file. Throws putFileStart's name errors.
  bool putHardLink(const String& name, int fd);
  // putFileStart, putFileContinue, putFileEnd; on a throw the input stays in step and an
  // opened file is closed with mode and time.
  void putFile(const String& name, ByteSource& input, long long count, int mode, std::time_t time);
  // A file of `size` bytes: `text`, then zero bytes.
  void putDummy(const String& name, const String& text, long long size, int mode, std::time_t time);

  // Appends `count` bytes of `input` to the current track, through its converter when it
  // has one. Throws "cannot store track" (no track, or it cannot be opened) and the
  // upload and converter errors, always with the input in step.
  void storeTrack(ByteSource& input, long long count);
  // Drains the converter into the track and writes the WAV header; logs at level 1
  // when no converter is open.
  void closeAudioTrack();

  // A symbolic link `name` in the current data track pointing at `target` (an existing
  // entry stays; link errors are ignored). The caller decides which targets are allowed.
  void linkFile(const String& name, const String& target);
  // A whole track from the server file `target`: linked when it needs no conversion (a
  // type other than "wav", "mp3", "ogg", or a WAV in CD format), otherwise converted and
  // stored like an upload. Throws "Cannot open track <target> on the server".
  void linkTrack(const String& target, const String& type);

  // The directory `name` (and its missing ancestors) in the current data track, with
  // both times set to `time`; a file of that name stays as it is (it may be a hard link
  // to a file of someone else's).
  void mkdir(const String& name, std::time_t time);
  // Deletes the file or directory `name` of the current data track; a missing name is
  // not an error. The counts do not change.
  void remove(const String& name);

  // Refuses a name with a ".." component ("file name contains /../"), and one without
  // any component, whose last component is "." or with a component that begins with
  // kTemporaryPrefix ("invalid file name"). Every operation that takes a client's name
  // runs it before the current data track is chosen, so a refused name never uses up a
  // track number (a gap in the numbers would end the walk of firstTrack/nextTrack there).
  static void checkName(const String& name);

  // Accounts and writes `count` bytes to `fd`. Throws "session to big" when the session
  // would pass maxMBytesPerSession, "Session::copy: fd == -1", the store's write errors.
  void copy(const char* bytes, std::size_t count, int fd);
  // Copies `remaining` bytes from `input` to `fd`, checking the limit once for the whole
  // amount; `remaining` tells how many were not read when it throws ("session to big",
  // "Session::copy2: fd == -1", "unexpected end of inStream", the store's write errors).
  // The caller drops those from the input.
  void copy2(ByteSource& input, long long& remaining, int fd);

 private:
  friend class Store;
  // Opens the session `name` at `path`, creating the directory with an empty info file
  // when it does not exist, reading its counts otherwise. Throws "internal error:
  // Cannot create infofile." and readInfo's errors.
  Session(Store& store, int connection, const String& name, const Path& path);

  // Adds to `pending` what the session's size grows by while it lives: the KB of an
  // upload still under its temporary name.
  class Charge {
   public:
    Charge(const Session& session, long long& pending)
        : session_(session), pending_(pending), start_(session.counts_.sizeInKBytes) {}
    ~Charge() { pending_ += session_.counts_.sizeInKBytes - start_; }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

   private:
    const Session& session_;
    long long& pending_;
    const long long start_;
  };

  // A new file at `path` for an upload, replacing a leftover; invalid when it cannot be
  // made.
  static UniqueFd createTemporary(const Path& path);
  // Renames a completed upload to its name (replacing what came there meanwhile); false,
  // with the temporary removed, when that fails.
  static bool complete(const Path& temporary, const Path& name);
  // The current track opened for appending: its temporary (made now when the track has
  // no file yet) or the complete file. Invalid without a track or when it cannot be
  // opened.
  UniqueFd openTrack();
  // closeAudioTrack when a converter is open, then completeTrack (also when the first
  // throws).
  void finishTrack();
  // Renames the current track from its temporary name to its own, when it has one.
  void completeTrack();
  // Makes sure the current track is a data track directory (starting one when not).
  const Path& currentDataTrack();
  // Refuses a name that walks through a symbolic link of the current track.
  void checkLinks(const String& name);
  // copy2, dropping the unread rest from the input when it throws.
  void copyInStep(ByteSource& input, long long count, int fd);
  // Store::write of bytes already counted in the session; undoes the count of what
  // did not reach the file when it throws.
  void write(const char* bytes, std::size_t count, int fd);
  void saveInfo();
  long long limitKB() const;

  Store& store_;
  const int connection_;
  const String name_;
  const Path dir_;
  UniqueFd file_;
  Path filePath_;
  // Where the open file is written until it completes, and the KB written to it.
  Path fileTemporary_;
  long long fileKB_ = 0;
  std::optional<Path> track_;
  // Where the current track is written until it completes (none when it has no file
  // yet or is complete), and the KB written to it there.
  std::optional<Path> trackTemporary_;
  long long trackKB_ = 0;
  // What the info file holds now, when this session wrote it.
  std::optional<SessionCounts> saved_;
  int trackNumber_ = 0;
  SessionCounts counts_;
  std::unique_ptr<TrackConverter> converter_;
  // The copy block of uploads: made at the first upload, never zeroed (every byte is
  // read into before it is used), so a session that stores nothing costs nothing and a
  // small upload only the pages it touches.
  std::unique_ptr<char[]> buffer_;
};

}  // namespace diduvuvir
