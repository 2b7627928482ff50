/*
 * Works in a single pass over the bytes, so the '&' of a reference just written is not escaped
 * again; text that is already escaped is, "&lt;" becoming "&amp;lt;".
 */
#include "web/html.h"

#include <string>

namespace diduvuvir {

String htmlEscape(const String& text) {
  std::string out;
  out.reserve(static_cast<std::size_t>(text.length()));
  for (char c : text.view()) {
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
      default:
        out += c;
    }
  }
  return String(std::move(out));
}

}  // namespace diduvuvir
