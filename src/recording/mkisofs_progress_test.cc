#include "recording/mkisofs_progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "recording/mkisofs.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;

// What parse found, written out so that one table row names every figure.
std::string describe(const MkisofsProgress& p) {
  std::string out;
  if (p.totalExtents) out += "total " + std::to_string(*p.totalExtents) + " ";
  if (p.imageSizeKB) out += "size " + std::to_string(*p.imageSizeKB) + " ";
  if (p.kbyteHint) out += "hint[" + p.kbyteHintText().str() + "] ";
  if (p.percentDone) {
    out += "hint[" + p.percentHintText().str() + "] percent " + std::to_string(p.percentInteger()) +
           " ";
  }
  return out.empty() ? "nothing" : out.substr(0, out.size() - 1);
}

TEST(MkisofsProgress, ParsesEachKindOfLine) {
  const std::vector<testing::Exchange> rows = {
      {"  12.34% done, estimate finish Mon Dec 21 01:57:56 2026",
       "hint[percentDone 12.340000] percent 12"},
      {" 99.99% done", "hint[percentDone 99.990000] percent 99"},
      {"\t5.5", "hint[percentDone 5.500000] percent 5"},
      {"1000 extents written (2 MB)", "size 2000 hint[KByte 2000]"},
      {"  1000 extents written (2 MB)", "size 2000 hint[KByte 2000]"},
      {"512 kB so far", "hint[KByte 1024]"},
      {"Total extents scheduled to be written = 14824", "total 14824"},
      // The bare number that "-print-size" prints on standard output says nothing here.
      {"14824", "nothing"},
      {"1000extents written", "nothing"},
      {"Scanning .", "nothing"},
      {"Writing:   The File(s)                             Start Block 25", "nothing"},
      {"-5.0% done", "nothing"},
      {"+5.0% done", "nothing"},
      {"", "nothing"},
      {"99999999999999999999999 extents written", "nothing"},
  };
  testing::expectExchanges(
      rows, [](const std::string& line) { return describe(MkisofsProgress::parse(line.c_str())); });
}

TEST(MkisofsProgress, TheErrorPipeYieldsOnlyPercentages) {
  const std::vector<testing::Exchange> rows = {
      {"  3.41% done, estimate finish Mon Dec 21 01:57:56 2026",
       "hint[percentDone 3.410000] percent 3"},
      // The closing line arrives on the same pipe; its count is no percentage.
      {"14824 extents written (28 MB)", "nothing"},
      {"Total extents scheduled to be written = 14824", "nothing"},
      {"I: -input-charset not specified, using utf-8 (detected in locale settings)", "nothing"},
  };
  testing::expectExchanges(rows, [](const std::string& line) {
    return describe(MkisofsProgress::parseErrorPipe(line.c_str()));
  });
}

TEST(MkisofsProgress, NullLineYieldsNothing) {
  EXPECT_EQ(describe(MkisofsProgress::parse(nullptr)), "nothing");
  EXPECT_EQ(describe(MkisofsProgress::parseErrorPipe(nullptr)), "nothing");
}

// The real tool's output, as the image job reads it: first the size-only run, then the
// image into a file, with the messages on the same pipe.
TEST(MkisofsProgress, FollowsTheRealTool) {
  constexpr const char* kTool = "/usr/bin/genisoimage";
  if (access(kTool, X_OK) != 0) GTEST_SKIP() << "genisoimage is not installed";
  testing::TempDir dir;
  fs::create_directories(dir.file("session"));
  // Zeros read fast, and 24 MB make the tool report its progress several times.
  for (const char* name : {"session/one", "session/two"}) {
    testing::writeFile(dir.file(name), "");
    fs::resize_file(dir.file(name), 12 * 1024 * 1024);
  }

  MkisofsRequest request;
  request.sessionDirectory = dir.file("session");
  request.volumeID = "progress";
  request.preparer = Mkisofs::kPreparer;
  request.imageOnTheFly = false;
  request.writer = MkisofsWriter{};
  request.writer->mediumType = "CD-R";
  request.writer->imageFile = dir.file("image.iso");
  MkisofsCommand command = Mkisofs::buildArguments(request);
  ASSERT_FALSE(command.separateStderr);

  std::optional<long long> total;
  {
    Process sizeOnly(kTool);
    sizeOnly.addArg("-print-size");
    Mkisofs::startMkisofs(sizeOnly, request, command);
    while (const char* line = sizeOnly.nextLine(60)) {
      MkisofsProgress p = MkisofsProgress::parse(line);
      EXPECT_FALSE(p.percentDone) << line;
      if (p.totalExtents) total = p.totalExtents;
    }
    ASSERT_EQ(sizeOnly.getResult(), 0);
  }
  ASSERT_TRUE(total);
  EXPECT_FALSE(fs::exists(dir.file("image.iso")));

  std::vector<double> percents;
  std::optional<long long> sizeKB;
  Process image(kTool);
  Mkisofs::startMkisofs(image, request, command);
  while (const char* line = image.nextLine(60)) {
    MkisofsProgress p = MkisofsProgress::parse(line);
    if (p.percentDone) percents.push_back(*p.percentDone);
    if (p.imageSizeKB) sizeKB = p.imageSizeKB;
  }
  ASSERT_EQ(image.getResult(), 0);

  ASSERT_GE(percents.size(), 3u);
  for (std::size_t i = 0; i < percents.size(); ++i) {
    EXPECT_GT(percents[i], 0.0);
    EXPECT_LT(percents[i], 100.0);
    if (i > 0) {
      EXPECT_GT(percents[i], percents[i - 1]);
    }
  }
  // The final count is the size announced beforehand, and the size of the file.
  ASSERT_TRUE(sizeKB);
  EXPECT_EQ(*sizeKB, 2 * *total);
  EXPECT_EQ(static_cast<long long>(fs::file_size(dir.file("image.iso"))), *sizeKB * 1024);
}

}  // namespace
}  // namespace diduvuvir
