// DvdMedia: which DVD types the configured writers can write, and what the lines of
// dvd+rw-format and dvd+rw-mediainfo say about the disc. Pure functions of the
// configuration and of single lines, so they are tested without any process.
#pragma once

#include <optional>
#include <string_view>

#include "base/string_class.h"

namespace diduvuvir {

class Config;
class WriterState;

class DvdMedia {
 public:
  // The DVD types the configured writers can write, from their speeds: for each writer in
  // order "DVD-R", "DVD-RW", "DVD+R", "DVD+RW" where its speed for that type is above 0,
  // separated by blanks (duplicates stay); empty when there are none. Logged at level 5.
  static String getSupportedMedia(const Config& config);

  // Passes when getSupportedMedia lists `name` as a whole word ("DVD" or "R" never
  // pass); otherwise throws Exception "No <name> writer available!".
  static void checkFeature(const Config& config, const String& name);

  // The percent of a dvd+rw-format progress line ("* formatting 12.5%"); none for any
  // other line.
  static std::optional<double> formatPercent(std::string_view line);

  // The writable medium type a "Mounted Media:" line of dvd+rw-mediainfo names
  // (" Mounted Media:         43h, BD-RE"), by the profile name the tool prints: "DVD+RW",
  // "DVD+R", "DVD-RW", "DVD-R" (their double- and dual-layer profiles with them), "BD-R"
  // (SRM, SRM+POW, RRM) or "BD-RE"; none for any other line or profile (CDs, pressed
  // discs, a name the tool does not print).
  static std::optional<String> mountedMedium(std::string_view line);

  // Applies one line of dvd+rw-mediainfo to the writer: "Mounted Media:" sets its medium
  // type (DVD+RW, DVD+R, DVD-RW or DVD-R by the profile the line names; anything else
  // leaves it), "Disc status:" its blank flag (1 for "blank", else 0).
  static void mediainfoLine(std::string_view line, WriterState& writer);
};

}  // namespace diduvuvir
