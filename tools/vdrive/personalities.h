// The personalities of the vdrive program. main() picks one by the name the program was
// started under; each takes the arguments after the program name and returns the exit
// code.
#pragma once

#include <string>
#include <vector>

namespace diduvuvir::vdrive {

using Args = std::vector<std::string>;

// "vdrive": the control command (add, status, insert, eject, fault, clear).
int controlMain(const Args& args);
// "cdrecord-dummy": the CD writing tool's queries on a virtual drive.
int cdrecordMain(const Args& args);
// "growisofs-dummy", "dvd+rw-format-dummy".
int growisofsMain(const Args& args);
int dvdFormatMain(const Args& args);
// "cdrdao-dummy": the copy of a disc from one virtual drive to another.
int cdrdaoMain(const Args& args);
// "dvd+rw-mediainfo": the real tool cannot ask a virtual drive, so the drive answers
// under its name.
int mediainfoMain(const Args& args);

}  // namespace diduvuvir::vdrive
