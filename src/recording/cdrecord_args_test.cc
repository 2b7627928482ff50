/*
 * Pins down the exact words, order included, that CdrecordArgs puts on the cdrecord command line
 * for a write, a blank and a copy; no cdrecord runs here. Each test starts from baseRequest(),
 * changes a few fields and compares the result, flattened by words(), with a literal list. Because
 * whole lists are compared, a word that is extra, missing or moved fails the test. Writes are
 * covered by a table of cases, blanks and copies by one request that gains settings step by step.
 */
#include "recording/cdrecord_args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/exception.h"

namespace diduvuvir {
namespace {

using Words = std::vector<std::string>;

// Turns the arguments into std::string so that they compare directly with the literal lists below.
Words words(const CdrecordCommand& command) {
  Words out;
  for (const String& arg : command.arguments) out.push_back(arg.str());
  return out;
}

// A plain multisession data write on the fly of a 1000-sector image at the default speed.
CdrecordRequest baseRequest() {
  // Fields not set here keep the defaults of CdrecordRequest, and the first case of the write
  // table shows their effect: "-multi" is present, the image comes from "-", and there is no
  // gracetime word.
  CdrecordRequest request;
  request.writer = 0;
  request.defaultSpeed = 8;
  request.firstTrackIsDirectory = true;
  request.totalExtents = 1000;
  request.imageFile = "/spool/writer0.iso";
  return request;
}

// One row of the write table: `change` edits a fresh base request, and `expected` is the whole
// command line. `allowOverburn` comes last with a default, so that only rows expecting true have
// to name it.
struct WriteCase {
  const char* name;
  std::function<void(CdrecordRequest&)> change;
  Words expected;
  bool allowOverburn = false;
};

TEST(CdrecordArgsTest, WriteLinesInOrder) {
  const WriteCase cases[] = {
      {"on the fly",
       [](CdrecordRequest&) {},
       {"-multi", "speed=8", "-v", "tsize=1000s", "-waiti", "-data", "-"}},
      {"every option in its place",
       [](CdrecordRequest& r) {
         // The blanks at both ends and the tab between the options must yield exactly two words,
         // with no empty ones.
         r.cdrecordArgs = " -eject\t fs=8m ";
         r.overburn = true;
         r.overburnSupportArgs = "-overburn -ignsize";
         r.useBurnFree = true;
         r.writerBurnFree = true;
         r.dummy = true;
         r.gracetime = 2;
         // The session's own speed wins over defaultSpeed, so the line has speed=24 and not
         // speed=8.
         r.sessionSpeed = 24;
       },
       {"-eject", "fs=8m", "-overburn", "-ignsize", "driveropts=burnfree", "-dummy", "gracetime=2",
        "-multi", "speed=24", "-v", "tsize=1000s", "-waiti", "-data", "-"},
       true},
      {"overburn asked for but no words configured",
       [](CdrecordRequest& r) { r.overburn = true; },
       {"-multi", "speed=8", "-v", "tsize=1000s", "-waiti", "-data", "-"},
       true},
      {"burn-free only when the writer has it, closed disc, gracetime 0 is not the default",
       [](CdrecordRequest& r) {
         // writerBurnFree stays unset, so no driveropts word may appear.
         r.useBurnFree = true;
         r.closeCD = true;
         r.gracetime = 0;
       },
       {"gracetime=0", "speed=8", "-v", "tsize=1000s", "-waiti", "-data", "-"}},
      {"a small image is padded to the shortest track",
       [](CdrecordRequest& r) { r.totalExtents = 300; },
       {"-multi", "speed=8", "-v", "tsize=300s", "-waiti", "padsize=212s", "-data", "-"}},
      {"exactly the shortest track needs no pad",
       [](CdrecordRequest& r) { r.totalExtents = 512; },
       {"-multi", "speed=8", "-v", "tsize=512s", "-waiti", "-data", "-"}},
      {"from the image file",
       [](CdrecordRequest& r) { r.imageOnTheFly = false; },
       {"-multi", "speed=8", "-v", "-data", "/spool/writer0.iso"}},
      {"audio",
       [](CdrecordRequest& r) {
         // Without a directory as first track the line has neither tsize nor "-waiti", and the
         // files themselves end it.
         r.firstTrackIsDirectory = false;
         r.trackFiles = {"/s/01.wav", "/s/02.wav"};
       },
       {"-multi", "speed=8", "-v", "-pad", "/s/01.wav", "/s/02.wav"}},
      {"audio at once with CD-Text",
       [](CdrecordRequest& r) {
         r.firstTrackIsDirectory = false;
         r.closeCD = true;
         r.dao = true;
         r.trackInfo = true;
         r.trackFiles = {"/s/01.wav", "/s/02.wav", "/s/03.wav"};
       },
       {"speed=8", "-v", "-pad", "-dao", "-text", "-useinfo", "/s/01.wav", "/s/02.wav",
        "/s/03.wav"}},
      {"DAO and track information mean nothing for image files",
       [](CdrecordRequest& r) {
         // The .iso and .raw names select "-data" where the .wav cases have none, and "-dao",
         // "-text" and "-useinfo" are then left out although both fields are set.
         r.firstTrackIsDirectory = false;
         r.dao = true;
         r.trackInfo = true;
         r.trackFiles = {"/s/a.iso", "/s/b.raw"};
       },
       {"-multi", "speed=8", "-v", "-data", "-pad", "/s/a.iso", "/s/b.raw"}},
      {"mixed mode: the image file as data track 1, the audio after it",
       [](CdrecordRequest& r) {
         // firstTrackIsDirectory stays true from the base request. Its 1000 sectors exceed the 512
         // of the shortest track, so no padsize word appears.
         r.mixedMode = true;
         r.trackFiles = {"/s/02.wav", "/s/03.wav"};
       },
       {"-multi", "speed=8", "-v", "-data", "/spool/writer0.iso", "-audio", "-pad", "/s/02.wav",
        "/s/03.wav"}},
      {"mixed mode on the fly is still made from the image file; a small one is padded",
       [](CdrecordRequest& r) {
         r.mixedMode = true;
         r.imageOnTheFly = true;
         // The pad is 512 - 200 = 312 sectors. Its word stands before the image file, in the data
         // part of the line, not with the audio tracks.
         r.totalExtents = 200;
         r.closeCD = true;
         r.trackFiles = {"/s/02.wav"};
       },
       {"speed=8", "-v", "-data", "padsize=312s", "/spool/writer0.iso", "-audio", "-pad",
        "/s/02.wav"}},
      {"mixed mode at once with CD-Text, overburning allowed",
       [](CdrecordRequest& r) {
         r.mixedMode = true;
         r.dao = true;
         r.trackInfo = true;
         r.overburn = true;
         r.overburnSupportArgs = "-overburn";
         // A relative name containing "=" gets "./" in front here too, so the rule also covers the
         // audio tracks of a mixed disc.
         r.trackFiles = {"speed=1.wav"};
       },
       {"-overburn", "-multi", "speed=8", "-v", "-data", "/spool/writer0.iso", "-audio", "-pad",
        "-dao", "-text", "-useinfo", "./speed=1.wav"},
       true},
  };
  for (const WriteCase& c : cases) {
    // Rebuilt for each row, so no change leaks into the next case.
    CdrecordRequest request = baseRequest();
    c.change(request);
    CdrecordCommand command = CdrecordArgs::write(request);
    EXPECT_EQ(words(command), c.expected) << c.name;
    EXPECT_EQ(command.allowOverburn, c.allowOverburn) << c.name;
  }
}

// Client file names that look like options or like "name=value" settings stay file names.
TEST(CdrecordArgsTest, TrackNamesCannotBecomeOptions) {
  CdrecordRequest request = baseRequest();
  request.firstTrackIsDirectory = false;
  request.closeCD = true;
  // Relative names get "./" in front, while "/s/-x.wav" already starts with a slash and stays as
  // it is. A bare "-" must change as well, since that word stands for the piped image in an
  // on-the-fly write.
  request.trackFiles = {"-blank=all.wav", "speed=1.wav", "/s/-x.wav", "-"};
  EXPECT_EQ(words(CdrecordArgs::write(request)), (Words{"speed=8", "-v", "-pad", "./-blank=all.wav",
                                                        "./speed=1.wav", "/s/-x.wav", "./-"}));
}

TEST(CdrecordArgsTest, BlankLines) {
  CdrecordRequest request = baseRequest();
  // Options of a write have no place in a blank.
  request.dummy = true;
  request.cdrecordArgs = "-eject";
  request.overburn = true;
  request.overburnSupportArgs = "-overburn";
  // With no session speed set yet, the default of 8 is used.
  EXPECT_EQ(words(CdrecordArgs::blank(request, "fast")), (Words{"blank=fast", "speed=8", "-v"}));
  request.gracetime = 5;
  request.sessionSpeed = 4;
  // Both new settings show up: gracetime goes between the mode and the speed, and 4 replaces the
  // default 8.
  EXPECT_EQ(words(CdrecordArgs::blank(request, "all")),
            (Words{"blank=all", "gracetime=5", "speed=4", "-v"}));
  EXPECT_EQ(words(CdrecordArgs::blank(request, "session"))[0], "blank=session");
  EXPECT_EQ(words(CdrecordArgs::blank(request, "help"))[0], "blank=help");
  // The mode must match exactly: an empty one, another case, a trailing blank, a leading dash, a
  // second word and a comma list are each refused.
  for (const char* bad : {"", "Fast", "fast ", "-fast", "all speed=1", "fast,unclose"}) {
    EXPECT_THROW(CdrecordArgs::blank(request, bad), Exception) << '"' << bad << '"';
  }
}

TEST(CdrecordArgsTest, CopyLines) {
  CdrecordRequest request = baseRequest();
  request.cdrecordArgs = "-eject";
  // A copy keeps the configured "-eject" and burn-free but drops the overburn words, and
  // allowOverburn stays false even though the request asks for overburning.
  request.overburn = true;
  request.overburnSupportArgs = "-overburn";
  request.useBurnFree = true;
  request.writerBurnFree = true;
  request.readerRawDevice = "/dev/sg1";
  CdrecordCommand command = CdrecordArgs::copy(request);
  EXPECT_EQ(words(command), (Words{"-eject", "driveropts=burnfree", "-multi", "speed=8", "-v",
                                   "-isosize", "/dev/sg1"}));
  EXPECT_FALSE(command.allowOverburn);
  // The reader's device gets the same "./" treatment as a track file, so it cannot be read as an
  // option.
  request.readerRawDevice = "-scanbus";
  EXPECT_EQ(words(CdrecordArgs::copy(request)).back(), "./-scanbus");
}

}  // namespace
}  // namespace diduvuvir
