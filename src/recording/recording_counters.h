// RecordingCounters: what the recording jobs of this process have done since it started,
// for monitoring: copies written and failed, the bytes of the written ones, and the
// differences the verifier reported.
//
// Each figure is counted at the one place its outcome is decided: a copy's end in
// CopyOutcome (succeeded or failed, never from the text of its result), the differences
// at the end of a verifier run in Verification. The daemon makes one object for the
// process; the Services bundle and every job context refer to it. The counters only
// ever grow; any thread may read them without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace diduvuvir {

struct RecordingCounters {
  // Copies (sessions-log entries) that ended written, or failed (a client's cancel too).
  std::atomic<std::uint64_t> sessionsWritten{0};
  std::atomic<std::uint64_t> sessionsFailed{0};
  // The bytes of the written copies, as their sessions-log entries give them.
  std::atomic<std::uint64_t> bytesWritten{0};
  // "error:" lines of the verifier: each a difference or a failure to compare.
  std::atomic<std::uint64_t> verifyErrors{0};
};

// The bytes a write put on the disc, from the writer's capacity figures after it: whole
// kilobytes of (blocksCurrent - blocksRemaining) blocks of `sectorSize` bytes, or 0 when
// blocksCurrent is not above blocksRemaining.
constexpr std::int64_t writtenBytes(int blocksCurrent, int blocksRemaining, int sectorSize) {
  if (blocksCurrent <= blocksRemaining) return 0;
  const std::int64_t blocks = static_cast<std::int64_t>(blocksCurrent) - blocksRemaining;
  const std::int64_t kilobytes = blocks * (sectorSize / 512) / 2;
  return kilobytes * 1024;
}

}  // namespace diduvuvir
