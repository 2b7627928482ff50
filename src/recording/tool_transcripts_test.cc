// The shape check the stand-ins' tests rely on: a line matches a tool's format only with
// exactly the spacing the format prints.
#include "testing/tool_transcripts.h"

#include "gtest/gtest.h"

namespace diduvuvir {
namespace {

// Width is a minimum and precision a maximum. "%3d" pads 99 to " 99", so two blanks follow the
// first percent sign, while 1000 overflows the width and still matches. "%4lld" turns 12 into "
// 12", which makes three blanks with the literal one. "%.8s" takes the eight characters of "VDRIVE
// " but not the nine of "VDRIVE 12".
TEST(ToolTranscriptsTest, AFormatMatchesOnlyWhatItPrints) {
  struct Case {
    const char* format;
    const char* line;
    bool matches;
  } cases[] = {
      {"Wrote %ld of %ld MB (Buffers %3d%% %3d%%).", "Wrote 12 of 300 MB (Buffers 100%  99%).",
       true},
      {"Wrote %ld of %ld MB (Buffers %3d%% %3d%%).", "Wrote 12 of 300 MB (Buffers 100% 99%).",
       false},
      {"Wrote %ld of %ld MB (Buffer %3d%%).", "Wrote 12 of 300 MB (Buffer 1000%).", true},
      {"Track %02d: %4lld", "Track 01:   12", true},
      {"Track %02d: %4lld", "Track 1:   12", false},
      {"Track %02d: %4lld", "Track 01:  12", false},
      {" %5.1fx", "  48.0x", true},
      {" %5.1fx", " 48.0x", false},
      {"Fixating time: %8.3fs", "Fixating time:    0.014s", true},
      {"Fixating time: %8.3fs", "Fixating time:     0.014s", false},
      {"Vendor_info    : '%.8s'", "Vendor_info    : 'VDRIVE  '", true},
      {"Vendor_info    : '%.8s'", "Vendor_info    : 'VDRIVE 12'", false},
      {"CDB: %02X", "CDB: 5A", true},
      {"%s: %s. ", "wodim: No such file or directory. ", true},
  };
  for (const Case& c : cases) {
    // The line goes first and the format second, the reverse of the fields in Case.
    EXPECT_EQ(testing::matchesFormat(c.line, c.format), c.matches)
        << c.format << " / " << c.line << " / " << testing::formatRegex(c.format);
  }
}

}  // namespace
}  // namespace diduvuvir
