// cdrdao-dummy: the version answer callers check at start-up; every copy request fails
// cleanly until the virtual drive can copy with it. (The DVD tools have files of their
// own: growisofs_dummy.cc, dvd_format_dummy.cc, mediainfo_dummy.cc.)
#include <cstdio>

#include "personalities.h"

namespace diduvuvir::vdrive {

int cdrdaoMain(const Args&) {
  std::fprintf(stderr, "Cdrdao-dummy version 1.2.4 - virtual drive\n");
  std::fprintf(stderr,
               "ERROR: cdrdao-dummy: copying is not available on this virtual drive "
               "yet\n");
  return 1;
}

}  // namespace diduvuvir::vdrive
