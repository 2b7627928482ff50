// CdrecordParserTestAccess: the parser's bookkeeping that its tests compare with the
// transcripts they feed, though no caller reads it: which command a sense line belongs
// to, each command's record, the marks for an unreadable TOC or session offset, and the
// raw tray and fixation facts that callers see only through the tray tests and the
// lines' fixation flags.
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
  static bool fixating(const CdrecordParser& p) { return p.fixating_; }
  static bool noMedium(const CdrecordParser& p) { return p.noMedium_; }
  // -1 unknown, 0 closed, 1 open.
  static int trayOpen(const CdrecordParser& p) { return p.trayOpen_; }
  // REQUIRES: 0 <= code < CdrecordParser::kCommands.
  static const CdrecordParser::Command& command(const CdrecordParser& p, int code) {
    return p.commands_.at(static_cast<std::size_t>(code));
  }
};

}  // namespace diduvuvir
