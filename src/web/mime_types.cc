#include "web/mime_types.h"

namespace diduvuvir {

namespace {

constexpr std::string_view kDefaultType = "application/octet-stream";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

String mimeTypeOf(std::string_view path, std::string_view table) {
  std::size_t dot = path.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  // An empty extension would "match" between any two blanks of the table.
  if (extension.empty()) return String(kDefaultType);

  // An extension is never the first word of a line (that is the type), so a match needs
  // a blank or tab in front and the search starts at index 1.
  for (std::size_t at = table.find(extension, 1); at != std::string_view::npos;
       at = table.find(extension, at + 1)) {
    if (!isBlank(table[at - 1])) continue;
    std::size_t end = at + extension.size();
    if (end < table.size() && !isBlank(table[end]) && table[end] != '\n' && table[end] != '\r')
      continue;
    std::size_t lineStart = table.rfind('\n', at);
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    // Words in comments, such as those in the head of the system's mime.types, are no
    // extensions.
    if (table[lineStart] == '#') continue;
    std::size_t typeEnd = lineStart;
    while (typeEnd < at && !isBlank(table[typeEnd])) ++typeEnd;
    return String(table.substr(lineStart, typeEnd - lineStart));
  }
  return String(kDefaultType);
}

String contentTypeOf(std::string_view path, std::string_view table) {
  if (path.ends_with(".html")) return String("text/html");
  if (path.ends_with(".css")) return String("text/css");
  if (path.ends_with(".jar")) return String("application/x-jar");
  if (path.ends_with(".jnlp")) return String("application/x-java-jnlp-file");
  if (path.ends_with(".properties")) return String("text/plain");
  if (path.find('.') == std::string_view::npos) return String("text/plain");
  return mimeTypeOf(path, table);
}

}  // namespace diduvuvir
