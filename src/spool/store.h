// Store: the spool directory, its sessions and its space.
//
// One process-wide object owns the spool directory: it knows which sessions are open
// (a directory is open in at most one Session), lets at most maxOpenSessions
// connections hold one while later ones wait in arrival order, keeps the total of all
// sessions within maxMBytesInSpoolDir and the file system above reservedMBytes by
// purging the least recently used closed sessions, and does every write into a session
// file so that each byte is accounted (in KB, every write rounded up).
//
// Layout: a session is the subdirectory owner + '-' + ID (see sessionDirName) holding
// the info file of spool_files.h. The counts survive restarts: the constructor adds up
// the info files again.
//
// Locking: `lock` guards the purge, every directory operation of the store and every
// reservation that has to wait, purge or refuse. A spool write whose bytes fit (no
// writer running short of data, the total within the maximum, the file system above
// the reserve) charges them with atomic steps alone, without the lock: connections
// uploading at once then never wait for one another, nor wake one another, per piece.
// Only when they do not fit does it take the lock (the pause for a writer, the charge,
// the limits and the purge, exactly as checked there), and after a failed write to
// give back what did not reach the file; the write itself always runs without it.
// Likewise a removed session only leaves the spool's names under the lock; its files are
// deleted after it is released. The open sessions have a lock of their own, taken
// inside `lock`, so that closing a session never waits behind a paused write.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/string_class.h"
#include "config/config.h"
#include "spool/path.h"
#include "writers/queue.h"

namespace diduvuvir {

class AudioConversion;
class Session;
class SessionWaiter;

// What the store reads from the configuration, taken once when it is built (a reload
// builds a new store).
struct StoreSettings {
  String spoolDir;
  int maxOpenSessions = 3;
  int maxMBytesInSpoolDir = 4000;
  int maxMBytesPerSession = 800;
  int reservedMBytes = 10;
  bool imageOnTheFly = true;
  // Closing a session deletes its directory.
  bool removeSessions = false;
  // The image file of every configured writer, in writer order; their count is the
  // number of writers whose state may pause spool writes.
  std::vector<String> imageFiles;
  // Supplies the audio converters; null: audio uploads that need one fail.
  AudioConversion* audio = nullptr;
  // Asked before every spool write and every delete of a session tree: true while a
  // writer is writing and running short of data, and the store then leaves the disk to
  // it, asking again once a second. Called from any connection's thread, before every
  // write without the store's lock and, when it says so, again with the lock held, so
  // it must be quick and take no lock of the store's. Empty: no writer ever runs short.
  std::function<bool()> writerRunningShort;

  // The items spoolDir (a text) and maxOpenSessions (an integer) with the getters'
  // messages when missing or mistyped, the plain copies of the other limits, and the
  // writers' image files. `audio` and writerRunningShort are left for the caller to
  // supply.
  static StoreSettings fromConfig(const Config& config);
};

class Store {
 public:
  // Builds the store over settings.spoolDir: block size and limits, the writers' image
  // files (when imageOnTheFly is off: created to learn their device; one on the spool's
  // device takes maxMBytesPerSession off the spool maximum), then the existing sessions
  // and their sizes, removing what a crash left of uploads under way (see Session) and
  // every temporary session (isTemporarySessionName): their connections are gone.
  // REQUIRES: no session of this spool is open (in any store). Throws "spoolDir does not
  // exist", "can't create imageFile", "can't stat imageFile", "can't stat spoolDir".
  explicit Store(StoreSettings settings);
  // Leaves the spool directory as it is, so that the store a reload builds next finds
  // the same sessions. REQUIRES: no Session of this store is open.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // owner + '-' + id with every '/' and '-' of both parts replaced by '_'; the owner part
  // keeps at most 63 characters and the whole name at most 64. Such a name holds exactly
  // one '-'.
  static String sessionDirName(const String& owner, const String& id);
  // The directory name of the temporary session of connection number `connection`:
  // sessionDirName(owner, the number as "%04d"), then '-' and a tag drawn at random when
  // this store was built. The second '-' marks it as temporary (no name a client can
  // choose has one), and the tag keeps it apart from the temporary sessions of earlier
  // runs, whose connection numbers were the same.
  String temporarySessionName(const String& owner, int connection) const;
  // Whether the directory `name` holds a temporary session: one of a connection that was
  // not logged in (the owner part begins with ':') or one made by temporarySessionName.
  static bool isTemporarySessionName(std::string_view name);
  // spoolDir + '/' + name.
  Path sessionPath(const String& name) const;

  // Queues `connection`, waits through `waiter` until it is among the first
  // maxOpenSessions, then opens (or with isNew, makes afresh) the session owner-id.
  // Throws "Waiting for session cancelled.", "too many users at the same time" and what
  // createSession3 throws; on any throw the connection has left the queue. The caller
  // owns the result; destroying it closes the session and releases its place.
  std::unique_ptr<Session> createSession(SessionWaiter& waiter, int connection, const String& owner,
                                         const String& id, bool isNew);
  // The same for the temporary session of `connection` (temporarySessionName).
  std::unique_ptr<Session> createTemporarySession(SessionWaiter& waiter, int connection,
                                                  const String& owner, bool isNew);

  // The part of createSession under `lock`. REQUIRES: `lock` held. Throws "The session ID is
  // already active.", "Cannot get session directory." (the name is taken by something that is not a
  // session), "internal error in Store::createSession3", and the Session's errors.
  std::unique_ptr<Session> createSession3(int connection, const String& name, bool isNew);

  // Forgets an open session and takes its connection out of the queue. Called by the
  // Session when it closes.
  void unregister(const Session& session);

  bool isActive(const String& name);
  int openSessions();
  // Connections queued for a place among the open sessions that have none yet. The
  // queue also holds the connections with an open session (at its head, until they
  // close it): those are not counted.
  int waitingForPlace();

  // Deletes the closed session `name`; throws "Cannot remove an active session." when it
  // is open. Under `lock` the directory only leaves the spool's names (renamed to a
  // removal name, its info file deleted, its size taken off the accounts); its tree is
  // deleted after the lock is released, so that a session of many files does not stop
  // every other upload while it goes. A name the rename cannot take is deleted in place.
  void removeSession(const String& name);

  // Whether the spool entry `name` is a directory being deleted by removeSession (or
  // left by a crash during that deletion: the constructor deletes it).
  static bool isRemovalName(std::string_view name);

  // Accounts for and deletes the directory `name`. REQUIRES: `lock` held.
  void removeSessionDir(const String& name);

  // Makes room until the file system has more than the reserve free and the sessions
  // fit within the spool maximum, purging the closed session with the oldest
  // modification time each round. Throws "out of disk space" when none is left and
  // "can't open spoolDir". REQUIRES: `lock` held.
  void freeSpace();

  // Accounts `count` bytes (rounded up to KB), makes room and writes them all to `fd`:
  // under `lock` it waits while a writer runs short of data, charges the KB and makes
  // room (freeSpace, which counts the bytes other writes are still writing as used);
  // then it writes without the lock. Throws "bad file descriptor", "file to big",
  // "hardware error", "out of disk space" (also when the disk is full and no closed
  // session is left) and "unknown error". On a throw the accounts keep only the KB of
  // the bytes actually written, which stay in the file; `written` (when given) tells
  // how many that were, so the session can correct its own count the same way.
  void write(const char* bytes, std::size_t count, int fd, std::size_t* written = nullptr);

  // The same accounting as write for `count` bytes of the file `in` from `offset`,
  // copied by the kernel (copy_file_range) to `out` at its file position, which must
  // not be in append mode. False, with nothing charged or copied, when the kernel
  // cannot copy between the two (another file system, a file system without support):
  // the caller then copies through a buffer. Throws as write, and "source file ended
  // early" when `in` holds fewer bytes.
  bool copyFrom(int in, long long offset, std::size_t count, int out,
                std::size_t* written = nullptr);

  // Takes `kb` KB off the total: bytes that were accounted by write and then did not
  // stay in the spool (an upload that could not be completed).
  void giveBack(long long kb);

  // Sleeps while settings().writerRunningShort says a writer runs short of data.
  void waitWhileWriting();

  // Appends the IDs of `owner`'s sessions to `out`, in directory order, up to `max`
  // names in all; returns how many were added. Throws "can't open spoolDir".
  int listSessions(const String& owner, std::vector<String>& out, int max);

  // The counts of the info file of the session owner-id; throws as readInfo.
  void getSessionInfo(const String& owner, const String& id, int& files, int& tracks,
                      long long& sizeInKBytes);

  const StoreSettings& settings() const { return settings_; }
  // Read without the lock (the status pages poll them).
  long long sizeInKBytes() const { return sizeInKBytes_.load(); }
  long long maxSizeInKBytes() const { return maxSizeInKBytes_; }
  int sessionsTotal() const { return sessionsTotal_.load(); }

  // The lock over the accounting and the directory operations (for removeSessionDir and
  // freeSpace callers).
  std::mutex& lock() { return lock_; }

 private:
  // Reads the bytes reserved by writes still under way, which nothing outside the
  // store sees until they leak into freeSpace's figures.
  friend struct StoreTestAccess;

  // createSession for the directory `name`.
  std::unique_ptr<Session> openQueued(SessionWaiter& waiter, int connection, const String& name,
                                      bool isNew);
  // The loop of write and copyFrom: reserves `count` bytes, then calls `step` with the
  // bytes done so far until all are done; a step returns what it moved or -1 with errno
  // set, as write(2) does.
  void transfer(std::size_t count, std::size_t* written,
                const std::function<ssize_t(std::size_t done)>& step);
  // write's reservation: charges `kb`, makes room, then counts `bytes` as being
  // written; on a throw nothing stays charged. Without the lock when reserveAtOnce
  // takes them, else under `lock`.
  void reserve(long long kb, std::size_t bytes);
  // Charges `kb` and counts `bytes` as being written, without the lock, when they fit
  // as they are: no writer running short, the total within the maximum and the file
  // system above the reserve. False, with nothing charged, when any of that needs the
  // lock's work (a pause, a purge, a refusal) or the file system cannot be asked.
  bool reserveAtOnce(long long kb, std::size_t bytes);
  // The free blocks of the spool's file system less those of the bytes being written
  // (but `own` of them), and the blocks to keep free (the reserve and the images on
  // the spool still to be written). False when the file system cannot be asked.
  bool fileSystemSpace(long long own, long long& free, long long& reserved) const;
  // Blocks the file system holds for `bytes`.
  long long blocksOf(long long bytes) const;
  // One round of freeSpace's purge; false when no closed session is left.
  bool purgeOne();
  // Recursive delete after waitWhileWriting.
  void deleteTree(const String& path);

  // A session directory taken out of the spool's names, still to be deleted.
  struct Removal {
    String path;       // where it was (for the log)
    String detached;   // where it is now; empty: nothing to delete
    long long kb = 0;  // its accounted size, counted as free until it is gone
  };
  // Accounts for the session `name` as removeSessionDir does and renames its directory
  // to a removal name; an empty `detached` when there is no directory or the rename
  // fails (the caller then deletes in place). REQUIRES: `lock` held.
  Removal detachSessionDir(const String& name);
  // Deletes a detached tree. REQUIRES: `lock` not held.
  void finishRemoval(const Removal& removal);
  // createSession3 that leaves the tree of a session it replaces in `replaced` for the
  // caller to delete after releasing `lock` (nullptr: deleted here).
  std::unique_ptr<Session> createSessionLocked(int connection, const String& name, bool isNew,
                                               Removal* replaced);

  std::mutex lock_;
  StoreSettings settings_;
  Path spoolDir_;
  int maxOpenSessions_;
  std::atomic<int> sessionsTotal_{0};
  std::mutex activeLock_;
  std::vector<const Session*> active_;
  int openSessions_ = 0;
  Queue waitQueue_;
  long long blockSize_ = 0;
  long long reservedBlocks_ = 0;
  long long maxSizeInKBytes_ = 0;
  std::atomic<long long> sizeInKBytes_{0};
  // Bytes reserved by writes that have not finished writing them.
  std::atomic<long long> inFlightBytes_{0};
  // KB of detached session trees whose deletion runs now.
  std::atomic<long long> removingKB_{0};
  // Numbers the removal names of this store.
  std::atomic<int> removals_{0};
  std::array<bool, Config::kMaxWriters> imageOnSpool_{};
  // Tells this store's temporary sessions from those of earlier ones.
  String runTag_;
};

}  // namespace diduvuvir
