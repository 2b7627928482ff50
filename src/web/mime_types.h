// Content types of served files.
#pragma once

#include <string_view>

#include "base/string_class.h"

namespace diduvuvir {

// The type listed for the extension of `path` (the text after its last '.') in `table`,
// the text of a mime.types file: one type per line followed by blank- or tab-separated
// extensions. Extensions match whole and case-sensitively; lines starting with '#' are
// comments. application/octet-stream when the extension is empty or not listed.
String mimeTypeOf(std::string_view path, std::string_view table);

// The type a file is served with: text/html, text/css, application/x-jar,
// application/x-java-jnlp-file and text/plain for the client's own .html, .css, .jar,
// .jnlp and .properties files; text/plain for a path without any '.'; otherwise the
// table's type (mimeTypeOf).
String contentTypeOf(std::string_view path, std::string_view table);

}  // namespace diduvuvir
