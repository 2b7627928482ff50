// One line the server sent on a command connection, taken apart.
//
// Every line is one of: the final "OK text" or "ERR text" of a command; a tagged line
// ("INFO", "HINT", "CDRECORD", "MKISOFS", "DIDazozod" followed by a blank and text); or a
// code line (a three-digit code, a blank and text; above protocol 4 a writer prefix
// "W<n> " may follow the code). Nothing here interprets the text.
#pragma once

#include <string>
#include <string_view>

namespace diduvuvir::client {

struct ReplyLine {
  enum Kind { kOk, kErr, kTagged, kCode, kOther };
  Kind kind = kOther;
  std::string tag;   // kTagged: the tag word
  int code = 0;      // kCode: the number
  int writer = -1;   // kCode: the writer of a "W<n> " prefix, -1 without one
  std::string text;  // what follows the tag, code or OK/ERR word and its blank

  bool isFinal() const { return kind == kOk || kind == kErr; }
};

// Parses `line` (without its line feed). Throws nothing: a line of no known form is
// kOther with the whole line as its text.
ReplyLine parseReplyLine(std::string_view line);

}  // namespace diduvuvir::client
