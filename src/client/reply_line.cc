/*
 * Takes one server line apart by trying its forms in a fixed order: OK or ERR, the tags, then a
 * three-digit code with an optional writer prefix. The first that fits decides the kind; a line
 * fitting none is returned whole as kOther.
 */
#include "client/reply_line.h"

#include <array>

namespace diduvuvir::client {

namespace {

constexpr std::array<std::string_view, 5> kTags = {"INFO", "HINT", "CDRECORD", "MKISOFS",
                                                   "DIDazozod"};

// The text after `word` when `line` is `word` alone or `word` and a blank.
bool after(std::string_view line, std::string_view word, std::string& text) {
  if (!line.starts_with(word)) return false;
  if (line.size() == word.size()) {
    text.clear();
    return true;
  }
  // The blank keeps longer words out, so "OKAY" is not OK. Only this one blank is dropped; further
  // ones stay in the text.
  if (line[word.size()] != ' ') return false;
  text = std::string(line.substr(word.size() + 1));
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ReplyLine parseReplyLine(std::string_view line) {
  ReplyLine r;
  if (after(line, "OK", r.text)) {
    r.kind = ReplyLine::kOk;
    return r;
  }
  if (after(line, "ERR", r.text)) {
    r.kind = ReplyLine::kErr;
    return r;
  }
  for (std::string_view tag : kTags) {
    if (after(line, tag, r.text)) {
      r.kind = ReplyLine::kTagged;
      r.tag = std::string(tag);
      return r;
    }
  }
  if (line.size() >= 3 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]) &&
      (line.size() == 3 || line[3] == ' ')) {
    r.kind = ReplyLine::kCode;
    r.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // A code alone and a code with just its blank both leave an empty text.
    std::string_view rest = line.size() > 4 ? line.substr(4) : std::string_view();
    // "W12 text": the writer that sent it, when the client announced protocol 5 or more.
    if (rest.size() >= 2 && rest[0] == 'W' && isDigit(rest[1])) {
      std::size_t end = 1;
      int writer = 0;
      while (end < rest.size() && isDigit(rest[end])) writer = writer * 10 + (rest[end++] - '0');
      // Taken as a prefix only when a blank or the end follows the digits: "W3 CD-R" gives writer
      // 3 and text "CD-R", while "W3x" stays text and writer stays -1.
      if (end == rest.size() || rest[end] == ' ') {
        r.writer = writer;
        rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
      }
    }
    r.text = std::string(rest);
    return r;
  }
  r.text = std::string(line);
  return r;
}

}  // namespace diduvuvir::client
