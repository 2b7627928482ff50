// SessionOptions: what a client set for its next job with the commands whose names begin
// with "set": medium, speed, copies, image options, write protection and so on. The
// connection keeps one record; the recording jobs read it, and change the two fields the
// write itself settles (the volume ID an image got, and closing the disc when a further
// session would not fit).
#pragma once

#include <array>

#include "base/string_class.h"

namespace diduvuvir {

// The per-connection options that the commands whose names begin with "set" change and
// that the recording code reads. resetOptions gives the reset values.
struct SessionOptions {
  // Protocol level announced by the client; never reset.
  int protocol = 1;
  String acceptKey;
  bool blankTOC = false;
  String bootImage;
  bool burnOffline = false;
  // Some uploaded track was an "inf" file; never reset.
  bool hasInfFiles = false;
  bool closeCD = true;
  int copies = 1;
  bool DAO = false;
  bool DVDVideo = false;
  bool format = false;
  bool HFS = false;
  bool hideContents = false;
  bool Joliet = true;
  bool laserOff = false;
  // Empty means CD-R to the recording code.
  String medium;
  bool overburn = false;
  bool rejectEmptyCD = false;
  bool rejectWithoutUserID = false;
  bool rockRidge = true;
  int speed = 0;
  bool verify = false;
  String volumeID;
  String writeProtection;
  String writer;
  // Project description: from, to, label, contents.
  std::array<String, 4> projectInfo{"-", "-", "-", "-"};
};

}  // namespace diduvuvir
