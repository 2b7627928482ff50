// Splits a text into tokens separated by any character of a delimiter set. Used to cut
// tool output lines into words (delimiters " \t").
#pragma once

#include <string>

namespace diduvuvir {

class StringTokenizer {
 public:
  StringTokenizer(const char* text, const char* delimiters);

  // Skips delimiters, then returns the next token. A non-empty `newDelimiters` first
  // replaces the delimiter set. The pointer stays valid while the tokenizer lives.
  // Throws NoSuchElementException when the text is used up.
  const char* nextToken(const char* newDelimiters = "");

  // True when nextToken would return a token.
  bool hasMoreTokens() const;

 private:
  bool isDelimiter(char c) const { return delimiters_.find(c) != std::string::npos; }

  std::string work_;  // a copy of the text; each returned token is NUL-terminated in it
  std::string delimiters_;
  std::size_t position_ = 0;
};

}  // namespace diduvuvir
