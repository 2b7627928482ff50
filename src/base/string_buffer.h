// StringBuffer: mutable text for pages, forms and the log's memory copy.
//
// Growth is geometric once a buffer outgrows its creator's step, so building a large
// page stays linear. Every construction is counted process-wide; when the number of
// live buffers passes 100, 200, ... a warning line goes to the registered statistics
// log, because a steadily rising count means something keeps buffers alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace diduvuvir {

class Log;
class String;

class StringBuffer {
 public:
  static constexpr int kDefaultIncrement = 16;

  explicit StringBuffer(int initialCapacity = 0, int increment = kDefaultIncrement);
  explicit StringBuffer(const char* text);  // null reads "<null>"
  explicit StringBuffer(std::string_view text);
  explicit StringBuffer(const String& text);
  StringBuffer(const StringBuffer& other);
  StringBuffer(StringBuffer&& other) noexcept;
  StringBuffer& operator=(const StringBuffer& other) = default;
  StringBuffer& operator=(StringBuffer&& other) noexcept = default;
  ~StringBuffer();

  int length() const { return static_cast<int>(text_.size()); }
  int capacity() const { return static_cast<int>(text_.capacity()); }

  // Throw Exception "StringBuffer::charAt: index = I, len = L" (or "setCharAt") when
  // the index is below 0 or not below the length.
  char charAt(int index) const;
  void setCharAt(int index, char c);

  // Characters begin to end-1; throws "StringBuffer::substring: beginIndex = B,
  // endIndex = E, len = L" when begin < 0, end < begin or end > length.
  StringBuffer substring(int begin, int end) const;

  // REQUIRES: 0 <= index <= length().
  StringBuffer& insert(int index, char c);
  StringBuffer& insert(int index, int n);
  StringBuffer& insert(int index, long long n);
  StringBuffer& insert(int index, const char* text);  // null inserts "<null>"
  StringBuffer& insert(int index, std::string_view text);
  // `count` characters of `text` starting at `offset`.
  StringBuffer& insert(int index, const char* text, int offset, int count);

  StringBuffer& append(char c) { return insert(length(), c); }
  StringBuffer& append(int n) { return insert(length(), n); }
  StringBuffer& append(long long n) { return insert(length(), n); }
  StringBuffer& append(const char* text) { return insert(length(), text); }
  StringBuffer& append(std::string_view text) { return insert(length(), text); }
  StringBuffer& append(const String& text);
  StringBuffer& append(const char* text, int offset, int count) {
    return insert(length(), text, offset, count);
  }

  // Deletes the characters start to end-1. REQUIRES: 0 <= start <= end <= length().
  StringBuffer& remove(int start, int end);
  // Puts `text` in place of the characters start to end-1, moving only what follows.
  // REQUIRES: 0 <= start <= end <= length().
  StringBuffer& replace(int start, int end, std::string_view text);

  // Makes room for at least n more characters without reallocating.
  void ensureCapacity(int n);

  bool equals(std::string_view s) const { return text_ == s; }
  bool equalsIgnoreCase(std::string_view s) const;
  bool startsWith(std::string_view s) const { return text_.starts_with(s); }
  bool endsWith(std::string_view s) const { return text_.ends_with(s); }
  int indexOf(std::string_view s, int from = 0) const;
  int lastIndexOf(std::string_view s) const;

  std::string_view view() const { return text_; }
  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  void clear() { text_.clear(); }
  // Gives the text away without copying it; the buffer is left empty.
  std::string takeText() { return std::exchange(text_, std::string()); }

  // Registers the log that receives the warning line; null switches it off.
  static void setStatisticsLog(Log* log);
  static std::uint64_t totalConstructed() { return total_.load(std::memory_order_relaxed); }
  static int liveCount() { return live_.load(std::memory_order_relaxed); }

 private:
  static void countConstruction();

  std::string text_;
  int increment_ = kDefaultIncrement;

  static std::atomic<std::uint64_t> total_;
  static std::atomic<int> live_;
  static std::atomic<int> warningThreshold_;
  static std::atomic<Log*> statisticsLog_;
};

// Shared between String and StringBuffer so both report positions the same way.
[[noreturn]] void throwIndexError(const char* operation, int index, int length);
[[noreturn]] void throwSubstringError(int begin, int end, int length);
int findText(std::string_view text, std::string_view s, int from);
// The first position at or after `from` where `s` occurs in `text`, npos when none: what
// std::string_view::find gives, by a search that does not compare at every occurrence of
// the first character (pages are full of '<') and looks at sixteen places at once.
std::size_t searchText(std::string_view text, std::string_view s, std::size_t from = 0);
int findLastText(std::string_view text, std::string_view s);
bool equalsIgnoreCaseText(std::string_view a, std::string_view b);

}  // namespace diduvuvir
