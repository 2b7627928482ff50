// Where the files of a request lie: the document root chosen by the request's host, the
// path of a URI under it, and the start pages of the browser client, which fall back to
// an information page while the client's files are not installed.
#pragma once

#include "base/string_class.h"

namespace diduvuvir {

// True when `host` can name a directory and be shown in a page: letters, digits, '-'
// and '.', optionally followed by ':' and a decimal port; not empty, no "..". Anything
// else (a '/', blanks, quotes, brackets) is a value no browser sends for a plain host.
bool isPlainHostName(const String& host);

// `rest` under `dir`: dir without its trailing '/' characters, one '/', rest without its
// leading ones; trailing '/' characters of the result are removed (one character is
// always kept).
String underDirectory(const String& dir, const String& rest);

// The document root of a request: the subdirectory of the web directory named by the
// request's host when the host is a plain host name (without its port), is neither "."
// nor "..", and such a directory exists; otherwise the web directory itself.
String documentRoot(const String& webDir, const String& host);

// The URI to serve for a page request `uri` ending in ".html", given the client's files
// in `webDir` (not a per-host root): /Korvex/4netscape.html becomes
// /Korvex/4netscape/swing.html without the swing archive, and the client's start pages
// (4netscape.html, */4MJR.html, */4pluginIE.html, */4pluginRSA.html) become
// /Korvex/4pluginRSA/info.html without the client archive Korvex.jar or without a
// version marker for `version` (version- + version, or with a letter a to z appended;
// a six-character version is cut to five). Any other URI is returned as it is.
String clientStartPage(const String& webDir, const String& uri, const String& version);

}  // namespace diduvuvir
