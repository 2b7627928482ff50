// The cdrdao line rules on single lines and on whole copy transcripts, without a process.
#include "recording/cdrdao_parser.h"

#include <string>
#include <vector>

#include "testing/test_support.h"
#include "testing/tool_transcripts.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::expectExchanges;

// What a line did, as one text: the progress figures when it was a progress line, and
// the data mark when it set it.
std::string effectOfLine(const std::string& line) {
  WriterStates states;
  WriterState& medium = states.at(0);
  CdrdaoParser parser(&medium);
  parser.onLine(line);
  std::string out;
  if (parser.progressLine()) {
    out = "progress " + std::to_string(parser.writtenMB()) + "/" +
          std::to_string(parser.totalMB()) + " fifo " + std::to_string(parser.fifo()) +
          " percent " + std::to_string(parser.percent());
  }
  if (medium.firstTrackData) out += out.empty() ? "data" : " data";
  return out;
}

TEST(CdrdaoParserTest, EachRuleOnAFreshRun) {
  expectExchanges(
      {
          // Progress, as the tool pads the buffer figure.
          {"Wrote 35 of 700 MB (Buffer  98%).", "progress 35/700 fifo 98 percent 5"},
          {"Wrote 700 of 700 MB (Buffer 100%).", "progress 700/700 fifo 100 percent 100"},
          {"Wrote 3 of 0 MB (Buffer 100%).", "progress 3/0 fifo 100 percent 100"},
          // With the two figures most drives give, the first is the tool's own buffer
          // and the second the drive's; without a figure the fill counts as full.
          {"Wrote 12 of 650 MB (Buffers  61%  97%).", "progress 12/650 fifo 61 percent 1"},
          {"Wrote 12 of 650 MB (Buffers 100%).", "progress 12/650 fifo 100 percent 1"},
          {"Wrote 3 of 650 MB.", "progress 3/650 fifo 100 percent 0"},
          // Figures past the end stay a percentage.
          {"Wrote 800 of 700 MB (Buffer  90%).", "progress 800/700 fifo 90 percent 100"},
          {"Wrote -5 of 700 MB (Buffer  90%).", "progress -5/700 fifo 90 percent 0"},
          // Near misses are no progress.
          {"Wrote 1641 blocks. Buffer fill min 100%/max 100%.", ""},
          {"Wrote 3 of", ""},
          {"Wrote 99999999999 of 700 MB (Buffer  90%).", ""},
          {"Read 3 of 650 MB (Buffer 100%).", ""},
          // The track table: only a data track 1 marks the disc.
          {" 1      DATA    4      00:00:00(     0) 00:21:66(  1641)", "data"},
          {"  1     DATA    4   ...", "data"},
          {"  2     DATA    4   ...", ""},
          {"  1     AUDIO   0   ...", ""},
          {"Leadout DATA    4      00:21:66(  1641)", ""},
          {"Track   Mode    Flags  Start                Length", ""},
          {"Copying data track 1 (MODE1): start 00:00:00, length 00:21:66", ""},
          {"", ""},
      },
      effectOfLine);
}

// The progress forms the installed tool prints, made from its own formats: each one's
// buffer figure is the one of the tool's own buffer.
TEST(CdrdaoParserTest, TheToolsOwnProgressForms) {
  struct Form {
    const char* format;
    const char* line;
    int expectedFifo;
  };
  for (const Form& form :
       {Form{"Wrote %ld of %ld MB (Buffers %3d%% %3d%%).",
             "Wrote 12 of 300 MB (Buffers   7%  99%).", 7},
        Form{"Wrote %ld of %ld MB (Buffer %3d%%).", "Wrote 12 of 300 MB (Buffer   7%).", 7},
        Form{"Wrote %ld of %ld MB.", "Wrote 12 of 300 MB.", 100}}) {
    SCOPED_TRACE(form.line);
    ASSERT_TRUE(testing::hasFormat("cdrdao", form.format));
    ASSERT_TRUE(testing::matchesFormat(form.line, form.format));
    WriterStates states;
    CdrdaoParser parser(&states.at(0));
    parser.onLine(form.line);
    EXPECT_TRUE(parser.progressLine());
    EXPECT_EQ(parser.writtenMB(), 12);
    EXPECT_EQ(parser.totalMB(), 300);
    EXPECT_EQ(parser.fifo(), form.expectedFifo);
  }
}

// What the tool prints without a drive has no progress and marks no data disc.
TEST(CdrdaoParserTest, FailuresWithoutADrive) {
  for (const char* name : {"usage.err", "bad_command.err", "copy_nonexistent.err",
                           "read_toc_nonexistent.err", "copy_bad_option.err"}) {
    SCOPED_TRACE(name);
    WriterStates states;
    CdrdaoParser parser(&states.at(0));
    for (const std::string& line :
         testing::screenLines(testing::readTranscript(std::string("cdrdao/") + name))) {
      parser.onLine(line);
      EXPECT_FALSE(parser.progressLine()) << line;
    }
    EXPECT_FALSE(states.at(0).firstTrackData);
  }
}

// A whole on-the-fly copy of a disc with a data track and two audio tracks, in the
// layout the tool prints (the progress updates come as separate lines, cut at their
// carriage returns).
TEST(CdrdaoParserTest, ACopyTranscript) {
  const std::vector<std::string> transcript = {
      "Cdrdao version 1.2.4 - (C) somebody",
      "0,0,0: VDRIVE CD-RW 48X\tRev: 1.0",
      "Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)",
      "",
      "0,1,0: VDRIVE DVD-ROM 16X\tRev: 1.0",
      "Using driver: Generic SCSI-3/MMC (raw writing) - Version 2.0 (options 0x0000)",
      "",
      "Reading toc data...",
      "",
      "Track   Mode    Flags  Start                Length",
      "------------------------------------------------------------",
      " 1      DATA    4      00:00:00(     0) 00:21:66(  1641)",
      " 2      AUDIO   0      00:21:66(  1641) 00:02:00(   150)",
      " 3      AUDIO   0      00:23:66(  1791) 00:03:00(   225)",
      "Leadout AUDIO   0      00:26:66(  2016)",
      "",
      "Starting on-the-fly CD copy at speed 8...",
      "Process can be aborted with QUIT signal (usually CTRL-\\).",
      "Turning BURN-Proof on",
      "Writing track 01 (mode MODE1/MODE1 )...",
      "Wrote 1 of 4 MB (Buffer 100%).",
      "Wrote 2 of 4 MB (Buffer  96%).",
      "Writing track 02 (mode AUDIO/AUDIO )...",
      "Wrote 3 of 4 MB (Buffer  88%).",
      "Writing track 03 (mode AUDIO/AUDIO )...",
      "Wrote 4 of 4 MB (Buffer  41%).",
      "",
      "Wrote 2016 blocks. Buffer fill min 41%/max 100%.",
      "Flushing cache...",
      "On-the-fly CD copying finished successfully.",
  };
  WriterStates states;
  WriterState& medium = states.at(0);
  CdrdaoParser parser(&medium);
  std::vector<std::string> progress;
  for (const std::string& line : transcript) {
    parser.onLine(line);
    if (parser.progressLine()) {
      progress.push_back(std::to_string(parser.writtenMB()) + "/" +
                         std::to_string(parser.totalMB()) + "@" + std::to_string(parser.fifo()));
    }
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"1/4@100", "2/4@96", "3/4@88", "4/4@41"}));
  EXPECT_TRUE(medium.firstTrackData);
  // The figures of the last progress line stay after the lines that follow it.
  EXPECT_FALSE(parser.progressLine());
  EXPECT_EQ(parser.fifo(), 41);
  EXPECT_EQ(parser.percent(), 100);

  // An audio disc leaves the mark as it was; without a record nothing is stored.
  medium.firstTrackData = false;
  CdrdaoParser audio(&medium);
  for (const char* line : {" 1      AUDIO   0      00:00:00(     0) 00:02:00(   150)",
                           " 2      AUDIO   0      00:02:00(   150) 00:03:00(   225)"}) {
    audio.onLine(line);
  }
  EXPECT_FALSE(medium.firstTrackData);
  CdrdaoParser none(nullptr);
  none.onLine(" 1      DATA    4      00:00:00(     0) 00:21:66(  1641)");
  EXPECT_FALSE(medium.firstTrackData);
  EXPECT_EQ(none.fifo(), 100);
}

}  // namespace
}  // namespace diduvuvir
