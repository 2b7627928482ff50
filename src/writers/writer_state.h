// WriterState: the runtime record of each writer, shared by the connection threads, their
// workers and the status pages.
//
// There are Config::kMaxWriters records, indexed like the configuration's writers;
// records of writers that are not configured stay unused. A connection holds a writer
// exactly when the record's `owner` is the connection's thread; the record names the
// holding connection only by its HolderToken, so nothing that reads a record can reach
// into a connection that may have ended.
//
// Sharing: the numeric fields are atomics that any thread may read without a lock (the
// status pages poll them while a job updates them). The text fields (`mediumType`,
// `mediumKey`, `forwardedCommand`) can only be read or changed through the accessors,
// which take the one lock over the text fields of all records; the table owns that lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/string_class.h"
#include "config/config.h"

namespace diduvuvir {

class Thread;

// Who holds a writer, as an opaque value: each connection takes one fresh token for its
// life and compares it with the records' tokens; nothing can be reached through it. The
// default token is nobody's.
class HolderToken {
 public:
  constexpr HolderToken() = default;
  // A token no other call returns (within this process). Thread-safe.
  static HolderToken fresh();

  bool isNobody() const { return value_ == 0; }
  friend bool operator==(HolderToken, HolderToken) = default;

 private:
  explicit constexpr HolderToken(std::uint64_t value) : value_(value) {}
  std::uint64_t value_ = 0;
};

class WriterState {
 public:
  static constexpr int kRecords = Config::kMaxWriters;

  // What the writer is doing.
  enum Activity {
    kFree = 0,
    kReserved = 1,
    kBlanking = 2,
    kCreatingImage = 3,
    kWriting = 4,
    kFixating = 5,
    kVerifying = 6,
    kReading = 7,
  };

  WriterState(const WriterState&) = delete;
  WriterState& operator=(const WriterState&) = delete;

  // Position of this record in the table (0 to kRecords - 1).
  int index() const { return index_; }

  // Buffer fill of the running write, percent.
  std::atomic<int> fifo{100};
  // The connection that reserved the writer (nobody while the writer is free), and the
  // thread of its job.
  std::atomic<HolderToken> holder{};
  std::atomic<Thread*> owner{nullptr};
  std::atomic<int> activity{kFree};
  // Progress of the current activity, percent.
  std::atomic<int> percent{0};
  // End of the wait for a disc (seconds since the epoch).
  std::atomic<std::time_t> deadline{0};
  // The drive announces BURN-Free.
  std::atomic<bool> burnFree{true};

  // ---- The medium group: reset by resetMedium at the start of every wait for a disc ----
  // Medium blank: -1 unknown, 0 no, 1 yes.
  std::atomic<int> blank{-1};
  std::atomic<int> blocksTotal{0};
  std::atomic<int> blocksCurrent{0};
  std::atomic<int> blocksRemaining{0};
  std::atomic<int> sectorSize{2048};
  // Image size in 2048-byte sectors.
  std::atomic<int> totalExtents{0};
  // 1 when the last write closed the disc.
  std::atomic<int> singleSession{0};
  std::atomic<int> erasable{0};
  // Size of the image file made, KB.
  std::atomic<int> imageKB{0};
  // Track 1 of a copied disc is a data track.
  std::atomic<bool> firstTrackData{false};
  std::atomic<int> lastSessionStart{-1};
  std::atomic<int> nextSessionStart{-1};
  std::atomic<int> manufacturerIndex{-2};
  // mediumType and mediumKey (below) belong to this group too.
  // Write speed reported by the writing tool.
  std::atomic<int> speed{1};
  // ---- end of the medium group ----

  // When the current write started (seconds since the epoch).
  std::atomic<std::time_t> startTime{0};

  // Type of the medium to write; "CD-R" at first.
  String mediumType() const;
  void setMediumType(const String& type);
  // Key text found by the medium identity checks; empty at first.
  String mediumKey() const;
  void setMediumKey(const String& key);

  // Who reserved the writer, as "name@host" of the reserving connection (the user name
  // its client gave, and its peer), set with the reservation and emptied with its
  // release. The status pages and the writer report show it.
  String reservedBy() const;
  void setReservedBy(const String& text);

  // A command text that a connection forwarded to the job waiting on this writer for
  // the same connection (a worker of its own). take returns it and leaves the record's
  // text empty; a text that the record's current connection did not forward (one left
  // over from an earlier reservation) is dropped and take returns "".
  String takeForwardedCommand();
  // Stores `text` for this writer's job when `sender` holds the writer now: it is the
  // record's `holder` and the writer is not free. Returns whether the text was stored.
  bool forwardFrom(HolderToken sender, const String& text);

  // Gives the medium group its initial values.
  void resetMedium();

  // Gives every field its initial value (tests, and a record that is taken out of use).
  void reset();

 private:
  friend class WriterStates;

  // Records are made only by their table, which hands each its index and the lock.
  WriterState(int index, std::mutex& textLock) : index_(index), textLock_(textLock) {}

  const int index_;
  std::mutex& textLock_;
  String mediumType_{"CD-R"};
  String mediumKey_;
  String reservedBy_;
  String forwardedCommand_;
  HolderToken forwardedBy_;
};

// The table of all records and the lock over their texts. The daemon makes one for the
// process; it must outlive every connection and job that uses a record.
class WriterStates {
 public:
  // Every record with its initial values.
  WriterStates();
  WriterStates(const WriterStates&) = delete;
  WriterStates& operator=(const WriterStates&) = delete;

  // REQUIRES: 0 <= index < WriterState::kRecords (else Exception "invalid writer index").
  WriterState& at(int index);

  // The record owned by `thread`, or null: none when the thread holds no writer, and
  // always none for a null thread (a thread not started as a Thread cannot own one).
  WriterState* ownedBy(const Thread* thread);

  // The record owned by the calling thread, or null.
  WriterState* held();

  // As held, but throws Exception "Internal error: Has no writer" when there is none.
  WriterState& requireHeld();

  // True while one of the first `writers` records (all of them at most) is writing with
  // its buffer at 99 percent or less: the writer is running short of data, and the spool
  // leaves the disk to it.
  bool writerRunningShort(int writers) const;

 private:
  using Records = std::array<WriterState, WriterState::kRecords>;
  template <std::size_t... I>
  static Records makeRecords(std::mutex& textLock, std::index_sequence<I...>) {
    return {WriterState(static_cast<int>(I), textLock)...};
  }

  // Declared before the records, which refer to it.
  std::mutex textLock_;
  Records records_;
};

}  // namespace diduvuvir
