// growisofs-dummy and dvd+rw-format-dummy: the version answers callers check
// at start-up; every recording request fails cleanly until the virtual drive can record.
#include <cstdio>

#include "personalities.h"

namespace diduvuvir::vdrive {

namespace {

bool has(const Args& args, const char* word) {
  for (const std::string& arg : args) {
    if (arg == word) return true;
  }
  return false;
}

}  // namespace

int growisofsMain(const Args& args) {
  if (has(args, "-version") || has(args, "--version")) {
    // Two lines as the real tool prints them: its own version, then the image maker it
    // drives.
    std::printf("* growisofs by <vdrive@localhost>, version 7.1,\n");
    std::printf("  front-ending to mkisofs: growisofs-dummy virtual drive\n");
    return 0;
  }
  std::fprintf(stderr,
               ":-( growisofs-dummy: recording DVDs is not available on this "
               "virtual drive yet\n");
  return 1;
}

int dvdFormatMain(const Args&) {
  std::fprintf(stderr, "* BD/DVD+-RW/-RAM format utility by <vdrive@localhost>, version 7.1.\n");
  std::fprintf(stderr,
               ":-( dvd+rw-format-dummy: formatting is not available on this virtual "
               "drive yet\n");
  return 1;
}

}  // namespace diduvuvir::vdrive
