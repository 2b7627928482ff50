/*
 * Alternates two searches, one for the next word's first character and one for the separator after
 * it, so " a  b" gives "a" and "b".
 */
#include "base/split_words.h"

namespace diduvuvir {

std::vector<std::string> splitWords(std::string_view text, std::string_view separators) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    at = text.find_first_not_of(separators, at);
    if (at == std::string_view::npos) break;
    std::size_t end = text.find_first_of(separators, at);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace diduvuvir
