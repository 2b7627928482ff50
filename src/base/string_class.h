// String: the system's text type at module interfaces.
//
// A String is a value: copying copies the characters, `+` makes a new String and never
// changes its operands, `+=` and `append` change the String in place. Null C texts read
// "<null>" wherever they are taken in, so a missing text is visible instead of fatal.
// Out-of-range positions throw Exception with the StringBuffer messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/object.h"

namespace diduvuvir {

class StringBuffer;

class String : public Object {
 public:
  // The shared empty constant; never changed.
  static const String EMPTY;

  constexpr String() = default;
  String(const char* text);  // NOLINT: implicit on purpose, texts are Strings everywhere
  String(std::string text) : text_(std::move(text)) {}  // NOLINT
  String(std::string_view text) : text_(text) {}        // NOLINT
  String(const char* text, std::size_t length) : text_(text, length) {}
  explicit String(const StringBuffer& buffer);
  String(const String&) = default;
  String(String&&) noexcept = default;
  String& operator=(const String&) = default;
  String& operator=(String&&) noexcept = default;
  String& operator=(const char* text);
  ~String() override = default;

  // Concatenation into a new String. Numbers are written in decimal, '-' first when
  // negative, without padding.
  String operator+(const String& s) const;
  String operator+(const char* s) const;
  String operator+(std::string_view s) const;
  String operator+(const std::string& s) const { return operator+(std::string_view(s)); }
  String operator+(char c) const;
  String operator+(int n) const;
  String operator+(unsigned n) const;
  String operator+(long n) const;
  String operator+(unsigned long n) const;
  String operator+(long long n) const;
  String operator+(unsigned long long n) const;

  // In-place appending; each returns *this.
  String& operator+=(const String& s) { return append(s.view()); }
  String& operator+=(const char* s);
  String& operator+=(std::string_view s) { return append(s); }
  String& operator+=(const std::string& s) { return append(s); }
  String& operator+=(char c);
  String& operator+=(int n) { return appendNumber(n); }
  String& operator+=(unsigned n) { return appendNumber(n); }
  String& operator+=(long n) { return appendNumber(n); }
  String& operator+=(unsigned long n) { return appendNumber(n); }
  String& operator+=(long long n) { return appendNumber(n); }
  String& operator+=(unsigned long long n) { return appendNumber(n); }
  String& append(std::string_view s);
  String& append(const char* s) { return append(orNull(s)); }

  int length() const { return static_cast<int>(text_.size()); }
  bool isEmpty() const { return text_.empty(); }

  // Throws Exception "StringBuffer::charAt: index = I, len = L" when out of range.
  char charAt(int index) const;

  // NUL-terminated text, valid until the String changes or dies.
  const char* c_str() const { return text_.c_str(); }
  std::string_view view() const { return text_; }
  const std::string& str() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT

  bool equals(std::string_view s) const { return text_ == s; }
  bool equals(const char* s) const;
  bool equals(const String& s) const { return text_ == s.text_; }
  bool equals(const std::string& s) const { return text_ == s; }
  bool equalsIgnoreCase(std::string_view s) const;
  bool equalsIgnoreCase(const char* s) const { return equalsIgnoreCase(orNull(s)); }
  // strcasecmp of the text with `s`: 0 when equal ignoring case.
  int compareToIgnoreCase(const char* s) const;
  bool startsWith(std::string_view prefix) const { return text_.starts_with(prefix); }
  bool startsWith(const char* prefix) const { return startsWith(orNull(prefix)); }
  bool endsWith(std::string_view suffix) const { return text_.ends_with(suffix); }
  bool endsWith(const char* suffix) const { return endsWith(orNull(suffix)); }

  // First position at or after `from` where `s` occurs, -1 when none. The empty text is
  // found at `from` when `from` is below the length, and nowhere beyond.
  int indexOf(std::string_view s, int from = 0) const;
  int indexOf(const char* s, int from = 0) const { return indexOf(orNull(s), from); }
  // Last position where `s` occurs, -1 when none; the empty text is found at the length.
  int lastIndexOf(std::string_view s) const;
  int lastIndexOf(const char* s) const { return lastIndexOf(orNull(s)); }

  // Characters begin to end-1. Throws Exception "StringBuffer::substring: beginIndex = B,
  // endIndex = E, len = L" when begin < 0, end < begin or end > length.
  String substring(int begin) const { return substring(begin, length()); }
  String substring(int begin, int end) const;

  // A copy with every `from` replaced by `to`.
  String replace(char from, char to) const;

  bool operator==(const String& other) const { return text_ == other.text_; }
  bool operator==(std::string_view other) const { return text_ == other; }
  bool operator==(const std::string& other) const { return text_ == other; }
  bool operator==(const char* other) const { return equals(other); }

  bool instanceOf(const char* className) const override;
  String toString() const override { return *this; }

 private:
  // A null C text reads "<null>" (a null string_view would be undefined).
  static std::string_view orNull(const char* s) { return s ? std::string_view(s) : "<null>"; }

  template <typename N>
  String& appendNumber(N n) {
    text_ += std::to_string(n);
    return *this;
  }

  std::string text_;
};

String operator+(const char* left, const String& right);

}  // namespace diduvuvir
