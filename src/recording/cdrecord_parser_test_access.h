// CdrecordParserTestAccess: the parser's bookkeeping that its tests compare with the
// transcripts they feed, though no caller reads it: which command a sense line belongs
// to, each command's record, and the marks for an unreadable TOC or session offset.
// Test code only.
#pragma once

#include "recording/cdrecord_parser.h"

namespace diduvuvir {

struct CdrecordParserTestAccess {
  static int currentCommand(const CdrecordParser& p) { return p.currentCommand_; }
  static int firstErrorCommand(const CdrecordParser& p) { return p.firstErrorCommand_; }
  static int lastErrorCommand(const CdrecordParser& p) { return p.lastErrorCommand_; }
  static bool tocUnreadable(const CdrecordParser& p) { return p.tocUnreadable_; }
  static bool msinfoUnreadable(const CdrecordParser& p) { return p.msinfoUnreadable_; }
  // REQUIRES: 0 <= code < CdrecordParser::kCommands.
  static const CdrecordParser::Command& command(const CdrecordParser& p, int code) {
    return p.commands_.at(static_cast<std::size_t>(code));
  }
};

}  // namespace diduvuvir
