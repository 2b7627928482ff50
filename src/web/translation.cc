/*
 * Replaces the marked texts of a page with messages from line-based tables chosen by the reader's
 * languages. One translate() takes its tables from a process-wide map of indexed tables, guarded
 * by a mutex; the other scans table texts the caller has already read. Both hand a lookup function
 * to translateWith, which walks the page once and builds the result beside it. The index has to
 * give the same answers as the plain scan, so a change to the matching rules must be made in both.
 */
#include "web/translation.h"

#include <mutex>

#include "config/config.h"
#include "web/localized_file.h"

namespace diduvuvir {

namespace {

constexpr std::string_view kOpen = "<i18n>";
constexpr std::string_view kClose = "</i18n>";

// The entry's text starting at `pos` (just after the blanks behind '='), continuation
// lines joined.
std::string entryText(std::string_view table, std::size_t pos) {
  // Each turn takes one physical line. "first \" followed by "  second\" and an empty line gives
  // "first " + "  second" + "", which is "first   second".
  std::string text;
  for (;;) {
    std::size_t end = table.find('\n', pos);
    // The last line has no line feed, so a backslash at its end continues nothing and stays in the
    // text.
    if (end == std::string_view::npos) {
      text.append(table.substr(pos));
      return text;
    }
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
      // Anything but '=' here means the key is only the beginning of a longer one: "Save" on the
      // line "Save as = ..." stops at the 'a'.
      if (pos < table.size() && table[pos] == '=') {
        ++pos;
        while (pos < table.size() && table[pos] == ' ') ++pos;
        text = entryText(table, pos);
        return true;
      }
    }
    // Continuation lines are not skipped, so one that contains '=' can answer a key itself. `text`
    // is left untouched when nothing matches.
    std::size_t next = table.find('\n', line);
    if (next == std::string_view::npos) break;
    line = next + 1;
  }
  return false;
}

// The keys in entries_ are views into the shared text, so text_ must live as long as they do.
MessageTable::MessageTable(std::shared_ptr<const std::string> text) : text_(std::move(text)) {
  const std::string_view table = *text_;
  for (std::size_t line = 0; line < table.size();) {
    std::size_t end = table.find('\n', line);
    if (end == std::string_view::npos) end = table.size();
    // Each '=' of the line answers the text before it, with any number of the blanks
    // right before the '=' left on the key.
    for (std::size_t equals = table.find('=', line); equals < end;
         equals = table.find('=', equals + 1)) {
      // The line "a = b = c" yields "a " and "a" with the text "b = c", then "a = b " and "a = b"
      // with the text "c".
      std::size_t pos = equals + 1;
      while (pos < table.size() && table[pos] == ' ') ++pos;
      std::size_t keyEnd = equals;
      for (;;) {
        entries_.emplace(table.substr(line, keyEnd - line), pos);  // the first line wins
        if (keyEnd == line || table[keyEnd - 1] != ' ') break;
        --keyEnd;
      }
    }
    line = end + 1;
  }
}

bool MessageTable::lookup(std::string_view key, std::string& text) const {
  if (key.find('\n') != std::string_view::npos) return lookupMessage(*text_, key, text);
  const auto entry = entries_.find(key);
  if (entry == entries_.end()) return false;
  text = entryText(*text_, entry->second);
  return true;
}

namespace {

// The table in the file at `path`, indexed once for each text the web directory's file
// cache hands out; null when there is no such file.
std::shared_ptr<const MessageTable> indexedTable(const String& path) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::shared_ptr<const MessageTable>> tables;
  std::shared_ptr<const std::string> text = readSharedFile(path);
  if (!text) return nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    const auto known = tables.find(path.str());
    // Compares the pointers, not the contents. The known table keeps its text alive, so a new text
    // cannot turn up at the same address and pass for the old one.
    if (known != tables.end() && known->second->text() == text) return known->second;
  }
  // Built outside the lock so that other pages need not wait. Two threads may index the same text
  // at once; the later one replaces the map entry, and tables already handed out live on through
  // their shared pointers.
  auto table = std::make_shared<const MessageTable>(std::move(text));
  std::lock_guard<std::mutex> guard(lock);
  tables[path.str()] = table;
  return table;
}

// The paths of the tables for `languages`, in the order they are asked.
std::vector<String> tablePaths(const AcceptLanguage& languages, const String& webDir) {
  std::vector<String> paths;
  for (int i = 0; i < languages.count(); ++i) {
    const AcceptLanguage::Entry& entry = languages.entry(i);
    String name = String("messages_") + entry.languageCode();
    if (entry.hasCountry()) name += String("_") + entry.countryCode();
    paths.push_back(inDirectory(webDir, name.c_str()));
    // For de, en, fr the paths are messages_de, messages_en and messages. An entry such as en-US
    // gives another name and does not stop the list.
    if (name.equals("messages_en")) break;
  }
  paths.push_back(inDirectory(webDir, "messages"));
  return paths;
}

// Replaces the marked texts of `page` by what `lookup(key, text)` finds.
template <typename Lookup>
void translateWith(Lookup lookup, StringBuffer& page) {
  // `in` views the page's own buffer, so the page must not be changed until the last piece has
  // been copied to `out`.
  const std::string_view in = page.view();
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  std::string text;
  for (int tag = 0; tag < kMaxTranslatedTags; ++tag) {
    const std::size_t open = searchText(in, kOpen, pos);
    if (open == std::string_view::npos) break;
    out.append(in.substr(pos, open - pos));
    const std::size_t keyStart = open + kOpen.size();
    const std::size_t close = searchText(in, kClose, keyStart);
    if (close == std::string_view::npos) {
      // The opening tag is lost; the rest stays untranslated.
      pos = keyStart;
      break;
    }
    const std::string_view key = in.substr(keyStart, close - keyStart);
    out.append(lookup(key, text) ? std::string_view(text) : key);
    pos = close + kClose.size();
  }
  // Any opening tag found moves `pos` past it, so 0 means there was none and the page can stay as
  // it is.
  if (pos == 0) return;
  out.append(in.substr(pos));
  page.clear();
  page.append(std::string_view(out));
}

}  // namespace

std::vector<std::string> messageTables(const AcceptLanguage& languages, const String& webDir) {
  std::vector<std::string> tables;
  StringBuffer text;
  for (const String& path : tablePaths(languages, webDir)) {
    if (readFileIfPresent(path, text)) tables.push_back(text.str());
  }
  return tables;
}

void translate(const AcceptLanguage& languages, const String& webDir, StringBuffer& page) {
  // Pages without marks return before any table is read.
  if (page.indexOf(kOpen) < 0) return;
  std::vector<std::shared_ptr<const MessageTable>> tables;
  for (const String& path : tablePaths(languages, webDir)) {
    if (auto table = indexedTable(path)) tables.push_back(std::move(table));
  }
  translateWith(
      [&tables](std::string_view key, std::string& text) {
        // The fallback works for each key separately: a key missing from the de_AT table can still
        // come from the de table or the default one.
        for (const auto& table : tables) {
          if (table->lookup(key, text)) return true;
        }
        return false;
      },
      page);
}

void translate(const std::vector<std::string>& tables, StringBuffer& page) {
  translateWith(
      [&tables](std::string_view key, std::string& text) {
        for (const std::string& table : tables) {
          if (lookupMessage(table, key, text)) return true;
        }
        return false;
      },
      page);
}

}  // namespace diduvuvir
