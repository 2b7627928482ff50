/*
 * Checks the parsing, ordering, file search and debug output of AcceptLanguage. The parsing tests
 * compare a text form of all the entries, so that language, country, weight and order are checked
 * at once. The search tests work on a real temporary directory, to which message files are added
 * between calls to tell a cached answer from a new search.
 */
#include "web/accept_language.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "web/test_log.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;

// The entries as "ll_CC q" ("ll_ q" without a country).
std::vector<std::string> entries(const AcceptLanguage& a) {
  std::vector<std::string> out;
  for (int i = 0; i < a.count(); ++i) {
    const auto& e = a.entry(i);
    out.push_back(e.languageCode().str() + "_" + e.countryCode().str() + " " +
                  std::to_string(e.quality));
  }
  return out;
}

TEST(AcceptLanguageTest, ReadsOneElement) {
  // An empty expected text means that the element is refused and no entry is stored. The last
  // token is written as two literals because a hexadecimal escape would otherwise take the
  // following 'e' as one more digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"de", "de_ 100"},
      {"DE", "de_ 100"},
      {"de-AT", "de_AT 100"},
      {"en_us", "en_US 100"},
      {"de-A", "de_ 100"},  // too short for a country
      {"fr;level=1", "fr_ 100"},
      {"en;q=0.8", "en_ 80"},
      {"en-GB;q=0.85", "en_GB 85"},
      {"en;q=0.05", "en_ 5"},
      {"en;q=0.0", "en_ 0"},
      {"en;q=.5", "en_ 50"},
      {"en;q=1", "en_ 100"},
      {"en;q=1.0", "en_ 100"},
      {"en;q=0", "en_ 100"},
      {"en;q=0.", "en_ 100"},
      {"en; q=0.5", "en_ 100"},
      {"*", ""},
      {"x", ""},
      {"1e", ""},
      {"d-", ""},
      {"de-A1", ""},
      {"de_1T;q=0.5", ""},
      {"\xe4"
       "e",
       ""},
  };
  for (const auto& [token, expected] : cases) {
    // A new object for each row, so that an entry from one row cannot show up in the next.
    AcceptLanguage a;
    a.add(token);
    std::vector<std::string> want;
    if (!expected.empty()) want.push_back(expected);
    EXPECT_EQ(entries(a), want) << token;
  }
}

TEST(AcceptLanguageTest, SortsByQualityKeepingArrivalOrderAndStopsAtTwenty) {
  AcceptLanguage a;
  // The three elements of weight 0.5 are spread among the others, so their order in the result
  // shows that insertion keeps arrival order.
  for (const char* t : {"fr;q=0.5", "de-AT", "it;q=0.5", "de;q=0.8", "en;q=0.5", "nl"}) a.add(t);
  EXPECT_EQ(entries(a), (std::vector<std::string>{"de_AT 100", "nl_ 100", "de_ 80", "fr_ 50",
                                                  "it_ 50", "en_ 50"}));

  AcceptLanguage full;
  // Fills the list with "aa", "ba" and so on up to "ta" ('a' + 19 is 't'), all of weight 10. "zz"
  // would have weight 100 and come first if it were taken.
  for (int i = 0; i < AcceptLanguage::kMaxEntries; ++i)
    full.add(std::string(1, static_cast<char>('a' + i)) + "a;q=0.1");
  full.add("zz");  // a 21st element, even a preferred one, is ignored
  ASSERT_EQ(full.count(), AcceptLanguage::kMaxEntries);
  EXPECT_EQ(full.entry(0).languageCode(), "aa");
  EXPECT_EQ(full.entry(AcceptLanguage::kMaxEntries - 1).languageCode(), "ta");
}

class GetLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so the pattern must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/webtestXXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(dir_ + "/Korvex/i18n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void addMessages(const std::string& suffix) {
    // The stream is a temporary that is closed at the end of the statement, so the file is there
    // on return. Its content does not matter, as the search only tests for existence.
    std::ofstream(dir_ + "/Korvex/i18n/Messages_" + suffix + ".properties") << "x=y\n";
  }
  std::string dir_;
};

TEST_F(GetLanguageTest, ChoosesTheFirstPreferenceWithMessagesAndCachesIt) {
  AcceptLanguage a;
  for (const char* t : {"de-AT", "de;q=0.8", "en;q=0.5"}) a.add(t);

  EXPECT_EQ(a.getLanguage(dir_), "");  // no messages yet: searched again next time
  addMessages("en");
  addMessages("de");
  // The empty answer before was not cached, so the new files are found now. The extra slashes end
  // up inside the path, where the system treats a run of them as one.
  EXPECT_EQ(a.getLanguage(dir_ + "//"), "de");  // de_AT has none, de has
  EXPECT_EQ(a.country, "");

  addMessages("de_AT");
  EXPECT_EQ(a.getLanguage(dir_), "de");  // cached
  // A second object has no cached language, so it searches again and finds the country file that
  // the first one no longer looks for.
  AcceptLanguage b;
  b.add("de-AT");
  EXPECT_EQ(b.getLanguage(dir_), "de");
  EXPECT_EQ(b.country, "AT");
}

TEST(AcceptLanguageTest, WritesItsDebugLines) {
  LogCapture log("AcceptLanguage");
  {
    AcceptLanguage a;
    a.add("de-AT;q=0.7");
    AcceptLanguage b;
    b = a;
  }
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "L1 AcceptLanguage ()", "L1 AcceptLanguage deAT 70", "L1 AcceptLanguage ()",
                "L1 AcceptLanguage operator=", "L1 AcceptLanguage ~() count = 1"}));
}

}  // namespace
}  // namespace diduvuvir
