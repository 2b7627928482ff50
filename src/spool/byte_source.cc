#include "spool/byte_source.h"

#include <algorithm>
#include <vector>

namespace diduvuvir {

long long ByteSource::skip(long long count) {
  constexpr std::size_t kChunk = 65536;
  std::vector<char> buffer(kChunk);
  long long dropped = 0;
  while (dropped < count) {
    const auto want = static_cast<std::size_t>(std::min<long long>(count - dropped, kChunk));
    const std::size_t got = read(buffer.data(), want);
    if (got == 0) break;
    dropped += static_cast<long long>(got);
  }
  return dropped;
}

std::size_t FileSource::read(char* data, std::size_t length) {
  if (file_ == nullptr || length == 0) return 0;
  // fread waits for the whole length or the end: fine here, since uploads never ask
  // for more than was announced. Large requests go straight from the descriptor into
  // `data`, after what the stream had buffered.
  return std::fread(data, 1, length, file_);
}

}  // namespace diduvuvir
