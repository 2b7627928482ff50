// Reading the files of the web directory: whole, and in the reader's language.
//
// Pages and their shared parts may exist in language variants beside the base file:
// status_de.html and status_de_AT.html next to status.html, config/menu_fr next to
// config/menu. readLocalized picks the variant for the reader's first language that has
// one. The texts come from a process-wide FileCache: a file is read again as soon as a
// stat shows it changed, so an edited page is served at once.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/string_buffer.h"
#include "base/string_class.h"
#include "web/accept_language.h"

namespace diduvuvir {

// The whole file at `path` (see FileCache::read). Throws Exception
// "Cannot open " + path when it cannot be opened or read, or is a directory.
StringBuffer readWholeFile(const String& path);

// The text of the file at `path` as the web directory's file cache shares it; null when
// it cannot be read. While the file stays unchanged (and was kept), the same text comes
// back, so a caller may keep what it derived from it for as long as the pointer is equal.
std::shared_ptr<const std::string> readSharedFile(const String& path);

// As readWholeFile, but false (and `text` left alone) instead of the exception.
bool readFileIfPresent(const String& path, StringBuffer& text);

// `path` with "_" + language (+ "_" + country) inserted before the last '.' of its file
// name, or appended when the file name has no '.': /x/status.html and (de, AT) give
// /x/status_de_AT.html, /x/config/menu and (fr) give /x/config/menu_fr.
String localizedVariant(const String& path, const AcceptLanguage::Entry& entry);

// The text of the best variant of `path` for `languages`: the first entry, in preference
// order, whose variant exists; English without a country stands for the base file
// itself, so when that entry comes and the base file exists, it is taken and less
// preferred languages are not tried. Without any of these the base file. Throws
// Exception "Cannot open " + path when the base file is needed and cannot be read.
StringBuffer readLocalized(const AcceptLanguage& languages, const String& path);
// The same, with what a stat of `path` gave a moment ago in the same request (null when
// it failed or was not made), so that the base file is not looked up again.
StringBuffer readLocalized(const AcceptLanguage& languages, const String& path,
                           const struct stat* pathStatus);

// As readLocalized, but an empty text when not even the base file exists: for the
// shared parts of a page, which a web directory may leave out.
StringBuffer readLocalizedPart(const AcceptLanguage& languages, const String& path);

}  // namespace diduvuvir
