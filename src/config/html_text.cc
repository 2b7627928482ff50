/*
 * Escapes text for HTML in a single pass over the input bytes, so the '&' of a reference just
 * written is never escaped again.
 */
#include "config/html_text.h"

#include <string>

namespace diduvuvir {

String escapeForPage(std::string_view text) {
  std::string result;
  // A lower bound only: an escaped character grows to between four and six bytes.
  result.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        result += "&amp;";
        break;
      case '<':
        result += "&lt;";
        break;
      case '>':
        result += "&gt;";
        break;
      case '"':
        result += "&quot;";
        break;
      case '\'':
        result += "&#39;";
        break;
      default:
        result += c;
    }
  }
  return String(std::move(result));
}

}  // namespace diduvuvir
