// Blanking runs against the virtual drive's cdrecord on a private VDRIVE_DIR.
#include "recording/cdrecord_blank.h"

#include <string>
#include <utility>
#include <vector>

#include "testing/test_support.h"
#include "testing/virtual_drives.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

using ::diduvuvir::testing::TempDir;
using ::diduvuvir::testing::VirtualDrives;

class CdrecordBlankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    request_.sessionSpeed = 4;
    request_.defaultSpeed = 8;
    // The estimate runs from the blank's start; the grace time before it is not waited.
    request_.gracetime = 0;
  }
  void vdrive(const std::vector<std::string>& args) { drives_.vdrive(args); }
  // The drive's line of "vdrive status": "0 closed TYPE blank|written SECTORS".
  std::string status() { return drives_.statusOf(0); }

  void blank(const String& mode, CdrecordBlank::Elapsed elapsed) {
    Cdrecord cdrecord(String(VirtualDrives::program("cdrecord-dummy")), String("0,0,0"), &writer_);
    CdrecordBlank::blankCD(
        cdrecord, request_, mode, writer_,
        [this](const char* tag, const String& text) { sent_.emplace_back(tag, text.str()); },
        std::move(elapsed));
  }

  std::vector<std::string> hints() const {
    std::vector<std::string> out;
    for (const auto& [tag, text] : sent_) {
      if (tag == "HINT") out.push_back(text);
    }
    return out;
  }

  // A fast blank at 4x takes 30 virtual seconds: here 2 real ones, so the run sees at
  // least one silent second and sends an estimate.
  VirtualDrives drives_{"15"};
  WriterStates states_;
  // Refers into `states_`, so it must be declared after it: members are initialized in declaration
  // order.
  WriterState& writer_ = states_.at(0);
  CdrecordRequest request_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

TEST_F(CdrecordBlankTest, FastBlankOfARewritableDiscShowsTheEstimateAndEndsBlank) {
  TempDir images;
  const std::string image = images.file("image");
  ::diduvuvir::testing::writeFile(image, std::string(2048 * 10, 'i'));
  // The image holds 10 sectors of 2048 bytes, hence "written 10" in the status below.
  vdrive({"add"});
  vdrive({"insert", "0", "CD-RW", "--image", image});
  ASSERT_EQ(status(), "0 closed CD-RW written 10");
  writer_.blank = 0;
  // Fast at 4x is estimated at (240 / 4 + 9) * 12 / 10 = 82 seconds: 41 seconds in, half
  // of it; once past it the estimate stops short of done.
  double clock = 41;
  blank("fast", [&clock] {
    double now = clock;
    clock = 100;
    return now;
  });

  std::vector<std::string> got = hints();
  ASSERT_GE(got.size(), 2u);
  // Also proves that the speed line was read before the first silent second: at speed 1 the
  // estimate would be (240 + 9) * 12 / 10 = 298 seconds and the hint about 13.8.
  EXPECT_EQ(got[0], "percentDone 50.000000");
  // From the second call on the clock says 100 seconds, past the estimate of 82, so the percent is
  // held at 99. The last hint is left out, being the 100 sent on success.
  for (std::size_t i = 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], "percentDone 99.000000");
  EXPECT_EQ(got.back(), "percentDone 100");
  EXPECT_EQ(writer_.percent, 100);
  EXPECT_EQ(writer_.blank, 1);
  EXPECT_EQ(writer_.activity, WriterState::kBlanking);
  EXPECT_EQ(writer_.speed, 4);
  bool sawBlanking = false;
  for (const auto& [tag, text] : sent_) {
    if (tag == "CDRECORD" && text == "Blanking PMA, TOC, pregap") sawBlanking = true;
  }
  EXPECT_TRUE(sawBlanking);
  EXPECT_EQ(status(), "0 closed CD-RW blank 0");
}

TEST_F(CdrecordBlankTest, AWriteOnceDiscFailsWithTheDrivesWords) {
  vdrive({"add"});
  vdrive({"insert", "0", "CD-R"});
  writer_.blank = 0;
  // The text has 41 characters and so fits the parser's limit of 44 uncut.
  EXPECT_THROW_MESSAGE(blank("all", nullptr), "cannot write medium - incompatible format");
  EXPECT_EQ(writer_.blank, 0);
  // The estimate never yields 100; that value is stored only after a successful end.
  EXPECT_NE(writer_.percent, 100);
}

TEST_F(CdrecordBlankTest, AnUnknownModeRunsNothing) {
  // Values that a started blank would overwrite, so finding them unchanged shows that the mode was
  // refused first.
  writer_.activity = WriterState::kReserved;
  writer_.percent = 7;
  EXPECT_THROW_MESSAGE(blank("-all", nullptr), "invalid blank mode");
  EXPECT_EQ(writer_.activity, WriterState::kReserved);
  EXPECT_EQ(writer_.percent, 7);
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace diduvuvir
