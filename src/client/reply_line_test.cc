/*
 * Runs parseReplyLine over a table of lines and compares every field of the result.
 */
#include "client/reply_line.h"

#include <gtest/gtest.h>

namespace diduvuvir::client {
namespace {

TEST(ParseReplyLine, TakesEveryFormTheServerSends) {
  // Fields a kind does not use are listed with their defaults, an empty tag, code 0 and writer -1,
  // so a value set by mistake is caught as well. The "199" row shows that a bare number after the
  // code stays in the text and is no writer.
  const struct {
    const char* line;
    ReplyLine::Kind kind;
    const char* tag;
    int code;
    int writer;
    const char* text;
  } kCases[] = {
      {"OK ", ReplyLine::kOk, "", 0, -1, ""},
      {"OK cdrecord success", ReplyLine::kOk, "", 0, -1, "cdrecord success"},
      {"OK", ReplyLine::kOk, "", 0, -1, ""},
      {"ERR No DVD+R writer available!", ReplyLine::kErr, "", 0, -1, "No DVD+R writer available!"},
      {"HINT percentDone 12.500000", ReplyLine::kTagged, "HINT", 0, -1, "percentDone 12.500000"},
      {"INFO ", ReplyLine::kTagged, "INFO", 0, -1, ""},
      {"CDRECORD Track 01:    1 of    2 MB written", ReplyLine::kTagged, "CDRECORD", 0, -1,
       "Track 01:    1 of    2 MB written"},
      {"MKISOFS  12.34% done", ReplyLine::kTagged, "MKISOFS", 0, -1, " 12.34% done"},
      {"701 sector 1", ReplyLine::kCode, "", 701, -1, "sector 1"},
      {"901 W3 CD-R", ReplyLine::kCode, "", 901, 3, "CD-R"},
      {"199 1 VDRIVE CD-RW free", ReplyLine::kCode, "", 199, -1, "1 VDRIVE CD-RW free"},
      {"903 Wkey", ReplyLine::kCode, "", 903, -1, "Wkey"},  // a key, not a writer prefix
      {"OKAY", ReplyLine::kOther, "", 0, -1, "OKAY"},
      {"HINTS x", ReplyLine::kOther, "", 0, -1, "HINTS x"},
      {"12 x", ReplyLine::kOther, "", 0, -1, "12 x"},
  };
  // Each row gets a fresh result, so nothing carries over, and the streamed line tells which row
  // failed.
  for (const auto& c : kCases) {
    const ReplyLine r = parseReplyLine(c.line);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.tag, c.tag) << c.line;
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.writer, c.writer) << c.line;
    EXPECT_EQ(r.text, c.text) << c.line;
  }
}

}  // namespace
}  // namespace diduvuvir::client
