/*
 * Turns header elements into a small fixed array kept sorted by quality, then picks the first one
 * whose message file exists on disk. add() checks one element and inserts it at its place, so
 * getLanguage() only has to walk from the front. The choice is stored in the public fields
 * `language` and `country`; once `language` is not empty, later calls return it without touching
 * the disk, even for another directory or after further add() calls.
 */
#include "web/accept_language.h"

#include <sys/stat.h>

#include "base/log.h"
#include "config/config.h"

namespace diduvuvir {

namespace {

constexpr const char* kCategory = "AcceptLanguage";

// These helpers compare plain ASCII ranges, so the locale plays no part and bytes of 128 or more
// count as neither letters nor digits.
char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char toUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The weight of the parameter part: 100 unless it starts with ";q=", else the first two
// digits after the decimal point as a percentage. Whole weights (q=1, q=0) read 100.
int qualityOf(std::string_view parameters) {
  if (!parameters.starts_with(";q=")) return 100;
  // Index 3 is just past ";q=". In ";q=0.85" the zero is skipped, the point is found and 80 + 5 =
  // 85 results; ";q=0.8" gives 80, and ";q=1.0" stops at the '1' and stays 100.
  std::size_t p = 3;
  while (p < parameters.size() && parameters[p] == '0') ++p;
  int quality = 100;
  if (p + 1 < parameters.size() && parameters[p] == '.' && isDigit(parameters[p + 1])) {
    quality = (parameters[p + 1] - '0') * 10;
    if (p + 2 < parameters.size() && isDigit(parameters[p + 2])) quality += parameters[p + 2] - '0';
  }
  return quality;
}

bool fileExists(const String& path) {
  // Any kind of file counts, a directory too; a path that cannot be examined counts as absent.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// dir + "/" + rest, with the trailing '/' characters removed (one character is kept).
String joinPath(const String& dir, const String& rest) {
  std::string path = dir.str() + "/" + rest.str();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return String(std::move(path));
}

}  // namespace

AcceptLanguage::AcceptLanguage() { theLog().debug(kCategory, "()"); }

AcceptLanguage::AcceptLanguage(const AcceptLanguage& other)
    : language(other.language),
      country(other.country),
      entries_(other.entries_),
      count_(other.count_) {
  theLog().debug(kCategory, "()");
}

AcceptLanguage& AcceptLanguage::operator=(const AcceptLanguage& other) {
  theLog().debug(kCategory, "operator=");
  language = other.language;
  country = other.country;
  entries_ = other.entries_;
  count_ = other.count_;
  return *this;
}

AcceptLanguage::~AcceptLanguage() { theLog().debug(kCategory, "~() count = %d", count_); }

void AcceptLanguage::add(const String& token) {
  std::string_view text = token.view();
  // Arrival decides who gets a slot: once the array is full, a later element is dropped even if
  // its quality is higher.
  if (count_ >= kMaxEntries || text.size() < 2) return;

  Entry entry;
  entry.language = {toLower(text[0]), toLower(text[1])};
  if (!isLower(entry.language[0]) || !isLower(entry.language[1])) return;

  std::size_t parameters = 2;
  // In "en_US;q=0.8" the country letters are at 3 and 4 and the parameters start at 5. Bad country
  // letters drop the whole element, not just its country.
  if (text.size() > 4 && (text[2] == '-' || text[2] == '_')) {
    entry.country = {toUpper(text[3]), toUpper(text[4])};
    if (!isUpper(entry.country[0]) || !isUpper(entry.country[1])) return;
    parameters = 5;
  }
  entry.quality = qualityOf(text.substr(parameters));

  // Passing equal qualities with >= keeps arrival order: with 100 and 80 held, another 80 goes to
  // index 2 and a 90 to index 1.
  int at = 0;
  while (at < count_ && entries_[static_cast<std::size_t>(at)].quality >= entry.quality) ++at;
  // Moves from the back so that no entry is overwritten before it is copied; the check at the top
  // guarantees that slot count_ exists.
  for (int i = count_; i > at; --i)
    entries_[static_cast<std::size_t>(i)] = entries_[static_cast<std::size_t>(i - 1)];
  entries_[static_cast<std::size_t>(at)] = entry;
  ++count_;

  theLog().debug(kCategory, "%c%c%c%c %d", entry.language[0], entry.language[1], entry.country[0],
                 entry.country[1], entry.quality);
}

String AcceptLanguage::getLanguage(const Config& config) {
  // Tested before `config` is read, so a cached choice does not depend on the item httpDir being
  // there.
  if (!language.isEmpty()) return language;
  return getLanguage(settings::httpDir(config));
}

String AcceptLanguage::getLanguage(const String& webDir) {
  if (!language.isEmpty()) return language;
  for (int i = 0; i < count_; ++i) {
    // An entry with a country matches only its own file: "de-DE" looks for
    // Messages_de_DE.properties, and Messages_de.properties is tried only for a separate "de"
    // entry.
    const Entry& e = entry(i);
    String name = String("Korvex/i18n/Messages_") + e.languageCode();
    if (e.hasCountry()) name += String("_") + e.countryCode();
    name += ".properties";
    if (fileExists(joinPath(webDir, name))) {
      language = e.languageCode();
      country = e.countryCode();
      break;
    }
  }
  return language;
}

}  // namespace diduvuvir
