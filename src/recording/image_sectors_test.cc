/*
 * Checks the sector filter on hand-made sectors and on an image built by genisoimage. Most tests
 * build 2048-byte sectors with sector(), pass them through one ImageSectors with decide(), and
 * compare the resulting list of texts. A filter keeps its skip count, sector number and remaining
 * limit between calls, so tests that need a fresh start create a new one. The last test needs the
 * tool installed and is skipped otherwise.
 */
#include "recording/image_sectors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "recording/mkisofs.h"
#include "testing/test_support.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSector = ImageSectors::kSectorSize;

// A sector that begins with `start` and is filled up with `fill`.
std::string sector(const std::string& start, char fill = '\0') {
  // Cutting and then padding gives exactly kSector bytes, the amount the filter reads whatever the
  // text's length.
  std::string s = start.substr(0, kSector);
  s.resize(kSector, fill);
  return s;
}

// The decisions for `sectors`, written as "send sector 1", "dummy 5000 a.iso", "drop";
// stops at the first exception and writes its message.
std::vector<std::string> decide(ImageSectors& filter, const std::vector<std::string>& sectors) {
  std::vector<std::string> out;
  for (const std::string& s : sectors) {
    try {
      ImageSectors::Decision d = filter.next(s.data());
      switch (d.action) {
        case ImageSectors::Action::kSend:
          out.push_back("send " + d.text.str());
          break;
        case ImageSectors::Action::kDummy:
          out.push_back("dummy " + d.text.str());
          break;
        case ImageSectors::Action::kDrop:
          out.push_back("drop");
          break;
      }
    } catch (const Exception& e) {
      out.push_back(e.message.str());
      // Leaves the loop over the sectors, unlike the breaks inside the switch, so a refusal is
      // always the last entry.
      break;
    }
  }
  return out;
}

TEST(ImageSectors, ADummyFileIsAnnouncedOnceAndItsOtherSectorsDropped) {
  // The limit of 100 MB is far above what these few sectors use, so it plays no part here.
  ImageSectors filter(100);
  // A 5000-byte dummy takes three sectors; a dummy mark inside the skipped part is data
  // of the dummy, not a second one.
  std::vector<std::string> sectors = {sector("data"), sector("///... 5000 big%20file.iso *"),
                                      sector("///... 9000 x *"), sector(""), sector("more data")};
  EXPECT_EQ(decide(filter, sectors),
            (std::vector<std::string>{"send sector 1", "dummy 5000 big%20file.iso", "drop", "drop",
                                      "send sector 5"}));
  // The dummy and its dropped sectors count too, which is why the sector after them was number 5.
  EXPECT_EQ(filter.sectors(), 5);
}

TEST(ImageSectors, DummySizesAndTheirSectors) {
  struct Row {
    long long size;
    int dropped;
  };
  // The sizes lie on both sides of a sector border: 2048 fits the first sector, 2049 needs one
  // more, 4097 two more. A size of 20 is smaller than the leading text's sector and drops nothing.
  for (Row row : {Row{2048, 0}, Row{2049, 1}, Row{4096, 1}, Row{4097, 2}, Row{20, 0}}) {
    ImageSectors filter(100);
    std::vector<std::string> sectors = {sector("///... " + std::to_string(row.size) + " d *")};
    // One sector more than should be dropped, to prove that sending resumes at once.
    for (int i = 0; i < row.dropped + 1; ++i) sectors.push_back(sector("x"));
    std::vector<std::string> expected = {"dummy " + std::to_string(row.size) + " d"};
    for (int i = 0; i < row.dropped; ++i) expected.push_back("drop");
    // The dummy is sector 1 and the dropped ones follow, so the next one sent is number dropped +
    // 2.
    expected.push_back("send sector " + std::to_string(row.dropped + 2));
    EXPECT_EQ(decide(filter, sectors), expected) << row.size;
  }
}

TEST(ImageSectors, RecognisesOnlyTheWholeLeadingText) {
  // The name may be empty but can't contain a blank: it ends at the first one, and "*" must come
  // directly after. Text behind the "*" is ignored. The size with 23 digits is refused before it
  // can overflow.
  const std::vector<testing::Exchange> rows = {
      {"///... 5000 name *", "5000 name"},
      {"///... 5000  *", "5000 "},
      {"///... 5000 name *trailing text", "5000 name"},
      {"///... 5000 name", "no"},
      {"///... 5000 name  *", "no"},
      {"///... 5000 two words *", "no"},
      {"///... name *", "no"},
      {"///...5000 name *", "no"},
      {"//... 5000 name *", "no"},
      {" ///... 5000 name *", "no"},
      {"///... 99999999999999999999999 name *", "no"},
  };
  testing::expectExchanges(rows, [](const std::string& start) {
    String text;
    long long size = 0;
    return ImageSectors::parseDummy(sector(start).data(), &text, &size) ? text.str()
                                                                        : std::string("no");
  });
  // A name that runs to the sector's end never reads past it.
  String text;
  // Filled with 'n', the sector has no blank or NUL to end the name, so the scan must stop at the
  // sector's size.
  EXPECT_FALSE(ImageSectors::parseDummy(sector("///... 5000 ", 'n').data(), &text, nullptr));
}

TEST(ImageSectors, TheTransferLimitCountsOnlySentSectors) {
  const std::string limit =
      "The transfer of image files is currently limited by the owner of the server to 1 MB!";
  ImageSectors filter(1);
  // 1 MB is 1024 KB, which at 2 KB a sector allows exactly 512 sent sectors.
  std::vector<std::string> sectors(512, sector("data"));
  // 4096 bytes take two sectors, the notice and one dropped; neither may use up the limit.
  sectors.insert(sectors.begin() + 10, sector("///... 4096 d *"));
  sectors.insert(sectors.begin() + 11, sector(""));
  sectors.push_back(sector("one too many"));
  std::vector<std::string> decisions = decide(filter, sectors);
  // 512 sent, 2 for the dummy and 1 refused make 515. ASSERT, because the indexes below need that
  // size.
  ASSERT_EQ(decisions.size(), 515u);
  EXPECT_EQ(decisions[10], "dummy 4096 d");
  EXPECT_EQ(decisions[513], "send sector 514");
  EXPECT_EQ(decisions[514], limit);

  // With a limit of 0 a dummy is still announced, since its notice sends no sector; the first data
  // sector is refused.
  ImageSectors none(0);
  EXPECT_EQ(decide(none, {sector("///... 2048 d *"), sector("data")}),
            (std::vector<std::string>{
                "dummy 2048 d",
                "The transfer of image files is currently limited by the owner of the server to "
                "0 MB!"}));
}

// A dummy file as a session holds it, through the real image tool: its leading text
// starts a sector of the image, and the file's sectors are exactly what is dropped.
TEST(ImageSectors, FindsADummyFileInARealImage) {
  constexpr const char* kTool = "/usr/bin/genisoimage";
  if (access(kTool, X_OK) != 0) GTEST_SKIP() << "genisoimage is not installed";
  testing::TempDir dir;
  fs::create_directories(dir.file("session"));
  testing::writeFile(dir.file("session/small.txt"), "hello\n");
  std::string dummy = "///... 5000 backup.tar *";
  // Zeros fill the file up to the size its text names, so the tool gives it as many sectors as the
  // filter will skip.
  dummy.resize(5000, '\0');
  testing::writeFile(dir.file("session/backup.tar"), dummy);

  MkisofsRequest request;
  request.sessionDirectory = dir.file("session");
  request.volumeID = "dummy";
  request.imageOnTheFly = false;
  request.writer = MkisofsWriter{};
  request.writer->mediumType = "CD-R";
  request.writer->imageFile = dir.file("image.iso");
  Process mkisofs(kTool);
  Mkisofs::startMkisofs(mkisofs, request, Mkisofs::buildArguments(request));
  // Reads the tool's output to its end before the result is asked for.
  while (mkisofs.nextLine(60) != nullptr) {
  }
  ASSERT_EQ(mkisofs.getResult(), 0);

  std::string image = testing::readFile(dir.file("image.iso"));
  // The loop below hands out whole sectors, so a partial one at the end would be read past the
  // image.
  ASSERT_EQ(image.size() % kSector, 0u);
  ImageSectors filter(1000);
  long long sent = 0, dropped = 0;
  std::vector<std::string> dummies;
  for (std::size_t at = 0; at < image.size(); at += kSector) {
    ImageSectors::Decision d = filter.next(image.data() + at);
    if (d.action == ImageSectors::Action::kSend) ++sent;
    if (d.action == ImageSectors::Action::kDrop) ++dropped;
    if (d.action == ImageSectors::Action::kDummy) dummies.push_back(d.text.str());
  }
  EXPECT_EQ(dummies, std::vector<std::string>{"5000 backup.tar"});
  EXPECT_EQ(dropped, 2);
  // The three sectors not sent are the dummy's own: the one announced and the two dropped.
  EXPECT_EQ(sent, static_cast<long long>(image.size() / kSector) - 3);
  EXPECT_NE(image.find("hello\n"), std::string::npos);
}

}  // namespace
}  // namespace diduvuvir
