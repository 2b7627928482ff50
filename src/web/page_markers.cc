#include "web/page_markers.h"

#include "base/log.h"

namespace diduvuvir {

namespace {

constexpr const char* kReplaceCategory = "HTTPServer::replace";

// Occurrences that replacing moves only the tail for, one after the other from the
// last; beyond them the page is built anew in one pass, which stays linear however many
// there are.
constexpr std::size_t kInPlaceOccurrences = 4;

bool debugging() { return theLog().debugEnabled(kReplaceCategory); }

}  // namespace

bool replaceRecordingSites(StringBuffer& page, std::string_view text, std::string_view value,
                           std::vector<std::size_t>& sites) {
  sites.clear();
  const std::string_view in = page.view();
  const bool debug = debugging();
  // Where the text occurs, each search going on behind the previous occurrence: what
  // follows it is the same in the new page, behind the value put in.
  const long long growth =
      static_cast<long long>(value.size()) - static_cast<long long>(text.size());
  for (std::size_t pos = 0;;) {
    // The length the page has at this point of the replacement.
    if (debug) {
      theLog().debug(kReplaceCategory, "%zu",
                     static_cast<std::size_t>(static_cast<long long>(in.size()) +
                                              growth * static_cast<long long>(sites.size())));
    }
    const std::size_t at = searchText(in, text, pos);
    if (at == std::string_view::npos) break;
    sites.push_back(at);
    pos = at + text.size();
  }
  if (sites.empty()) return false;

  if (sites.size() <= kInPlaceOccurrences) {
    for (std::size_t i = sites.size(); i-- > 0;) {
      const int at = static_cast<int>(sites[i]);
      page.replace(at, at + static_cast<int>(text.size()), value);
    }
  } else {
    std::string out;
    out.reserve(static_cast<std::size_t>(static_cast<long long>(in.size()) +
                                         growth * static_cast<long long>(sites.size())));
    std::size_t pos = 0;
    for (std::size_t at : sites) {
      out.append(in.substr(pos, at - pos));
      out.append(value);
      pos = at + text.size();
    }
    out.append(in.substr(pos));
    page.clear();
    page.append(std::string_view(out));
  }
  // Positions in the new page: each value before moves the later ones.
  for (std::size_t i = 0; i < sites.size(); ++i) {
    sites[i] = static_cast<std::size_t>(static_cast<long long>(sites[i]) +
                                        growth * static_cast<long long>(i));
  }
  return true;
}

MarkerSet::MarkerSet(std::initializer_list<std::string_view> markers) {
  for (std::string_view marker : markers) add(marker);
}

MarkerSet::MarkerSet(const std::vector<std::string>& markers) {
  for (const std::string& marker : markers) add(marker);
}

void MarkerSet::add(std::string_view marker) {
  if (marker.empty() || indexOf(marker) >= 0 || markers_.size() >= kMaxMarkers) return;
  const Bits bit = Bits{1} << markers_.size();
  markers_.emplace_back(marker);
  longest_ = std::max(longest_, marker.size());
  const auto first = static_cast<unsigned char>(marker[0]);
  byFirst_[first] |= bit;
  if (marker.size() == 1) {
    single_[first] |= bit;
  } else {
    byPair_[pairSlot(first, static_cast<unsigned char>(marker[1]))] |= bit;
  }
}

const MarkerSet& MarkerSet::pageMarkers() {
  static const MarkerSet set{
      // The special pages.
      "@STATUSNO@", "<!-- connects -->", "<!-- sessions -->", "<!-- statistics -->",
      "<!-- store -->", "<!-- writers -->", "<!-- config -->",
      // The common substitutions.
      "<!-- directory -->", "<head>", "href=\"/default.css\"", "<body>", "</body>", "@AUTHOR@",
      "@AUTHORHOME@", "@CONFIGDIR@/", "@HTTPDIR@/", "<!-- logo -->", "@LANGUAGE@", "@COUNTRY@",
      "@LOCALES@", "@SERVER@", "@PORT@", "@PRODUCT@", "@PROJECTHOME@", "@StringBufferExisting@",
      "@StringBufferNo@", "@VERSION@", "<i18n>", "<dd/>", "<yyyy/>", "<mm/>", "<time/>", "utf-8",
      "\xF6"};
  return set;
}

int MarkerSet::indexOf(std::string_view marker) const {
  if (marker.empty()) return -1;
  for (Bits candidates = byFirst_[static_cast<unsigned char>(marker[0])]; candidates != 0;
       candidates &= candidates - 1) {
    const int index = __builtin_ctzll(candidates);
    if (markers_[static_cast<std::size_t>(index)] == marker) return index;
  }
  return -1;
}

MarkerSet::Bits MarkerSet::occurring(std::string_view text, std::size_t from,
                                     std::size_t to) const {
  Bits found = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = from; i < to; ++i) {
    const unsigned char first = bytes[i];
    if (byFirst_[first] == 0) continue;
    found |= single_[first];
    if (i + 1 >= text.size()) continue;
    // Candidates whose first two characters may be these; each is compared whole.
    for (Bits candidates = byPair_[pairSlot(first, bytes[i + 1])] & byFirst_[first] & ~found;
         candidates != 0; candidates &= candidates - 1) {
      const int index = __builtin_ctzll(candidates);
      const std::string& marker = markers_[static_cast<std::size_t>(index)];
      if (text.compare(i, marker.size(), marker) == 0) found |= Bits{1} << index;
    }
  }
  return found;
}

PageMarkers::PageMarkers(std::string_view page, const MarkerSet& set) : set_(set) { rescan(page); }

void PageMarkers::rescan(std::string_view page) { maybe_ = set_.occurring(page, 0, page.size()); }

bool PageMarkers::mayContain(std::string_view marker) const {
  const int index = set_.indexOf(marker);
  if (index < 0 || (maybe_ & (MarkerSet::Bits{1} << index)) != 0) return true;
  return debugging();
}

bool PageMarkers::contains(const StringBuffer& page, std::string_view marker) const {
  const int index = set_.indexOf(marker);
  if (index >= 0 && (maybe_ & (MarkerSet::Bits{1} << index)) == 0) return false;
  return page.indexOf(marker) >= 0;
}

bool PageMarkers::replace(StringBuffer& page, std::string_view marker, std::string_view value) {
  if (!mayContain(marker)) return false;
  // Kept across passes: most pages need no allocation for it after the first.
  thread_local std::vector<std::size_t> sites;
  if (!replaceRecordingSites(page, marker, value, sites)) return false;
  // A marker that occurs in the new page but did not before (or, for `marker` itself,
  // that the pass did not replace) must overlap a value put in, or, for an empty value,
  // span the place where the replaced text was: any occurrence lying wholly within text
  // the pass kept stood there before, and the pass replaced every occurrence of `marker`
  // that did not overlap one it replaced. So it is enough to look at the starts up to
  // longest() - 1 before each value and within it; occurrences that the pass destroyed
  // may leave a bit set, which costs one search and changes nothing.
  const int index = set_.indexOf(marker);
  if (index >= 0) maybe_ &= ~(MarkerSet::Bits{1} << index);
  const std::string_view text = page.view();
  const std::size_t reach = set_.longest() - 1;
  std::size_t scanned = 0;
  for (std::size_t site : sites) {
    const std::size_t from = std::max(scanned, site > reach ? site - reach : 0);
    const std::size_t to = std::min(text.size(), site + value.size());
    if (from < to) maybe_ |= set_.occurring(text, from, to);
    scanned = std::max(scanned, to);
  }
  return true;
}

}  // namespace diduvuvir
