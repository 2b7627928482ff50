/*
 * Drives run_mkisofs against the real image tool, or against a script that says nothing, and
 * checks the writer's figures, the lines sent and the error texts. The fixture prepares a 16 MB
 * session and a request, and each test alters the request before calling run(), which collects the
 * sent lines. The writer and the collected lines persist between two runs in one test.
 */
#include "recording/mkisofs_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_support.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTool = "/usr/bin/genisoimage";

class MkisofsRunJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kTool, X_OK) != 0) GTEST_SKIP() << "genisoimage is not installed";
    fs::create_directories(dir_.file("session"));
    // Zeros read fast; 16 MB make the tool report its progress several times.
    testing::writeFile(dir_.file("session/data"), "");
    fs::resize_file(dir_.file("session/data"), 16 * 1024 * 1024);

    request_.sessionDirectory = dir_.file("session");
    // An empty ID makes the builder derive one from `now`, in the 16-character form "2003-07-04
    // 09:05".
    request_.volumeID = "";
    request_.now = 1057309533;
    request_.preparer = Mkisofs::kPreparer;
    request_.writer = MkisofsWriter{};
    request_.writer->mediumType = "CD-R";
    request_.writer->imageFile = dir_.file("image.iso");
  }

  String run(const String& tool = kTool, int timeout = MkisofsRun::kTimeout.count()) {
    // The text is copied into sent_, so it outlives the tool's line.
    return MkisofsRun::run_mkisofs(
        tool, request_, writer_,
        [this](const char* tag, const String& text) { sent_.emplace_back(tag, text.str()); },
        std::chrono::seconds(timeout));
  }

  std::vector<std::string> sentWith(const char* tag) const {
    std::vector<std::string> out;
    for (const auto& [t, text] : sent_) {
      if (t == tag) out.push_back(text);
    }
    return out;
  }

  testing::TempDir dir_;
  MkisofsRequest request_;
  WriterStates states_;
  // Bound to an element of states_, which therefore has to be declared first.
  WriterState& writer_ = states_.at(0);
  std::vector<std::pair<std::string, std::string>> sent_;
};

TEST_F(MkisofsRunJob, OnTheFlyOnlyLearnsTheSizeThatTheImageThenHas) {
  request_.imageOnTheFly = true;
  String volumeID = run();
  EXPECT_FALSE(fs::exists(dir_.file("image.iso")));
  const int announced = writer_.totalExtents;
  // The data alone fills 16777216 / 2048 = 8192 extents; the file system's own structures come on
  // top.
  EXPECT_GT(announced, 16 * 1024 * 1024 / 2048);
  EXPECT_EQ(writer_.activity, WriterState::kCreatingImage);
  // The job keeps the ID the image got: the session stores it for later images.
  EXPECT_EQ(volumeID.length(), 16);

  request_.imageOnTheFly = false;
  // Drops the lines of the size-only run, so that the checks below see the second run's alone.
  sent_.clear();
  run();
  ASSERT_TRUE(fs::exists(dir_.file("image.iso")));
  EXPECT_EQ(static_cast<long long>(fs::file_size(dir_.file("image.iso"))),
            static_cast<long long>(announced) * 2048);
  // One extent is 2048 bytes, thus 2 KB.
  EXPECT_EQ(writer_.imageKB, announced * 2);

  // Every tool line reached the client; the figures came as hints.
  std::vector<std::string> lines = sentWith("MKISOFS");
  std::vector<std::string> hints = sentWith("HINT");
  EXPECT_FALSE(lines.empty());
  std::size_t percents = 0;
  for (const std::string& hint : hints) {
    if (hint.starts_with("percentDone ")) ++percents;
  }
  EXPECT_GE(percents, 3u);
  EXPECT_NE(std::find(hints.begin(), hints.end(), "KByte " + std::to_string(announced * 2)),
            hints.end());
  // The last percentage reported stays in the writer; the end of the run does not raise it to 100.
  EXPECT_GT(writer_.percent, 0);
  EXPECT_LT(writer_.percent, 100);
}

TEST_F(MkisofsRunJob, AFailingToolMeansNoImage) {
  request_.imageOnTheFly = false;
  // The boot file does not exist in the session, so the tool starts but exits with an error.
  request_.bootImage = "no/such/boot.img";
  EXPECT_THROW_MESSAGE(run(), "can't make CD-image");
  // The tool said why, and the client saw it.
  EXPECT_FALSE(sentWith("MKISOFS").empty());
}

TEST_F(MkisofsRunJob, ASilentToolIsEndedAsHung) {
  testing::Watchdog watchdog(60, "a hung image tool");
  std::string hung = dir_.file("hung-mkisofs");
  // With exec the sleeper replaces the shell, so ending the process leaves no child holding the
  // pipe.
  testing::writeFile(hung, "#!/bin/sh\nexec sleep 600\n");
  ASSERT_EQ(chmod(hung.c_str(), 0700), 0);
  EXPECT_THROW_MESSAGE(run(String(hung), 1), "mkisofs timeout");
}

TEST_F(MkisofsRunJob, NeedsAWriter) {
  // The writer is checked before any process is started.
  request_.writer.reset();
  EXPECT_THROW_MESSAGE(run(), "Internal error: Has no writer");
}

}  // namespace
}  // namespace diduvuvir
