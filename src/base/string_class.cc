/*
 * Implements the parts of String that need more than a line, mostly by handing the work to
 * std::string. Searches, position errors and comparison ignoring case go to the helpers shared
 * with StringBuffer, so both types give the same results and messages. Null C texts are turned
 * into kNullText before std::string or strcasecmp sees them, since neither accepts a null pointer.
 */
#include "base/string_class.h"

#include <strings.h>

#include <cstring>

#include "base/string_buffer.h"

namespace diduvuvir {

namespace {
constexpr const char* kNullText = "<null>";
}

// constinit makes the compiler reject any initialisation at run time, so static objects in other
// files can use EMPTY in their own constructors whatever the order of initialisation.
constinit const String String::EMPTY;

String::String(const char* text) : text_(text ? text : kNullText) {}

String::String(const StringBuffer& buffer) : text_(buffer.view()) {}

String& String::operator=(const char* text) {
  text_ = text ? text : kNullText;
  return *this;
}

String String::operator+(const String& s) const { return String(text_ + s.text_); }

String String::operator+(const char* s) const { return String(text_ + (s ? s : kNullText)); }

// Reserving the full size first lets both appends run without a second allocation.
String String::operator+(std::string_view s) const {
  std::string result;
  result.reserve(text_.size() + s.size());
  result.append(text_).append(s);
  return String(std::move(result));
}

String String::operator+(char c) const { return String(text_ + c); }
String String::operator+(int n) const { return String(text_ + std::to_string(n)); }
String String::operator+(unsigned n) const { return String(text_ + std::to_string(n)); }
String String::operator+(long n) const { return String(text_ + std::to_string(n)); }
String String::operator+(unsigned long n) const { return String(text_ + std::to_string(n)); }
String String::operator+(long long n) const { return String(text_ + std::to_string(n)); }
String String::operator+(unsigned long long n) const { return String(text_ + std::to_string(n)); }

String& String::operator+=(const char* s) { return append(s ? s : kNullText); }

String& String::operator+=(char c) {
  text_ += c;
  return *this;
}

String& String::append(std::string_view s) {
  text_.append(s);
  return *this;
}

char String::charAt(int index) const {
  if (index < 0 || index >= length()) throwIndexError("StringBuffer::charAt:", index, length());
  return text_[static_cast<std::size_t>(index)];
}

bool String::equals(const char* s) const { return text_ == (s ? s : kNullText); }

bool String::equalsIgnoreCase(std::string_view s) const { return equalsIgnoreCaseText(text_, s); }

// strcasecmp stops at the first NUL, so text behind an embedded NUL does not count here, while
// equalsIgnoreCase compares the whole length.
int String::compareToIgnoreCase(const char* s) const {
  return strcasecmp(text_.c_str(), s ? s : kNullText);
}

int String::indexOf(std::string_view s, int from) const { return findText(text_, s, from); }

int String::lastIndexOf(std::string_view s) const { return findLastText(text_, s); }

String String::substring(int begin, int end) const {
  if (begin < 0 || end < begin || end > length()) throwSubstringError(begin, end, length());
  return String(
      text_.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

String String::replace(char from, char to) const {
  std::string copy = text_;
  for (char& c : copy) {
    if (c == from) c = to;
  }
  return String(std::move(copy));
}

// The null test comes first because strcmp needs a valid pointer; names other than "String" are
// left to the base class.
bool String::instanceOf(const char* className) const {
  return className != nullptr &&
         (std::strcmp(className, "String") == 0 || Object::instanceOf(className));
}

// Going through String(left) also makes a null left side read "<null>".
String operator+(const char* left, const String& right) { return String(left) + right; }

}  // namespace diduvuvir
