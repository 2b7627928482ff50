// Tests of the status page's tables, the About page and the machine-readable status,
// built from a bundle of shared objects of their own: the figures they show, the "?" of
// a missing store, the owner of a reservation only with showUsers, and client and tool
// texts that must not turn into markup.
#include "web/status_tables.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/activity_log_test_util.h"
#include "services/connection_state.h"
#include "spool/store.h"
#include "web/status.h"
#include "web/status_json.h"
#include "web/status_snapshot.h"
#include "writers/writer_queues.h"
#include "writers/writer_state.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The four project fields in the order initiator, addressee, project and contents, for sessions
// that carry none.
const std::array<String, 4> kNoProject{"-", "-", "-", "-"};
// Combines a tag with both kinds of quotes, so that it could break out of element text and out of
// an attribute.
constexpr const char* kHostile = "<script>alert('x')</script>\"%0A";
// The percent sign stays as it is, because it has no meaning in HTML.
constexpr const char* kHostileEscaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot;%0A";

// Spelled out instead of using the constants of Status, so that a change to the real cell markup
// makes these tests fail.
std::string cell(const std::string& content) {
  return "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">" + content + "</td>";
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// anything reads it.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

bool contains(const String& text, const std::string& part) {
  return text.str().find(part) != std::string::npos;
}

// Two configured writers, a spool of its own, and the status history; items changed
// per test with set().
class StatusTablesTest : public ::testing::Test, public testing_util::LogDirFixture {
 protected:
  // The spool directory has to exist before a test first asks for the store. The second writer's
  // name carries markup, so each test of the writers table also checks escaping.
  StatusTablesTest() : status(config()), tables(services(), status) {
    fs::create_directories(dir / "spool");
    set("spoolDir", (dir / "spool").string());
    config().writers[0].name = "ACME RW-9 1.0";
    config().writers[0].media = "CD-R, CD-RW";
    config().writers[0].speedCDR = 8;
    config().writers[1].name = "Evil <b>drive</b>";
    config().writers[1].media = "CD-R";
    config().writers[1].speedCDR = 8;
    config().writerCount = 2;
  }

  // A spool directory that does not exist: the store cannot be built. Only before the
  // store's first use: a store once built stays in its slot.
  void withoutStore() { set("spoolDir", (dir / "missing").string()); }

  // Declared before the tables, which keep a reference to it: it is built first and destroyed
  // last.
  Status status;
  StatusTables tables;
};

TEST_F(StatusTablesTest, ConnectionsTable) {
  set("maxOpenConnections", "7");
  set("maxOpenSessions", "4");
  {
    // Takes the same lock as gatherConnections does when it reads the figure.
    std::lock_guard guard(services().connections.lock);
    services().connections.openConnections = 3;
  }
  // A store without sessions shows "0" for the open projects, in contrast to the "?" of the next
  // test.
  EXPECT_EQ(tables.connectionsTable().str(),
            "<tr>\n" + cell("<i18n>Connections</i18n>") + cell("3") + cell("7") + "</tr><tr>\n" +
                cell("<i18n>Projects</i18n>") + cell("0") + cell("4") + "</tr>\n");
}

TEST_F(StatusTablesTest, ConnectionsTableWithoutStore) {
  // Must run before the table is built, since building it is the first use of the store.
  withoutStore();
  set("maxOpenSessions", "4");
  // Only the open projects become unknown; their limit comes from the configuration and still
  // reads 4.
  EXPECT_TRUE(
      contains(tables.connectionsTable(), cell("<i18n>Projects</i18n>") + cell("?") + cell("4")));
}

TEST_F(StatusTablesTest, StoreTable) {
  set("maxMBytesPerSession", "650");
  // The test sets no maximum size, so the expected figure is taken from the store itself and
  // rounded down to MB as the table does.
  const Store& store = services().store.get();
  const std::string maxMB = std::to_string(store.maxSizeInKBytes() / 1024);
  EXPECT_EQ(tables.storeTable().str(), "<tr>" + cell("0 <i18n>projects</i18n>") +
                                           cell("650 <i18n>MB</i18n> <i18n>per project</i18n>") +
                                           "</tr><tr>" + cell("0 <i18n>MB</i18n>") +
                                           cell(maxMB + " <i18n>MB</i18n>") + "</tr>\n");
}

TEST_F(StatusTablesTest, StoreTableWithoutStoreShowsQuestionMarks) {
  // The number of projects, the space used and the maximum all turn into "?", while the 650 MB per
  // project stays because it is a configuration item.
  withoutStore();
  set("maxMBytesPerSession", "650");
  EXPECT_EQ(tables.storeTable().str(), "<tr>" + cell("? <i18n>projects</i18n>") +
                                           cell("650 <i18n>MB</i18n> <i18n>per project</i18n>") +
                                           "</tr><tr>" + cell("? <i18n>MB</i18n>") +
                                           cell("? <i18n>MB</i18n>") + "</tr>\n");
}

TEST_F(StatusTablesTest, StatisticsSinceStartAndSinceTheLogBegan) {
  // The sessions log at start: two OK sessions of 1.5 GB each and a failed one.
  writeText(dir / "sessions",
            "20231114 10:00:00 anna 1 1 1610612736 1 OK - - - -\n"
            "20231114 11:00:00 anna 1 1 1610612736 1 OK - - - -\n"
            "20231114 12:00:00 bo 1 1 999999999 1 failed - - - -\n");
  // Fills the earlier counters: 1610612736 bytes are 1536 MB, so the two good sessions make 3072
  // MB. The failed line adds nothing.
  status.loadHistory((dir / "sessions").string());
  // Sizes are in KB here, so this is 2048 MB. A result with more text after "OK" still counts as
  // one good session, and its size is not multiplied by the copies.
  status.addSession("20231115", "09:00:00", "cy", 2 * 1024 * 1024, "OK (2 copies)", kNoProject);
  // A failed session must change neither the session count nor the gigabytes.
  status.addSession("20231115", "10:00:00", "cy", 5 * 1024 * 1024, "medium error", kNoProject);
  // Since the start there is 1 session with 2048 / 1024 = 2 GB. In total there are 1 + 2 = 3
  // sessions with (3072 + 2048) / 1024 = 5 GB.
  EXPECT_EQ(tables.statisticsTable().str(),
            "<tr>" + cell("<i18n>Sessions</i18n>") + cell("1") + cell("3") + "</tr>\n" + "<tr>" +
                cell("<i18n>GB written</i18n>") + cell("2") + cell("5") + "</tr>\n");
}

TEST_F(StatusTablesTest, SessionsTable) {
  const std::string header =
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
      "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
      "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>";
  const std::string projectHeader =
      "<th><i18n>Initiator</i18n></th><th><i18n>Addressee</i18n></th>"
      "<th><i18n>Project</i18n></th><th><i18n>Contents</i18n></th>";
  // More sessions than the largest table expected below. The hostile user comes last, so it lands
  // in the first row, as the newest session is listed first.
  for (int i = 1; i <= 120; ++i) {
    status.addSession("20231114", "10:00:00", i == 120 ? kHostile : "anna", 1, "OK", kNoProject);
  }

  struct Case {
    const char* historyLength;
    bool projectInfo;
    // The number shown in the first row and how many rows are expected. A history length of 500
    // yields 100 rows although 120 sessions were added; a length of 0 yields the header alone.
    int firstRow, rows;
  } cases[] = {{"20", false, 120, 20}, {"0", false, 0, 0}, {"500", true, 120, 100}};
  for (const Case& c : cases) {
    set("historyLength", c.historyLength);
    set("askForProjectInfo", c.projectInfo ? "true" : "false");
    const String table = tables.sessionsTable();
    // The end of the header row follows the optional project columns, so it is added last in both
    // forms.
    const std::string expectedHeader = header + (c.projectInfo ? projectHeader : "") + "\n</tr>\n";
    ASSERT_EQ(table.str().substr(0, expectedHeader.size()), expectedHeader) << c.historyLength;
    std::string rows;
    // The expected rows come from recentRows with an explicit count, so the test covers how the
    // configured length selects them, not the format of a row.
    for (const String& row : status.recentRows(c.rows)) rows += "<tr>" + row.str() + "</tr>\n";
    EXPECT_EQ(table.str(), expectedHeader + rows) << c.historyLength;
    if (c.rows > 0) {
      // The search starts behind the header, and the opening row tag is 4 characters long. Finding
      // the number cell exactly there proves that session 120 opens the first row.
      EXPECT_EQ(table.str().find(cell(std::to_string(c.firstRow)), expectedHeader.size()),
                expectedHeader.size() + 4)
          << "newest first";
      // Checked only when rows are shown, because the hostile user is absent from an empty table.
      EXPECT_TRUE(contains(table, kHostileEscaped));
      EXPECT_FALSE(contains(table, "<script>"));
    }
  }
}

TEST_F(StatusTablesTest, WritersTableShowsEachActivity) {
  // The deadlines below lie 5 seconds before this, so the time left is 00:00:00 however long the
  // test takes.
  const std::time_t now = std::time(nullptr);
  struct Case {
    int activity;
    int percent;
    std::time_t deadline;
    bool showUsers;
    std::string text, last;
  } cases[] = {
      {0, 0, 0, true, "<i18n>free</i18n>", "&nbsp;"},
      {1, 0, now - 5, true, "<i18n>reserved</i18n> <i18n>by</i18n> " + std::string(kHostileEscaped),
       "00:00:00"},
      {1, 0, now - 5, false, "<i18n>reserved</i18n>", "00:00:00"},
      {2, 10, 0, true, "<i18n>blanking CD-RW</i18n> (cdrecord)", "&nbsp;10%"},
      {3, 20, 0, true, "<i18n>creating image</i18n> (mkisofs)", "&nbsp;20%"},
      {4, 30, 0, true, "<i18n>writing</i18n> (cdrecord)", "&nbsp;30%"},
      {5, 40, 0, true, "<i18n>fixating</i18n> (cdrecord)", "&nbsp;40%"},
      {6, 50, 0, true, "<i18n>verifying</i18n>", "&nbsp;50%"},
      {7, 60, 0, true, "<i18n>reading</i18n>", "&nbsp;60%"},
      {8, 70, 0, true, "", "&nbsp;70%"},
  };
  for (const Case& c : cases) {
    set("showUsers", c.showUsers ? "true" : "false");
    // The same writer serves all cases and keeps its state between them, so each pass sets every
    // field that its row depends on.
    WriterState& w = writerStates().at(0);
    w.activity = c.activity;
    w.percent = c.percent;
    w.deadline = c.deadline;
    // Set for each activity, not just the reserved one, so the full comparison also proves that
    // the owner never appears in the other rows.
    w.setReservedBy(kHostile);
    // The second writer is never touched and must stay free throughout. Comparing the whole text
    // also fixes that these rows have no line feed between them.
    EXPECT_EQ(tables.writersTable().str(),
              "<tr>" + cell("1") + cell("ACME RW-9 1.0") + cell("CD-R, CD-RW") + cell(c.text) +
                  cell(c.last) + "</tr>" + "<tr>" + cell("2") +
                  cell("Evil &lt;b&gt;drive&lt;/b&gt;") + cell("CD-R") + cell("<i18n>free</i18n>") +
                  cell("&nbsp;") + "</tr>")
        << c.activity << " showUsers " << c.showUsers;
  }
}

TEST_F(StatusTablesTest, ReservationShowsTheTimeLeft) {
  WriterState& w = writerStates().at(1);
  w.activity = WriterState::kReserved;
  w.deadline = std::time(nullptr) + 3725;  // 1 h 2 min 5 s
  // Built once, because two calls could fall on either side of a full second and each miss the
  // value it is compared with.
  const String table = tables.writersTable();
  // A second may pass between setting the deadline and building the table.
  EXPECT_TRUE(contains(table, cell("01:02:05")) || contains(table, cell("01:02:04")))
      << table.str();
}

TEST_F(StatusTablesTest, AboutPageListsTheDetectedTools) {
  // The word "dummy" in this text is what makes the page choose the other link.
  config().toolVersions().cdrecord = "Cdrecord-dummy 2.01 (virtual drive)";
  config().toolVersions().mkisofs = "mkisofs 1.1.11 <script>x</script>";
  // Repeats the tool's name on purpose: the page puts "sox" in front of the version text, so the
  // row reads "sox sox: SoX v14.4.2".
  config().toolVersions().sox = "sox: SoX v14.4.2";
  const String page = tables.aboutPage();
  const std::string text = page.str();
  // A backward search from position 0 can match only at the very start, so this tests what the
  // page begins with.
  EXPECT_EQ(text.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"", 0), 0u);
  EXPECT_TRUE(contains(page, "<title>DIDuvuvir - <i18n>About</i18n></title>\n"));
  EXPECT_TRUE(contains(page, "<h2 align=\"center\">DIDuvuvir Pro 2.6.7</h2>"));
  EXPECT_TRUE(contains(page, "<i18n>Translator(s)</i18n>"));
  EXPECT_TRUE(contains(page, "<i18n>The local</i18n> DIDuvuvir <i18n>uses</i18n>"));
  EXPECT_TRUE(contains(page, "<table bgcolor=\"<i18n>colorTableGrid</i18n>\" border=\"0\""));
  // The two closing tags with their line feeds are 8 characters each, 16 together.
  EXPECT_EQ(text.substr(text.size() - 16), "</body>\n</html>\n");

  // Tools without a version text are left out; the rest keep their order.
  EXPECT_FALSE(contains(page, ">cdrdao"));
  // The leading bracket ties the match to the start of a link's text, so a name inside an address
  // would not count.
  EXPECT_FALSE(contains(page, ">mpg123"));
  EXPECT_FALSE(contains(page, ">ogg123"));
  EXPECT_FALSE(contains(page, ">dvd+rw-tools"));
  const std::size_t cdrecord = text.find(">Cdrecord-dummy 2.01 (virtual drive)</a>");
  const std::size_t sox = text.find(">sox sox: SoX v14.4.2</a>");
  const std::size_t mkisofs = text.find(">mkisofs 1.1.11 &lt;script&gt;x&lt;/script&gt;</a>");
  ASSERT_NE(cdrecord, std::string::npos) << text;
  ASSERT_NE(sox, std::string::npos) << text;
  ASSERT_NE(mkisofs, std::string::npos) << text;
  // Tools whose version text is empty leave no gap, so these three follow each other in the order
  // in which aboutPage adds them.
  EXPECT_LT(cdrecord, sox);
  EXPECT_LT(sox, mkisofs);
  EXPECT_FALSE(contains(page, "<script>"));

  // The simulated writer links elsewhere than the real one.
  const auto linkBefore = [&text](std::size_t at) {
    // Searches backwards from the tool's text to the nearest link start. The following search
    // skips the 6 characters up to and including the opening quote, so it stops at the closing
    // one.
    const std::size_t href = text.rfind("href=\"", at);
    return text.substr(href, text.find('"', href + 6) - href);
  };
  // Kept as a copy from the first page, before the version text is changed and a second page is
  // built.
  const std::string dummyLink = linkBefore(cdrecord);
  config().toolVersions().cdrecord = "Cdrecord 2.01";
  const std::string real = tables.aboutPage().str();
  const std::size_t realAt = real.find(">Cdrecord 2.01</a>");
  ASSERT_NE(realAt, std::string::npos);
  // Repeats the search by hand, since linkBefore is bound to the text of the first page.
  const std::size_t href = real.rfind("href=\"", realAt);
  EXPECT_NE(real.substr(href, real.find('"', href + 6) - href), dummyLink);
}

TEST_F(StatusTablesTest, MissingItemFailsTheTable) {
  // A configuration without the item: the table fails, as the page that asked for it.
  testing_util::TestServices bare;
  // The bundle below borrows everything else from the bare services, so the missing items are the
  // only reason for the table to fail.
  Config fresh;  // no items at all
  Services services{.config = fresh,
                    .accounts = bare.accounts,
                    .store = bare.store,
                    .writerStates = bare.writerStates,
                    .queues = bare.queues,
                    .connections = bare.connections,
                    .recordingCounters = bare.recordingCounters,
                    .requestReload = {},
                    .sessionEntries = {}};
  Status s(fresh);
  StatusTables t(services, s);
  try {
    t.connectionsTable();
    // Without this the test would pass if no exception came at all.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // Names this item because gatherConnections reads it before maxOpenSessions, which is missing
    // as well.
    EXPECT_EQ(e.message, "maxOpenConnections does not exist");
  }
}

// ---- The machine-readable status ----

TEST_F(StatusTablesTest, JsonCarriesWhatThePageShows) {
  set("showUsers", "true");
  set("askForProjectInfo", "true");
  set("historyLength", "10");
  set("maxOpenConnections", "7");
  WriterState& w = writerStates().at(0);
  w.activity = WriterState::kWriting;
  w.percent = 42;
  w.fifo = 97;
  w.setMediumType("CD-RW");
  WriterState& r = writerStates().at(1);
  r.activity = WriterState::kReserved;
  // Ten minutes ahead; the check further down accepts 590 seconds or more, which leaves room for a
  // slow run.
  r.deadline = std::time(nullptr) + 600;
  r.setReservedBy("anna@10.0.0.7");
  WriterQueues& queues = services().queues.get();
  // Both jobs are expected in the first writer's queue, in the order they were added, with ranks 0
  // and 1.
  queues.enqueue(100, "CD-R", 1);
  queues.enqueue(200, "CD-R", 1);
  // 2048 KB appear as kilobytes in the session itself and as 2 MB in the sum since the start.
  status.addSession("20231114", "10:00:00", "anna", 2048, "OK", {"A", "B", "Pics", "all"});
  // Level 50 has to arrive as a warning, which the document expresses by a false error flag.
  config().problem().raise(50, "a warning", "some help");

  const json doc = json::parse(statusJson(takeSnapshot(services(), status)).str());
  EXPECT_EQ(doc["server"]["name"], "DIDuvuvir");
  EXPECT_EQ(doc["connections"]["max"], 7);
  EXPECT_EQ(doc["projects"]["open"], 0);
  ASSERT_EQ(doc["writers"].size(), 2u);
  const json& w0 = doc["writers"][0];
  // Numbers count from 1 in the document, although the writer's index is 0.
  EXPECT_EQ(w0["number"], 1);
  EXPECT_EQ(w0["name"], "ACME RW-9 1.0");
  EXPECT_EQ(w0["activity"], "writing");
  EXPECT_EQ(w0["percent"], 42);
  EXPECT_EQ(w0["fifo"], 97);
  EXPECT_EQ(w0["medium"], "CD-RW");
  // The item showUsers is on, but this writer is writing and not reserved, so the key is left out.
  EXPECT_FALSE(w0.contains("reservedBy"));
  // Parsed values are compared, so the order of the keys within a job does not matter while the
  // order of the jobs does.
  EXPECT_EQ(w0["queue"], json::parse(R"([{"rank":0,"job":100},{"rank":1,"job":200}])"));
  const json& w1 = doc["writers"][1];
  EXPECT_EQ(w1["activity"], "reserved");
  EXPECT_EQ(w1["reservedBy"], "anna@10.0.0.7");
  EXPECT_GE(w1["secondsLeft"].get<int>(), 590);
  const json& session = doc["sessions"]["recent"].at(0);
  EXPECT_EQ(session["number"], 1);
  EXPECT_EQ(session["user"], "anna");
  EXPECT_EQ(session["kilobytes"], 2048);
  EXPECT_EQ(session["ok"], true);
  EXPECT_EQ(session["project"]["project"], "Pics");
  EXPECT_EQ(doc["sessions"]["sinceStart"], json::parse(R"({"ok":1,"mb":2})"));
  ASSERT_TRUE(doc["store"].is_object());
  EXPECT_EQ(doc["store"]["projects"], 0);
  EXPECT_TRUE(doc["store"]["diskFreeKB"].is_number());
  EXPECT_EQ(doc["problem"]["text"], "a warning");
  EXPECT_EQ(doc["problem"]["error"], false);
}

TEST_F(StatusTablesTest, JsonHidesUsersAndSurvivesHostileTexts) {
  set("showUsers", "false");
  set("askForProjectInfo", "false");
  WriterState& r = writerStates().at(0);
  r.activity = WriterState::kReserved;
  // The owner is stored although showUsers is off, so its absence below comes from the setting and
  // not from missing data.
  r.setReservedBy("anna@10.0.0.7");
  // Not UTF-8, quotes, a line feed and markup: the document must still parse.
  status.addSession("2023\xff", "10:00:00", "anna", 1, "bad \xc3 \"x\"\n<script>", kNoProject);
  // Still early enough: the snapshot below is the first to ask for the store.
  withoutStore();

  // Parsing throws on a malformed document, so this line already tests that the hostile texts were
  // encoded correctly.
  const json doc = json::parse(statusJson(takeSnapshot(services(), status)).str());
  EXPECT_FALSE(doc["writers"][0].contains("reservedBy"));
  const json& session = doc["sessions"]["recent"].at(0);
  // The setting hides the user of finished sessions too, not just the owner of a reservation.
  EXPECT_FALSE(session.contains("user"));
  EXPECT_FALSE(session.contains("project"));
  // The stray byte comes back as the UTF-8 replacement character, EF BF BD. Quotes, line feed and
  // markup return unchanged, since JSON needs its own escaping and not that of HTML.
  EXPECT_EQ(session["result"], "bad \xef\xbf\xbd \"x\"\n<script>");
  // A missing store is given as null and not as an object of zeros, so a reader can tell it from
  // an empty one.
  EXPECT_TRUE(doc["store"].is_null());
  EXPECT_TRUE(doc["projects"]["open"].is_null());
  EXPECT_TRUE(doc["problem"].is_null());
}

}  // namespace
}  // namespace diduvuvir
