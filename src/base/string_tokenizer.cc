/*
 * Cuts tokens in place out of a private copy of the text, with position_ carrying the scan from
 * one nextToken call to the next.
 */
#include "base/string_tokenizer.h"

#include "base/exception.h"

namespace diduvuvir {

StringTokenizer::StringTokenizer(const char* text, const char* delimiters)
    : work_(text ? text : ""), delimiters_(delimiters ? delimiters : "") {}

const char* StringTokenizer::nextToken(const char* newDelimiters) {
  if (newDelimiters != nullptr && *newDelimiters != '\0') delimiters_ = newDelimiters;
  // Stops at a NUL too: an earlier token's end mark reads as a delimiter.
  while (position_ < work_.size() && (work_[position_] == '\0' || isDelimiter(work_[position_])))
    ++position_;
  if (position_ >= work_.size()) throw NoSuchElementException();
  std::size_t start = position_;
  while (position_ < work_.size() && work_[position_] != '\0' && !isDelimiter(work_[position_]))
    ++position_;
  // With "a b" and " ", the first call puts the NUL at index 1 and leaves position_ there; the
  // next skips it and returns "b", which the string's own terminator ends.
  if (position_ < work_.size()) work_[position_] = '\0';
  return work_.c_str() + start;
}

// Looks ahead with the current delimiters without moving position_, so the answer may not hold for
// a nextToken call that passes new ones.
bool StringTokenizer::hasMoreTokens() const {
  for (std::size_t i = position_; i < work_.size(); ++i) {
    if (work_[i] != '\0' && !isDelimiter(work_[i])) return true;
  }
  return false;
}

}  // namespace diduvuvir
