// Knowing which substitution markers a page can still hold, so that the passes of a page
// whose marker is absent cost nothing instead of a search of the whole page.
//
// A page goes through some forty substitutions, one pass over the whole text each, and
// most of them find nothing. MarkerSet is a fixed list of markers with a scanner that
// finds in one pass over a text which of them occur. PageMarkers keeps, for one page,
// a bit per marker of the set that is clear only when the marker provably does not occur
// in the page's present text: it is computed by one scan of the page, and after each
// replacement made through it, only the text around each value put in is scanned again
// (see PageMarkers::replace for why that suffices). A pass is skipped only when its bit
// is clear, so the page comes out byte for byte as with every pass done in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_buffer.h"

namespace diduvuvir {

class MarkerSet {
 public:
  static constexpr std::size_t kMaxMarkers = 64;
  using Bits = std::uint64_t;

  // REQUIRES: at most kMaxMarkers markers, none empty. Duplicates count once.
  MarkerSet(std::initializer_list<std::string_view> markers);
  explicit MarkerSet(const std::vector<std::string>& markers);

  // The markers of the web pages' substitutions (page_template.cc, the special pages).
  static const MarkerSet& pageMarkers();

  // The index of `marker` in the set, -1 when it is not one of them.
  int indexOf(std::string_view marker) const;
  // The markers that occur in `text` starting at a position in [from, to); an occurrence
  // may reach beyond `to`. REQUIRES: from <= to <= text.size().
  Bits occurring(std::string_view text, std::size_t from, std::size_t to) const;
  // The length of the longest marker.
  std::size_t longest() const { return longest_; }
  std::size_t size() const { return markers_.size(); }

 private:
  void add(std::string_view marker);
  static std::size_t pairSlot(unsigned char first, unsigned char second) {
    return (first * 31u + second) % kPairSlots;
  }

  static constexpr std::size_t kPairSlots = 1024;
  std::vector<std::string> markers_;
  std::size_t longest_ = 0;
  // Markers by their first character, and those of one character alone.
  std::array<Bits, 256> byFirst_{};
  std::array<Bits, 256> single_{};
  // Markers of two or more characters by a hash of their first two.
  std::array<Bits, kPairSlots> byPair_{};
};

class PageMarkers {
 public:
  // Scans `page` once. `set` must outlive the object.
  explicit PageMarkers(std::string_view page, const MarkerSet& set = MarkerSet::pageMarkers());

  // False only when `marker` is one of the set and cannot occur in the page. While the
  // debug category of replace is on, always true: every pass then runs and writes its
  // lines as it always does.
  bool mayContain(std::string_view marker) const;

  // Whether `marker` occurs in `page`, as a search of it would say, without the search
  // when the marker is known to be absent. REQUIRES: `page` is the text described.
  bool contains(const StringBuffer& page, std::string_view marker) const;

  // replace() of page_template.h, skipped when the marker cannot occur, and keeping the
  // bits right for the new text. REQUIRES: `page` is the text this object describes.
  bool replace(StringBuffer& page, std::string_view marker, std::string_view value);

  // After the page was changed some other way: scans it whole again.
  void rescan(std::string_view page);
  // After the page was changed some other way, when its few remaining passes cost less
  // than a scan: every marker may occur from now on.
  void forget() { maybe_ = ~MarkerSet::Bits{0}; }

 private:
  const MarkerSet& set_;
  MarkerSet::Bits maybe_ = 0;
};

// replace() of page_template.h that also gives, in `sites`, where in the new page each
// value put in begins.
bool replaceRecordingSites(StringBuffer& page, std::string_view text, std::string_view value,
                           std::vector<std::size_t>& sites);

}  // namespace diduvuvir
