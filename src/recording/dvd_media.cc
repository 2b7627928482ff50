/*
 * Turns the configured writer speeds into a list of DVD types, and single lines of tool output
 * into a percent, a medium name or changes to a WriterState. checkFeature searches the list that
 * getSupportedMedia builds; the line readers keep nothing between calls. DvdWrite feeds
 * formatPercent and mediainfoLine line by line, and what the latter leaves in the writer decides
 * whether a new rewritable disc is formatted before its first session.
 */
#include "recording/dvd_media.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "config/config.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

String DvdMedia::getSupportedMedia(const Config& config) {
  String text;
  for (int i = 0; i < config.writerCount && i < Config::kMaxWriters; ++i) {
    const WriterRecord& w = config.writers[static_cast<std::size_t>(i)];
    if (w.speedDVDR > 0) text += "DVD-R ";
    if (w.speedDVDRW > 0) text += "DVD-RW ";
    if (w.speedDVDplusR > 0) text += "DVD+R ";
    if (w.speedDVDplusRW > 0) text += "DVD+RW ";
  }
  theLog().log(5, "getSupportedMedia(): <" + text + ">");
  // Each type was added with a blank after it, so the last character goes: "DVD-R DVD+R " shrinks
  // from 12 characters to 11.
  return text.isEmpty() ? text : text.substring(0, text.length() - 1);
}

void DvdMedia::checkFeature(const Config& config, const String& name) {
  // Whole words only: a fragment such as "R" must not pass because "DVD-R" is listed.
  const String supported = getSupportedMedia(config);
  const std::string_view words = supported.view();
  for (std::size_t at = 0; at < words.size();) {
    std::size_t end = words.find(' ', at);
    if (end == std::string_view::npos) end = words.size();
    if (name.view() == words.substr(at, end - at)) return;
    // After the last word `end` is words.size(), so `at` passes the size and the loop stops.
    at = end + 1;
  }
  throw Exception("No " + name + " writer available!");
}

std::optional<double> DvdMedia::formatPercent(std::string_view line) {
  float percent = 0;
  if (std::sscanf(std::string(line).c_str(), "* formatting %f", &percent) != 1) return std::nullopt;
  // %f also accepts "nan" and "inf", which are no progress to report.
  if (!std::isfinite(percent)) return std::nullopt;
  return percent;
}

std::optional<String> DvdMedia::mountedMedium(std::string_view line) {
  constexpr std::string_view kLabel = "Mounted Media:";
  const std::size_t label = line.find(kLabel);
  if (label == std::string_view::npos) return std::nullopt;
  // "%Xh, %s": the profile number, then its name as the tool's table spells it.
  std::string_view rest = line.substr(label + kLabel.size());
  const std::size_t comma = rest.find("h, ");
  if (comma == std::string_view::npos) return std::nullopt;
  // Skips the three characters of "h, ", so "43h, BD-RE" leaves "BD-RE". The whole rest must equal
  // a table entry: one trailing blank already gives none.
  const std::string_view name = rest.substr(comma + 3);
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"DVD+RW", "DVD+RW"},
      {"DVD+RW Double Layer", "DVD+RW"},
      {"DVD+R", "DVD+R"},
      {"DVD+R Double Layer", "DVD+R"},
      {"DVD-RW Restricted Overwrite", "DVD-RW"},
      {"DVD-RW Sequential", "DVD-RW"},
      {"DVD-R Sequential", "DVD-R"},
      {"DVD-R Dual Layer Sequential", "DVD-R"},
      {"DVD-R Dual Layer Jump", "DVD-R"},
      {"BD-R SRM", "BD-R"},
      {"BD-R SRM+POW", "BD-R"},
      {"BD-R RRM", "BD-R"},
      {"BD-RE", "BD-RE"},
  };
  for (const auto& [printed, type] : kNames) {
    if (name == printed) return String(type);
  }
  return std::nullopt;
}

// The type and the blank flag come from different lines, so each keeps its earlier value until its
// own line arrives. A "2Bh, DVD+R Double Layer" line matches no branch and leaves the type alone.
void DvdMedia::mediainfoLine(std::string_view line, WriterState& writer) {
  if (contains(line, "Mounted Media:")) {
    // The profile numbers tell DVD+RW (1Ah) from DVD+R (1Bh); the DVD-R* names are told
    // apart by the longer one first.
    if (contains(line, "1Ah, DVD+RW")) {
      writer.setMediumType("DVD+RW");
    } else if (contains(line, "1Bh, DVD+R")) {
      writer.setMediumType("DVD+R");
    } else if (contains(line, "DVD-RW")) {
      writer.setMediumType("DVD-RW");
    } else if (contains(line, "DVD-R")) {
      writer.setMediumType("DVD-R");
    }
  } else if (contains(line, "Disc status:")) {
    writer.blank = contains(line, "blank") ? 1 : 0;
  }
}

}  // namespace diduvuvir
