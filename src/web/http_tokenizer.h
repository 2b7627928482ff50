// HTTPTokenizer: the word-level reader of an HTTP request.
//
// Splits the input into words, line ends and the end of the input. A word is a run of
// bytes above 32 (so it never holds a blank, a tab or a control character) and at most
// kMaxWordLength bytes long; ':' and ',' are always words of their own. CR LF, a lone CR
// and a lone LF each end a line. The tokenizer reads one byte ahead and puts it back
// through the input's mark, so nothing after the current token is consumed.
#pragma once

#include "base/string_class.h"
#include "web/http_io.h"

namespace diduvuvir {

class HTTPTokenizer {
 public:
  // Token types returned by next().
  static constexpr int kEndOfInput = 0;
  static constexpr int kEndOfLine = 1;
  static constexpr int kWord = 3;
  // A longer word is split: its first kMaxWordLength bytes are one word, the rest starts
  // the next token.
  static constexpr int kMaxWordLength = 1024;

  // The input is not owned and must outlive the tokenizer.
  explicit HTTPTokenizer(HTTPInput& input) : input_(input) {}

  // Reads the next token and returns its type. At the end of the input a partial word
  // is dropped and kEndOfInput returned.
  int next();

  // The text of the last word; empty after a line end or the end of the input.
  const String& token() const { return token_; }
  // True when blanks (or other bytes up to 32) came before the last word: a value can be
  // put together again as it was sent.
  bool spaceBefore() const { return spaceBefore_; }

 private:
  int readByte();
  void putBack() { input_.reset(); }

  HTTPInput& input_;
  String token_;
  bool spaceBefore_ = false;
};

}  // namespace diduvuvir
