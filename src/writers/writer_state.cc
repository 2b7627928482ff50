/*
 * Keeps the live state of the writers and finds the record that belongs to a thread. The token in
 * holder decides whose command text is accepted and handed out, while the thread pointer in owner
 * decides which record a thread finds. A command enters through forwardFrom and leaves once
 * through takeForwardedCommand, and both compare tokens under the text lock.
 */
#include "writers/writer_state.h"

#include <algorithm>
#include <utility>

#include "base/exception.h"
#include "base/thread.h"

namespace diduvuvir {

// Counting up before use makes the first token 1, so 0 stays nobody's.
HolderToken HolderToken::fresh() {
  static std::atomic<std::uint64_t> last{0};
  return HolderToken(++last);
}

static_assert(std::atomic<HolderToken>::is_always_lock_free,
              "the status pages read the holder without a lock");

String WriterState::mediumType() const {
  std::lock_guard guard(textLock_);
  return mediumType_;
}

void WriterState::setMediumType(const String& type) {
  std::lock_guard guard(textLock_);
  mediumType_ = type;
}

String WriterState::mediumKey() const {
  std::lock_guard guard(textLock_);
  return mediumKey_;
}

void WriterState::setMediumKey(const String& key) {
  std::lock_guard guard(textLock_);
  mediumKey_ = key;
}

String WriterState::reservedBy() const {
  std::lock_guard guard(textLock_);
  return reservedBy_;
}

void WriterState::setReservedBy(const String& text) {
  std::lock_guard guard(textLock_);
  reservedBy_ = text;
}

String WriterState::takeForwardedCommand() {
  std::lock_guard guard(textLock_);
  String text = std::move(forwardedCommand_);
  // Text and sender are cleared whatever the comparison below yields, so a refused text cannot
  // turn up in a later call.
  forwardedCommand_ = String();
  // The job of whoever holds the writer now takes only what its own connection sent.
  if (std::exchange(forwardedBy_, HolderToken()) != holder.load()) return String();
  return text;
}

bool WriterState::forwardFrom(HolderToken sender, const String& text) {
  std::lock_guard guard(textLock_);
  // After reset, holder is nobody's token, which a default sender would equal, hence the first
  // test. The lock does not guard holder, which may change right after this check; the sender is
  // stored with the text so that takeForwardedCommand can compare again.
  if (sender.isNobody() || holder.load() != sender || activity.load() == kFree) return false;
  forwardedCommand_ = text;
  forwardedBy_ = sender;
  return true;
}

void WriterState::resetMedium() {
  blank = -1;
  blocksTotal = 0;
  blocksCurrent = 0;
  blocksRemaining = 0;
  sectorSize = 2048;
  totalExtents = 0;
  singleSession = 0;
  erasable = 0;
  imageKB = 0;
  firstTrackData = false;
  lastSessionStart = -1;
  nextSessionStart = -1;
  manufacturerIndex = -2;
  speed = 1;
  std::lock_guard guard(textLock_);
  mediumType_ = "CD-R";
  mediumKey_ = String();
}

void WriterState::reset() {
  resetMedium();
  fifo = 100;
  holder = HolderToken();
  owner = nullptr;
  activity = kFree;
  percent = 0;
  deadline = 0;
  burnFree = true;
  startTime = 0;
  // Locked only now because resetMedium takes the same lock, and one thread must not lock a
  // std::mutex twice.
  std::lock_guard guard(textLock_);
  forwardedCommand_ = String();
  forwardedBy_ = HolderToken();
  reservedBy_ = String();
}

WriterStates::WriterStates()
    : records_(makeRecords(textLock_, std::make_index_sequence<WriterState::kRecords>())) {}

WriterState& WriterStates::at(int index) {
  if (index < 0 || index >= WriterState::kRecords) throw Exception("invalid writer index");
  return records_[index];
}

WriterState* WriterStates::ownedBy(const Thread* thread) {
  // Unused records have no owner; a null thread must not match them.
  if (thread == nullptr) return nullptr;
  for (WriterState& record : records_) {
    if (record.owner.load() == thread) return &record;
  }
  return nullptr;
}

WriterState* WriterStates::held() { return ownedBy(Thread::currentThread()); }

WriterState& WriterStates::requireHeld() {
  WriterState* record = held();
  if (record == nullptr) throw Exception("Internal error: Has no writer");
  return *record;
}

bool WriterStates::writerRunningShort(int writers) const {
  // A count above the table is cut to its size; zero or less looks at no record and gives false.
  const int count = std::min(writers, WriterState::kRecords);
  for (int i = 0; i < count; ++i) {
    const WriterState& w = records_[static_cast<std::size_t>(i)];
    if (w.activity.load() == WriterState::kWriting && w.fifo.load() <= 99) return true;
  }
  return false;
}

}  // namespace diduvuvir
