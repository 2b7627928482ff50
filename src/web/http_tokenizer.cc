#include "web/http_tokenizer.h"

#include <string>

namespace diduvuvir {

// Every byte is read under a fresh one-byte mark, so that the byte can be put back.
int HTTPTokenizer::readByte() {
  input_.mark(1);
  return input_.read();
}

int HTTPTokenizer::next() {
  token_ = String();
  spaceBefore_ = false;
  for (;;) {
    int c = readByte();
    if (c < 0) return kEndOfInput;
    if (c == '\r') {
      int following = readByte();
      if (following >= 0 && following != '\n') putBack();
      return kEndOfLine;
    }
    if (c == '\n') return kEndOfLine;
    if (c > 32) {
      putBack();
      break;
    }
    // Blanks, tabs and other control characters only separate tokens.
    spaceBefore_ = true;
  }

  std::string word;
  for (;;) {
    int c = readByte();
    if (c < 0) return kEndOfInput;
    if (c <= 32) {
      putBack();
      break;
    }
    if (c == ':' || c == ',') {
      if (word.empty())
        word += static_cast<char>(c);
      else
        putBack();
      break;
    }
    word += static_cast<char>(c);
    if (static_cast<int>(word.size()) >= kMaxWordLength) break;
  }
  token_ = String(std::move(word));
  return kWord;
}

}  // namespace diduvuvir
