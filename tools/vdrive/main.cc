// One program, several tools: the name it is started under decides which one it is.
#include <cstdio>
#include <cstring>
#include <string>

#include "personalities.h"

int main(int argc, char** argv) {
  using namespace diduvuvir::vdrive;
  // The server reads our standard output and error through one pipe; line buffering keeps
  // the lines of both in the order they were printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::string name = argc > 0 ? argv[0] : "vdrive";
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  Args args(argv + (argc > 0 ? 1 : 0), argv + argc);

  if (name == "cdrecord-dummy" || name == "cdrecord") return cdrecordMain(args);
  if (name == "growisofs-dummy" || name == "growisofs") return growisofsMain(args);
  if (name == "dvd+rw-format-dummy" || name == "dvd+rw-format") return dvdFormatMain(args);
  if (name == "cdrdao-dummy" || name == "cdrdao") return cdrdaoMain(args);
  if (name == "dvd+rw-mediainfo" || name == "dvd+rw-mediainfo-dummy") return mediainfoMain(args);
  return controlMain(args);
}
