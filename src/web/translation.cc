/*
 * Replaces the marked texts of a page buffer with texts found in message tables read from the web
 * directory. The overload of translate taking languages gathers the tables through messageTables
 * and passes them to the other overload, which asks lookupMessage for each key, table by table,
 * until one answers. The order of the tables therefore decides which text wins.
 */
#include "web/translation.h"

#include "config/config.h"
#include "web/localized_file.h"

namespace diduvuvir {

namespace {

constexpr std::string_view kOpen = "<i18n>";
constexpr std::string_view kClose = "</i18n>";

// The entry's text starting at `pos` (just after the blanks behind '='), continuation
// lines joined.
std::string entryText(std::string_view table, std::size_t pos) {
  std::string text;
  for (;;) {
    std::size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) {
      text.append(table.substr(pos));
      return text;
    }
    // An empty piece has no last character of its own, so the backslash test needs end > pos.
    if (end > pos && table[end - 1] == '\\') {
      text.append(table.substr(pos, end - 1 - pos));
      pos = end + 1;
      continue;
    }
    text.append(table.substr(pos, end - pos));
    return text;
  }
}

}  // namespace

bool lookupMessage(std::string_view table, std::string_view key, std::string& text) {
  for (std::size_t line = 0; line < table.size();) {
    if (line + key.size() <= table.size() && table.compare(line, key.size(), key) == 0) {
      std::size_t pos = line + key.size();
      while (pos < table.size() && table[pos] == ' ') ++pos;
      // The '=' test is what separates keys sharing a beginning: after "Save" in "Save as = x" the
      // next non-blank is 'a', so the scan moves on. The first matching line wins over later
      // duplicates.
      if (pos < table.size() && table[pos] == '=') {
        ++pos;
        while (pos < table.size() && table[pos] == ' ') ++pos;
        text = entryText(table, pos);
        return true;
      }
    }
    std::size_t next = table.find('\n', line);
    if (next == std::string_view::npos) break;
    line = next + 1;
  }
  return false;
}

std::vector<std::string> messageTables(const AcceptLanguage& languages, const String& webDir) {
  std::vector<std::string> tables;
  StringBuffer text;
  for (int i = 0; i < languages.count(); ++i) {
    const AcceptLanguage::Entry& entry = languages.entry(i);
    String name = String("messages_") + entry.languageCode();
    if (entry.hasCountry()) name += String("_") + entry.countryCode();
    if (readFileIfPresent(inDirectory(webDir, name.c_str()), text)) tables.push_back(text.str());
    // Only the bare language stops the loop: "en-US" gives "messages_en_US" and the next language
    // is still asked.
    if (name.equals("messages_en")) break;
  }
  if (readFileIfPresent(inDirectory(webDir, "messages"), text)) tables.push_back(text.str());
  return tables;
}

void translate(const AcceptLanguage& languages, const String& webDir, StringBuffer& page) {
  // A page without an opening tag costs no file reads.
  if (page.indexOf(kOpen) < 0) return;
  translate(messageTables(languages, webDir), page);
}

void translate(const std::vector<std::string>& tables, StringBuffer& page) {
  // `in` looks into the page's own storage, so the page must stay unchanged until `out` is
  // complete.
  const std::string_view in = page.view();
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  std::string text;
  for (int tag = 0; tag < kMaxTranslatedTags; ++tag) {
    const std::size_t open = in.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    out.append(in.substr(pos, open - pos));
    const std::size_t keyStart = open + kOpen.size();
    const std::size_t close = in.find(kClose, keyStart);
    if (close == std::string_view::npos) {
      // The opening tag is lost; the rest stays untranslated.
      pos = keyStart;
      break;
    }
    const std::string_view key = in.substr(keyStart, close - keyStart);
    // Kept apart from `text`, because an entry may be empty ("Empty =" puts in nothing) and
    // because a failed lookup leaves the previous tag's text there.
    bool found = false;
    for (const std::string& table : tables) {
      if (lookupMessage(table, key, text)) {
        found = true;
        break;
      }
    }
    out.append(found ? std::string_view(text) : key);
    pos = close + kClose.size();
  }
  // Still 0 only when no opening tag was met, since handling one moves pos past it.
  if (pos == 0) return;
  out.append(in.substr(pos));
  page.clear();
  page.append(std::string_view(out));
}

}  // namespace diduvuvir
