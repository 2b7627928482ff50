/*
 * Turns writer speeds into a list of DVD type names and reads facts out of single lines of tool
 * output. The feature check builds that list afresh on each call and searches it, so both follow
 * the same configuration. The two line readers keep nothing between calls; what a media line says
 * goes straight into the caller's writer state.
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
  // Both bounds are needed: a writerCount above kMaxWriters must not index past the configured
  // records.
  for (int i = 0; i < config.writerCount && i < Config::kMaxWriters; ++i) {
    const WriterRecord& w = config.writers[static_cast<std::size_t>(i)];
    if (w.speedDVDR > 0) text += "DVD-R ";
    if (w.speedDVDRW > 0) text += "DVD-RW ";
    if (w.speedDVDplusR > 0) text += "DVD+R ";
    if (w.speedDVDplusRW > 0) text += "DVD+RW ";
  }
  theLog().log(5, "getSupportedMedia(): <" + text + ">");
  // Each name was added with a trailing blank, so one character is cut; the empty text is returned
  // before the length could become -1.
  return text.isEmpty() ? text : text.substring(0, text.length() - 1);
}

void DvdMedia::checkFeature(const Config& config, const String& name) {
  // Whole words only: a fragment such as "R" must not pass because "DVD-R" is listed.
  const String supported = getSupportedMedia(config);
  // The words are views into `supported`, which therefore has to stay a named local for the whole
  // loop.
  const std::string_view words = supported.view();
  for (std::size_t at = 0; at < words.size();) {
    std::size_t end = words.find(' ', at);
    if (end == std::string_view::npos) end = words.size();
    if (name.view() == words.substr(at, end - at)) return;
    // For "DVD-R DVD+R" the words start at 0 and 6; then `at` becomes 12, past the size of 11, and
    // the loop ends.
    at = end + 1;
  }
  throw Exception("No " + name + " writer available!");
}

std::optional<double> DvdMedia::formatPercent(std::string_view line) {
  float percent = 0;
  // sscanf needs a terminated string, which a string_view does not promise, hence the copy.
  if (std::sscanf(std::string(line).c_str(), "* formatting %f", &percent) != 1) return std::nullopt;
  // %f also accepts "nan" and "inf", which are no usable progress.
  if (!std::isfinite(percent)) return std::nullopt;
  return percent;
}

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
