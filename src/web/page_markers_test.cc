// Skipping the passes of markers a page cannot hold: the page must come out exactly as
// when every pass runs in order, also where values put in complete markers with the
// text around them, or markers overlap.
#include "web/page_markers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "web/page_template.h"
#include "web/test_log.h"

namespace diduvuvir {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The passes in their plainest form: every occurrence from the start, the search going
// on behind each value put in.
std::string sequentially(std::string page, const std::string& text, const std::string& value) {
  for (std::size_t pos = page.find(text); pos != std::string::npos;
       pos = page.find(text, pos + value.size())) {
    page.replace(pos, text.size(), value);
  }
  return page;
}

struct Pass {
  std::string marker;
  std::string value;
};

// Runs `passes` through PageMarkers and checks after each that the page is what the
// plain passes give, and that no marker said absent occurs.
void expectSameAsSequential(const std::string& start, const std::vector<Pass>& passes,
                            const MarkerSet& set, const std::vector<std::string>& markers) {
  std::string expected = start;
  StringBuffer page{std::string_view(start)};
  PageMarkers known(page.view(), set);
  for (const Pass& pass : passes) {
    const bool found = expected.find(pass.marker) != std::string::npos;
    expected = sequentially(expected, pass.marker, pass.value);
    EXPECT_EQ(known.replace(page, pass.marker, pass.value), found);
    ASSERT_EQ(page.str(), expected) << "start \"" << start << "\" after " << pass.marker;
    for (const std::string& marker : markers) {
      const bool occurs = expected.find(marker) != std::string::npos;
      ASSERT_TRUE(known.mayContain(marker) || !occurs) << marker << " in \"" << expected << '"';
      ASSERT_EQ(known.contains(page, marker), occurs) << marker << " in \"" << expected << '"';
    }
  }
}

TEST(PageMarkersTest, ValuesThatCompleteOrDestroyMarkers) {
  const std::vector<std::string> markers = {"@A@", "@PORT@", "@SERVER@", "@PORT@SERVER@",
                                            "<b>", "\xF6",   "aa"};
  const MarkerSet set{"@A@", "@PORT@", "@SERVER@", "@PORT@SERVER@", "<b>", "\xF6", "aa"};
  struct Case {
    const char* page;
    std::vector<Pass> passes;
  };
  const Case cases[] = {
      // A value completes a later marker with the text after it, before it, or both.
      {"x@PO@A@y", {{"@A@", "RT@"}, {"@PORT@", "80"}}},
      {"x@A@ORT@y", {{"@A@", "@P"}, {"@PORT@", "80"}}},
      {"@PO@A@ER@", {{"@A@", "RT@SERV"}, {"@PORT@", "80"}, {"@SERVER@", "h"}}},
      // An empty value joins the text around it into a marker.
      {"@PO@A@RT@", {{"@A@", ""}, {"@PORT@", "80"}}},
      {"<@A@b>", {{"@A@", ""}, {"<b>", "B"}}},
      // Overlapping markers: the first pass takes the shared '@'.
      {"@PORT@SERVER@", {{"@PORT@", "80"}, {"@SERVER@", "h"}}},
      {"@PORT@SERVER@", {{"@SERVER@", "h"}, {"@PORT@", "80"}}},
      {"@PORT@SERVER@", {{"@PORT@SERVER@", "both"}, {"@PORT@", "80"}}},
      // A value holding its own marker is left by its pass and found by a later one.
      {"<b>", {{"<b>", "<b>\n<i>"}, {"<b>", "<b><b>"}}},
      // A pass destroys an occurrence of another marker.
      {"@A@SERVER@", {{"@A@", "x"}, {"@SERVER@", "h"}}},
      // Markers of one character, and overlapping occurrences of one marker.
      {"\xF6\xF6 aaa", {{"\xF6", "\xC3\xB6"}, {"aa", "a"}, {"aa", "b"}}},
      {"q", {{"q", "@A"}, {"\xF6", "!"}, {"@A@", "x"}}},
      // More occurrences than are replaced in place.
      {"@A@@A@@A@@A@@A@@A@", {{"@A@", "@"}, {"@A@", "A"}}},
      // A marker outside the set is always searched for.
      {"<i>@A@", {{"<i>", "@"}, {"@A@", "z"}, {"@@", "x"}}},
  };
  for (const Case& c : cases) expectSameAsSequential(c.page, c.passes, set, markers);
}

// Random pages and passes over a small alphabet, where markers occur, overlap and are
// formed across the edges of values all the time.
TEST(PageMarkersTest, RandomPassesGiveThePlainResult) {
  std::mt19937 random(20270103);
  const std::string alphabet = "@@<>ab";
  auto text = [&](std::size_t longest) {
    std::string t(std::uniform_int_distribution<std::size_t>(0, longest)(random), ' ');
    for (char& ch : t) ch = alphabet[random() % alphabet.size()];
    return t;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> markers;
    while (markers.size() < 5) {
      std::string marker = text(4);
      if (!marker.empty()) markers.push_back(marker);
    }
    // The last one is searched for, not known to the set.
    const MarkerSet set(std::vector<std::string>(markers.begin(), markers.end() - 1));
    std::vector<Pass> passes;
    for (int i = 0; i < 8; ++i) passes.push_back({markers[random() % markers.size()], text(5)});
    expectSameAsSequential(text(30), passes, set, markers);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(PageMarkersTest, KnowsThePageMarkersAndNothingElse) {
  const MarkerSet& set = MarkerSet::pageMarkers();
  EXPECT_GE(set.indexOf("@PORT@"), 0);
  EXPECT_GE(set.indexOf("<!-- writers -->"), 0);
  EXPECT_GE(set.indexOf("\xF6"), 0);
  EXPECT_EQ(set.indexOf("@PORT"), -1);
  EXPECT_EQ(set.indexOf(""), -1);
  PageMarkers known("<html><head></head><body>@PRODUCT@</body></html>");
  EXPECT_TRUE(known.mayContain("<head>"));
  EXPECT_TRUE(known.mayContain("@PRODUCT@"));
  EXPECT_FALSE(known.mayContain("@VERSION@"));
  EXPECT_FALSE(known.mayContain("<!-- logo -->"));
  EXPECT_TRUE(known.mayContain("<p>"));
}

// With the replace category on, every pass searches and writes its line, as replace()
// does, so the log shows the same whether or not a pass could be skipped.
TEST(PageMarkersTest, DebuggingReplaceRunsEveryPass) {
  LogCapture log("HTTPServer::replace");
  StringBuffer page("ab@X@cd");
  PageMarkers known(page.view());
  EXPECT_FALSE(known.replace(page, "@VERSION@", "1"));
  EXPECT_EQ(page.view(), "ab@X@cd");
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("HTTPServer::replace 7")));
}

}  // namespace
}  // namespace diduvuvir
