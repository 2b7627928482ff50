// Translation of the texts a page marks as <i18n>key</i18n>, from the message tables in
// the web directory.
//
// A message table is a file "messages_" + language (+ "_" + country) for each of the
// reader's languages, and the default table "messages", directly in the web directory.
// Each line is key, optional blanks, '=', optional blanks, and the text to the end of
// the line; a backslash right before the line feed continues the text on the next line
// (backslash and line feed dropped, the next line's leading blanks kept). Keys start at
// the line's first character and match exactly. Lines that hold no key are passed over,
// so comments need no syntax of their own. Every page takes its tables through the
// web directory's file cache (localized_file.h), so an edited table counts at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/string_buffer.h"
#include "base/string_class.h"
#include "web/accept_language.h"

namespace diduvuvir {

// Marked texts translated per page; later ones stay as they are, tags included, so a
// page cannot make the server work without end.
constexpr int kMaxTranslatedTags = 1000;

// The text of `key` in `table`, continuation lines joined, into `text`; false when the
// table holds no entry for it. "Save" does not find a line "Save as = ...".
bool lookupMessage(std::string_view table, std::string_view key, std::string& text);

// A message table with an index of its keys, so that a page's many lookups do not each
// scan the whole table. lookup() finds exactly what lookupMessage finds in the same text:
// the first line, in the table's order, that starts with the key followed by blanks and
// '='. A key holding a line feed (which could match across lines) is looked up by
// scanning. The text is shared and must not change; the table is immutable and may be
// used by many threads at once.
class MessageTable {
 public:
  explicit MessageTable(std::shared_ptr<const std::string> text);

  bool lookup(std::string_view key, std::string& text) const;
  const std::shared_ptr<const std::string>& text() const { return text_; }

 private:
  std::shared_ptr<const std::string> text_;
  // Every key a line can answer, with the position of its text (after the '=' and the
  // blanks behind it), for the first line that answers it.
  std::unordered_map<std::string_view, std::size_t> entries_;
};

// The tables for `languages` in the order they are asked: the reader's languages in
// preference order (none after English without a country, the language of the base
// texts), then the default table. Missing files are skipped.
std::vector<std::string> messageTables(const AcceptLanguage& languages, const String& webDir);

// Replaces every <i18n>key</i18n> of `page`, up to kMaxTranslatedTags of them, by the
// key's text from the first table that holds it; a key no table holds stays as plain
// text without its tags. An opening tag without a closing one is dropped and ends the
// translation. One pass over the page: the texts put in are not translated again.
void translate(const AcceptLanguage& languages, const String& webDir, StringBuffer& page);
// The same with the tables already read.
void translate(const std::vector<std::string>& tables, StringBuffer& page);

}  // namespace diduvuvir
