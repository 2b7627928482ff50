// AcceptLanguage: the language preferences a browser sent in its Accept-Language header.
//
// Holds at most kMaxEntries entries of a two-letter language, an optional two-letter
// country and a quality from 0 to 100, sorted by quality, highest first, equal
// qualities in arrival order. Elements that are not of the form ll, ll-CC or ll_CC
// (optionally followed by ";q=" and a weight), the wildcard "*" among them, are ignored,
// and so is everything beyond kMaxEntries. getLanguage() picks the first preference
// for which the browser client has a message file and caches it.
//
// Construction, destruction and assignment write debug lines in the category
// "AcceptLanguage".
#pragma once

#include <array>

#include "base/string_class.h"

namespace diduvuvir {

class Config;

class AcceptLanguage {
 public:
  static constexpr int kMaxEntries = 20;

  struct Entry {
    std::array<char, 2> language{};         // lower-case letters
    std::array<char, 2> country{' ', ' '};  // upper-case letters, or two blanks for none
    int quality = 0;                        // 0 to 100

    bool hasCountry() const { return country[0] != ' '; }
    String languageCode() const { return String(language.data(), 2); }
    // Empty when the entry has no country.
    String countryCode() const { return hasCountry() ? String(country.data(), 2) : String(); }
  };

  AcceptLanguage();
  AcceptLanguage(const AcceptLanguage& other);
  AcceptLanguage& operator=(const AcceptLanguage& other);
  ~AcceptLanguage();

  // Takes one element of the header value, such as "de", "de-DE" or "en_US;q=0.8".
  void add(const String& token);

  // The cached language code; when none is cached yet, tries the entries in order and
  // caches (with its country) the first whose message file
  // webDir/Korvex/i18n/Messages_ll[_CC].properties exists. Empty when none exists; the
  // search is then repeated at the next call. The first form reads the web directory
  // from the item httpDir of `config` and throws when that item is missing.
  String getLanguage(const Config& config);
  String getLanguage(const String& webDir);

  int count() const { return count_; }
  // REQUIRES: 0 <= index < count().
  const Entry& entry(int index) const { return entries_[static_cast<std::size_t>(index)]; }

  // The chosen language and country; empty until chosen, country empty when the chosen
  // entry has none.
  String language;
  String country;

 private:
  std::array<Entry, kMaxEntries> entries_{};
  int count_ = 0;
};

}  // namespace diduvuvir
