/*
 * Escapes in a single pass over the input, so the '&' of a reference just written is not escaped
 * again; a second call would turn "&lt;" into "&amp;lt;".
 */
#include "base/html.h"

#include <string>

namespace diduvuvir {

String htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '@':
        out += "&#64;";
        break;
      default:
        out += c;
    }
  }
  return String(std::move(out));
}

}  // namespace diduvuvir
