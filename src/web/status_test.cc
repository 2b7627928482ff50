// Tests of the status history: rendering of the rows with client texts escaped, the ring
// of the newest rows, the counters, and the history loaded from a sessions log written
// by the sessions log itself.
#include "web/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/html.h"
#include "services/activity_log.h"
#include "services/activity_log_test_util.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using testing_util::readText;
using testing_util::runHoldingWriter;

// The project texts of a session without project information, in the order addSession takes them.
// A reloaded row shows the same "-" in its project cells for such a session.
const std::array<String, 4> kNoProject{"-", "-", "-", "-"};

// `content` goes in as it is, so an expected text must be passed already escaped. The colour stays
// an i18n key because rows are compared before any translation.
std::string cell(const std::string& content) {
  return "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">" + content + "</td>";
}

// The number cell a row begins with.
std::string numberOf(const String& row) {
  const std::string text = row.str();
  // In an empty cell the end tag sits right behind the start tag, so its position is also where
  // the number begins in a row. This holds only while a row begins with a plain cell.
  const std::size_t open = cell("").find("</td>");
  return text.substr(open, text.find("</td>") - open);
}

class StatusTest : public ::testing::Test, public testing_util::LogDirFixture {};

TEST(HtmlEscapeTest, ClientTextCannotBecomeMarkup) {
  // Escaping twice is not the same as escaping once: the ampersand of an existing entity is
  // escaped again, so a text must pass through htmlEscape exactly once. Bytes above 0x7f stay
  // unchanged, even a lone 0xff, which is not valid UTF-8.
  struct Case {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},
      {"say \"hi\" it's", "say &quot;hi&quot; it&#39;s"},
      {"\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      // Nothing escaped can form a template variable.
      {"@CONFIGDIR@/@HTTPDIR@/", "&#64;CONFIGDIR&#64;/&#64;HTTPDIR&#64;/"},
      {"anna@10.0.0.7", "anna&#64;10.0.0.7"},
      {"&#64;", "&amp;#64;"},
      {"\xff@\xff", "\xff&#64;\xff"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(htmlEscape(c.text).str(), c.escaped) << c.text;
}

TEST_F(StatusTest, RowsAndCounters) {
  Status s(config());
  s.addSession("20231114", " 22:13:20", "anna@10.0.0.7", 1024, "OK", kNoProject);
  const std::string colour = "\"<i18n>colorTableCellBackground</i18n>\"";
  // Exactly 1024 KB is still shown in KB. The comparison covers the whole row, so it also proves
  // that the project texts are left out while they are not asked for.
  EXPECT_EQ(s.recentRows(1).at(0).str(),
            cell("1") + cell("20231114") + cell(" 22:13:20") + "<td align=\"center\" bgcolor=" +
                colour + ">anna&#64;10.0.0.7</td><td align=\"right\" bgcolor=" + colour +
                " nowrap=\"nowrap\">1024 KB</td>" + cell("OK"));

  // Above 1024 KB the size is shown in whole MB, rounded down: 1025 / 1024 gives 1, and 5 * 1024 *
  // 1024 / 1024 gives 5120.
  struct Case {
    long long kilobytes;
    const char* result;
    bool showUsers, projectInfo;
    std::string expectedPart;
  } cases[] = {
      {1025, "OK", true, false, " nowrap=\"nowrap\">1 MB</td>"},
      {5 * 1024 * 1024, "OK (2 copies)", true, false, " nowrap=\"nowrap\">5120 MB</td>"},
      {0, "failed", false, false, ">" + std::string("<i18n>anonymous</i18n>") + "</td>"},
      {0, "failed", true, true,
       cell("failed") + cell("Anna") + cell("Bo") + cell("Summer pics") + cell("all")},
  };
  for (const Case& c : cases) {
    set("showUsers", c.showUsers ? "true" : "false");
    set("askForProjectInfo", c.projectInfo ? "true" : "false");
    // The cases share one Status built before the settings change, so a new setting has to take
    // effect without a new Status. The row just added is the newest and comes first.
    s.addSession("20231114", " 22:13:20", "anna@10.0.0.7", c.kilobytes, c.result,
                 {"Anna", "Bo", "Summer pics", "all"});
    const std::string row = s.recentRows(1).at(0).str();
    EXPECT_NE(row.find(c.expectedPart), std::string::npos) << row;
    if (c.projectInfo) {
      EXPECT_TRUE(row.ends_with(c.expectedPart)) << row;
    }
    EXPECT_EQ(row.find("anna&#64;") != std::string::npos, c.showUsers) << row;
  }
  // The first session and the four cases make five. Three results contain OK, with 1024 KB, 1025
  // KB and 5120 MB; megabytes are rounded down per session, so the odd kilobyte of the second is
  // not carried over.
  const Status::Counters n = s.counters();
  EXPECT_EQ(n.sessionNumber, 5);
  EXPECT_EQ(n.okSessions, 3) << "a result with OK anywhere counts";
  EXPECT_EQ(n.mbWritten, 1 + 1 + 5120);
}

TEST_F(StatusTest, ClientTextsAreEscapedInTheRow) {
  set("askForProjectInfo", "true");
  Status s(config());
  // The user, the result and all four project texts carry special characters, so a single field
  // rendered raw fails one of the checks below.
  s.addSession("20231114", " 22:13:20", "<script>alert('x')</script>@evil", 1, "a & b \"c\"",
               {"<b>", "&", "\"", "'"});
  const std::string row = s.recentRows(1).at(0).str();
  EXPECT_EQ(row.find("<script>"), std::string::npos) << row;
  EXPECT_EQ(row.find("<b>"), std::string::npos) << row;
  EXPECT_NE(row.find(">&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&#64;evil</td>"),
            std::string::npos)
      << row;
  EXPECT_TRUE(row.ends_with(cell("a &amp; b &quot;c&quot;") + cell("&lt;b&gt;") + cell("&amp;") +
                            cell("&quot;") + cell("&#39;")))
      << row;
}

TEST_F(StatusTest, TheRingKeepsTheNewestHundred) {
  Status s(config());
  for (int i = 1; i <= 120; ++i) {
    // Odd numbers succeed, which gives 60 good sessions of 2 MB each and 120 MB in total; the
    // failed ones add nothing to the megabytes.
    s.addSession("20231114", " 22:13:20", "u", 2048, i % 2 ? "OK" : "failed", kNoProject);
  }
  // The session counters run over all 120 sessions, while the rows stop at 100 and the 20 oldest
  // are counted as dropped.
  const Status::Counters n = s.counters();
  EXPECT_EQ(n.held, 100);
  EXPECT_EQ(n.dropped, 20);
  EXPECT_EQ(n.sessionNumber, 120);
  EXPECT_EQ(n.okSessions, 60);
  EXPECT_EQ(n.mbWritten, 120);

  const std::vector<String> all = s.recentRows(1000);
  // This must stop the test on failure, because front() and back() need a filled vector. The
  // oldest row still held is number 120 - 100 + 1 = 21.
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(numberOf(all.front()), "120");
  EXPECT_EQ(numberOf(all.back()), "21");
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(numberOf(all[i]), std::to_string(120 - i)) << "newest first, none lost";
  }
  set("historyLength", "20");
  // The setting limits what is shown, not what is held: the 20 newest rows end at number 120 - 20
  // + 1 = 101.
  const std::vector<String> shown = s.shownRows();
  ASSERT_EQ(shown.size(), 20u);
  EXPECT_EQ(numberOf(shown.front()), "120");
  EXPECT_EQ(numberOf(shown.back()), "101");
  set("historyLength", "0");
  EXPECT_TRUE(s.shownRows().empty());
  EXPECT_TRUE(s.recentRows(-3).empty());

  Status few(config());
  few.addSession("20231114", " 22:13:20", "u", 1, "OK", kNoProject);
  EXPECT_EQ(few.recentRows(20).size(), 1u) << "never more than the rows held";
}

TEST_F(StatusTest, HistoryLoadedFromTheSessionsLogItself) {
  set("askForProjectInfo", "true");
  Status live(config());
  live.start();                                  // empty log directory: an empty history
  // The sink has to be in place before the writes below, since it is how `live` learns of sessions
  // logged after its start.
  services().sessionEntries = live.entrySink();  // as the daemon wires it
  EXPECT_EQ(live.counters().held, 0);

  WriterState& w = writerStates().at(1);
  w.startTime = std::time(nullptr);
  w.blocksCurrent = 1000;
  // 1000 - 100 = 900 blocks of 2 KB each, which the counters and rows round down to 1 MB.
  w.blocksRemaining = 100;  // 1800 KB
  SessionsLogConnection c;
  c.user = "anna";
  c.clientUserName = "Anna Berg";
  c.peerName = "10.0.0.7";
  // Blanks test the log's field separation and the other characters test the escaping. The text
  // does not contain "OK", so this session must not count as a success.
  const std::string hostile = "<b>bad</b> & \"x\" o'k";
  ASSERT_EQ(runHoldingWriter(1, [&] { writeSessionsLog(services(), c, "S", "OK"); }), "");
  // Set only after the first session was logged, so the older row has no project texts and the
  // newer one has all four.
  c.projectInfo = {"<i>Anna</i>", "Bo & Co", "-", "\"all\""};
  ASSERT_EQ(runHoldingWriter(1, [&] { writeSessionsLog(services(), c, "SD", hostile); }), "");

  // The sessions log keeps the client's text as it is; the live rows escape it.
  const std::string log = readText(dir / "sessions");
  // Blanks inside a field become underscores, because a blank separates the fields of a log line.
  EXPECT_NE(log.find(" SD <b>bad</b>_&_\"x\"_o'k <i>Anna</i> Bo_&_Co - \"all\"\n"),
            std::string::npos)
      << log;
  Status::Counters n = live.counters();
  EXPECT_EQ(n.held, 2);
  EXPECT_EQ(n.okSessions, 1);
  EXPECT_EQ(n.mbWritten, 1);
  // The live row's user is made of clientUserName and peerName, not of `user`.
  const std::string liveRow = live.recentRows(1).at(0).str();
  EXPECT_NE(liveRow.find(">Anna Berg&#64;10.0.0.7</td>"), std::string::npos) << liveRow;
  EXPECT_NE(liveRow.find(cell("&lt;b&gt;bad&lt;/b&gt; &amp; &quot;x&quot; o&#39;k")),
            std::string::npos)
      << liveRow;

  // Lines whose size is not a number are skipped.
  std::ofstream(dir / "sessions", std::ios::app)
      << "garbage\n20231114 22:13:20 bob 00:00:01 00:00:02 12x S OK\n\n";
  Status loaded(config());
  loaded.loadHistory((dir / "sessions").string());
  // Loaded sessions take numbers and fill rows, but their successes and megabytes go to the
  // earlier counters, so the current ones stay at 0.
  n = loaded.counters();
  EXPECT_EQ(n.held, 2);
  EXPECT_EQ(n.sessionNumber, 2);
  EXPECT_EQ(n.okSessions, 0);
  EXPECT_EQ(n.mbWritten, 0);
  EXPECT_EQ(n.earlierOkSessions, 1);
  EXPECT_EQ(n.earlierMbWritten, 1);

  const std::vector<String> rows = loaded.recentRows(10);
  ASSERT_EQ(rows.size(), 2u);
  // Cut from the log's first line, which is the older session. The newer row is compared with the
  // same values, as startTime stays the same for both writes.
  const std::string date = log.substr(0, 8);
  const std::string time = log.substr(9, 8);
  const std::string colour = "\"<i18n>colorTableCellBackground</i18n>\"";
  // Reloaded rows show the log's user and its time field; '_' is a blank again.
  EXPECT_EQ(rows[0].str(),
            cell("2") + cell(date) + cell(time) + "<td align=\"center\" bgcolor=" + colour +
                ">anna</td><td align=\"right\" bgcolor=" + colour + " nowrap=\"nowrap\">1 MB</td>" +
                cell("&lt;b&gt;bad&lt;/b&gt; &amp; &quot;x&quot; o&#39;k") +
                cell("&lt;i&gt;Anna&lt;/i&gt;") + cell("Bo &amp; Co") + cell("-") +
                cell("&quot;all&quot;"));
  EXPECT_TRUE(rows[1].str().ends_with(cell("OK") + cell("-") + cell("-") + cell("-") + cell("-")))
      << rows[1].str();

  Status none(config());
  // A missing file is no error: loadHistory does not throw and the history stays empty.
  none.loadHistory((dir / "no-such-file").string());
  EXPECT_EQ(none.counters().held, 0);
}

}  // namespace
}  // namespace diduvuvir
