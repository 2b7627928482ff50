// The listing that replaces <!-- directory --> in a page: the entries of the directory
// holding the page, with their dates and sizes.
#pragma once

#include <ctime>

#include "base/string_class.h"

namespace diduvuvir {

// "<h1>Directory " + heading + "</h1>\n" and a table of every entry of `dir` in the
// order the system returns them ("." and ".." included): a link to the entry (with a
// '/' after directories), its modification time as YYYYMMDD HH:MM:SS in local time and
// its size in bytes. An entry that cannot be examined shows `now` and size 0. Names and
// heading are HTML-escaped: file names may be anything. Empty when `dir` cannot be
// opened.
String directoryListing(const String& dir, const String& heading, std::time_t now);

}  // namespace diduvuvir
