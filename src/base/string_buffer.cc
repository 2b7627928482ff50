/*
 * Implements a growing text buffer on top of std::string, with the search, comparison and error
 * functions it shares. Insertions and appends, whatever their argument type, change the text
 * through the one insert that takes a string_view, which makes room with ensureCapacity first.
 * Searches run from findText, which speaks in int and -1, to searchText, which picks a method by
 * the length of the sought text. Constructors raise process-wide atomic counters and the
 * destructor lowers the live one, so the two must stay paired.
 */
#include "base/string_buffer.h"

#include <string.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "base/string_class.h"

namespace diduvuvir {

std::atomic<std::uint64_t> StringBuffer::total_{0};
std::atomic<int> StringBuffer::live_{0};
// The live count above which the next warning goes out. It rises by 100 and is never lowered, so a
// count that falls and climbs through the same hundred again stays silent.
std::atomic<int> StringBuffer::warningThreshold_{100};
std::atomic<Log*> StringBuffer::statisticsLog_{nullptr};

// `operation` brings its own colon: "StringBuffer::charAt:" with index 5 and length 3 reads
// "StringBuffer::charAt: index = 5, len = 3".
void throwIndexError(const char* operation, int index, int length) {
  throw Exception(String(operation) + " index = " + index + ", len = " + length);
}

void throwSubstringError(int begin, int end, int length) {
  throw Exception(String("StringBuffer::substring: beginIndex = ") + begin + ", endIndex = " + end +
                  ", len = " + length);
}

namespace {

// Sixteen bytes compared at once, by the compiler's vector extension (plain SSE2 on
// x86-64, NEON on ARM, scalar code elsewhere).
using Block = char __attribute__((vector_size(16)));

Block loadBlock(const char* at) {
  Block block;
  std::memcpy(&block, at, sizeof block);
  return block;
}

// A comparison fills a matching lane with ones and any other with zeros, so the ORed halves are
// zero only when no lane matched.
bool anyLane(Block lanes) {
  std::uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The first start at or after `from` where `s` (two characters or more) occurs. Only
// where the first, the middle and the last character of `s` all match is the whole
// compared. In a page full of tags, first and last alone would often match ("</tr>" for
// "<dd/>"); with the middle one as well, most blocks of sixteen starts cost three loads
// and three comparisons.
std::size_t searchLong(std::string_view text, std::string_view s, std::size_t from) {
  // Needs from <= text.size(), which searchText checks; otherwise this unsigned subtraction would
  // wrap.
  if (s.size() > text.size() - from) return std::string_view::npos;
  const char* data = text.data();
  const std::size_t lastStart = text.size() - s.size();
  const std::size_t middle = s.size() / 2;
  const std::size_t tail = s.size() - 1;
  Block first;
  Block centre;
  Block last;
  for (std::size_t lane = 0; lane < sizeof(Block); ++lane) {
    first[lane] = s.front();
    centre[lane] = s[middle];
    last[lane] = s.back();
  }
  // With 5 characters sought in 100, lastStart is 95 and blocks begin at 0, 16, ... 80; the last
  // one reads up to 80 + 4 + 15 = 99, the final character. Fewer than sixteen leftover starts go
  // to the plain loop below.
  std::size_t at = from;
  // Each block reads starts at..at+15 and their last characters: it must fit the text.
  for (; at + sizeof(Block) <= lastStart + 1; at += sizeof(Block)) {
    const Block match = (loadBlock(data + at) == first) &
                        (loadBlock(data + at + middle) == centre) &
                        (loadBlock(data + at + tail) == last);
    if (!anyLane(match)) continue;
    // Lanes are tried in rising order, so the leftmost occurrence wins; three matching characters
    // are only a hint, hence the memcmp.
    for (std::size_t lane = 0; lane < sizeof(Block); ++lane) {
      if (match[lane] != 0 && std::memcmp(data + at + lane, s.data(), s.size()) == 0) {
        return at + lane;
      }
    }
  }
  for (; at <= lastStart; ++at) {
    if (data[at] == s.front() && std::memcmp(data + at, s.data(), s.size()) == 0) return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t searchText(std::string_view text, std::string_view s, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  // An empty `s` is found at `from` itself, even at the very end. This case and the next leave
  // searchLong the two characters it needs.
  if (s.empty()) return from;
  if (s.size() == 1) {
    const void* at = std::memchr(text.data() + from, s.front(), text.size() - from);
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
  }
  return searchLong(text, s, from);
}

int findText(std::string_view text, std::string_view s, int from) {
  if (from < 0) from = 0;
  // Stricter than searchText: a start at the end finds nothing, not even an empty `s`.
  if (static_cast<std::size_t>(from) >= text.size()) return -1;
  std::size_t at = searchText(text, s, static_cast<std::size_t>(from));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int findLastText(std::string_view text, std::string_view s) {
  // An empty `s` is found at text.size(), the position rfind gives it.
  std::size_t at = text.rfind(s);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool equalsIgnoreCaseText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::toupper is undefined for negative values other than EOF, which a plain char above 127
    // can be, hence the casts.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void StringBuffer::countConstruction() {
  std::uint64_t total = total_.fetch_add(1, std::memory_order_relaxed) + 1;
  int live = live_.fetch_add(1, std::memory_order_relaxed) + 1;
  int threshold = warningThreshold_.load(std::memory_order_relaxed);
  // Only the thread that moves the threshold writes the warning.
  while (live > threshold) {
    // With 101 live buffers and a threshold of 100, one thread moves it to 200 and logs. A failed
    // exchange reloads `threshold`, and the loop ends if another thread has already raised it far
    // enough. Moving it before logging keeps buffers built during the log call from repeating the
    // warning.
    if (warningThreshold_.compare_exchange_weak(threshold, threshold + 100,
                                                std::memory_order_relaxed)) {
      if (Log* log = statisticsLog_.load(std::memory_order_relaxed)) {
        std::string line =
            "StringBuffer: no = " + std::to_string(total) + " existing = " + std::to_string(live);
        log->log(1, std::string_view(line));
      }
      break;
    }
  }
}

StringBuffer::StringBuffer(int initialCapacity, int increment)
    : increment_(increment > 0 ? increment : kDefaultIncrement) {
  if (initialCapacity > 0) text_.reserve(static_cast<std::size_t>(initialCapacity));
  countConstruction();
}

StringBuffer::StringBuffer(const char* text) : text_(text ? text : "<null>") {
  countConstruction();
}

StringBuffer::StringBuffer(std::string_view text) : text_(text) { countConstruction(); }

StringBuffer::StringBuffer(const String& text) : text_(text.view()) { countConstruction(); }

StringBuffer::StringBuffer(const StringBuffer& other)
    : text_(other.text_), increment_(other.increment_) {
  countConstruction();
}

// The emptied source is still destroyed later and lowers the live count, so a move counts as a
// construction too.
StringBuffer::StringBuffer(StringBuffer&& other) noexcept
    : text_(std::move(other.text_)), increment_(other.increment_) {
  countConstruction();
}

StringBuffer::~StringBuffer() { live_.fetch_sub(1, std::memory_order_relaxed); }

void StringBuffer::setStatisticsLog(Log* log) {
  statisticsLog_.store(log, std::memory_order_relaxed);
}

char StringBuffer::charAt(int index) const {
  if (index < 0 || index >= length()) throwIndexError("StringBuffer::charAt:", index, length());
  return text_[static_cast<std::size_t>(index)];
}

void StringBuffer::setCharAt(int index, char c) {
  if (index < 0 || index >= length()) throwIndexError("StringBuffer::setCharAt:", index, length());
  text_[static_cast<std::size_t>(index)] = c;
}

StringBuffer StringBuffer::substring(int begin, int end) const {
  if (begin < 0 || end < begin || end > length()) throwSubstringError(begin, end, length());
  return StringBuffer(std::string_view(text_).substr(static_cast<std::size_t>(begin),
                                                     static_cast<std::size_t>(end - begin)));
}

void StringBuffer::ensureCapacity(int n) {
  std::size_t wanted = text_.size() + static_cast<std::size_t>(n > 0 ? n : 0);
  if (wanted <= text_.capacity()) return;
  // At least one growth step, and at least doubling, so that appending is amortised
  // linear whatever the step.
  std::size_t grown =
      std::max(text_.capacity() + static_cast<std::size_t>(increment_), text_.capacity() * 2);
  text_.reserve(std::max(wanted, grown));
}

StringBuffer& StringBuffer::insert(int index, std::string_view text) {
  ensureCapacity(static_cast<int>(text.size()));
  text_.insert(static_cast<std::size_t>(index), text);
  return *this;
}

StringBuffer& StringBuffer::insert(int index, char c) {
  return insert(index, std::string_view(&c, 1));
}

StringBuffer& StringBuffer::insert(int index, int n) { return insert(index, std::to_string(n)); }

StringBuffer& StringBuffer::insert(int index, long long n) {
  return insert(index, std::to_string(n));
}

StringBuffer& StringBuffer::insert(int index, const char* text) {
  return insert(index, std::string_view(text ? text : "<null>"));
}

StringBuffer& StringBuffer::insert(int index, const char* text, int offset, int count) {
  if (text == nullptr || count <= 0) return *this;
  return insert(index, std::string_view(text + offset, static_cast<std::size_t>(count)));
}

StringBuffer& StringBuffer::append(const String& text) { return append(text.view()); }

StringBuffer& StringBuffer::remove(int start, int end) {
  text_.erase(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  return *this;
}

StringBuffer& StringBuffer::replace(int start, int end, std::string_view text) {
  // The net growth may be negative: 2 characters in place of 5 give -3, which ensureCapacity
  // treats as 0, so nothing is reallocated.
  ensureCapacity(static_cast<int>(text.size()) - (end - start));
  text_.replace(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start), text);
  return *this;
}

bool StringBuffer::equalsIgnoreCase(std::string_view s) const {
  return equalsIgnoreCaseText(text_, s);
}

int StringBuffer::indexOf(std::string_view s, int from) const { return findText(text_, s, from); }

int StringBuffer::lastIndexOf(std::string_view s) const { return findLastText(text_, s); }

}  // namespace diduvuvir
