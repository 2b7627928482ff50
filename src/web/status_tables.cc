/*
 * Turns gathered figures, session history and tool versions into HTML text. The table methods
 * fetch their figures afresh on each call and join them from cells and row tags, with
 * describeActivity supplying the two state-dependent cells of a writer's row. The helpers cell and
 * toolRow insert their text unchanged, so foreign text has to be escaped before it reaches them.
 * The i18n markers are left in the result and are not translated here.
 */
#include "web/status_tables.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "config/config.h"
#include "services/services.h"
#include "base/html.h"
#include "web/http_response.h"
#include "web/status.h"
#include "web/status_snapshot.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

// One allocation per cell: the tables have many.
String cell(std::string_view content) {
  // The content is not escaped here, since it may hold i18n markers or a link that must survive as
  // markup.
  constexpr std::string_view kOpen = Status::kCellOpen;
  constexpr std::string_view kClose = Status::kCellClose;
  std::string text;
  text.reserve(kOpen.size() + content.size() + kClose.size());
  text.append(kOpen).append(content).append(kClose);
  return String(std::move(text));
}

// What a figure reads as when there is no store to tell it.
String orUnknown(bool known, long long value) {
  // Adding a number to the empty String turns it into text. A known 0 reads "0", while an unknown
  // figure reads "?" whatever value is passed.
  return known ? String::EMPTY + value : String("?");
}

// The activity text of a writer's row and the content of its last cell.
void describeActivity(const WriterFigures& w, String& text, String& last) {
  // Indexed by the activity's value, so the order must match WriterState and the end must stay at
  // kReading.
  static const char* const kTexts[] = {
      "<i18n>free</i18n>",
      "<i18n>reserved</i18n>",
      "<i18n>blanking CD-RW</i18n> (cdrecord)",
      "<i18n>creating image</i18n> (mkisofs)",
      "<i18n>writing</i18n> (cdrecord)",
      "<i18n>fixating</i18n> (cdrecord)",
      "<i18n>verifying</i18n>",
      "<i18n>reading</i18n>",
  };
  const String percentage = String("&nbsp;") + w.percent + "%";
  // Must come before the last branch, which uses the activity as an index. A value outside the
  // range gives an empty text but still shows the percentage.
  if (w.activity < WriterState::kFree || w.activity > WriterState::kReading) {
    text = String::EMPTY;
    last = percentage;
  } else if (w.activity == WriterState::kFree) {
    text = kTexts[WriterState::kFree];
    last = "&nbsp;";
  } else if (w.activity == WriterState::kReserved) {
    text = kTexts[WriterState::kReserved];
    // reservedBy is empty unless showUsers is on.
    if (!w.reservedBy.isEmpty()) text += " <i18n>by</i18n> " + htmlEscape(w.reservedBy);
    char clock[48];
    // 3725 seconds give 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, so "01:02:05". Hours are
    // not wrapped at 24: 360000 seconds read "100:00:00". This relies on secondsLeft not being
    // negative, which gatherWriters ensures.
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", w.secondsLeft / 3600,
                  w.secondsLeft / 60 % 60, w.secondsLeft % 60);
    last = clock;
  } else {
    text = kTexts[w.activity];
    last = percentage;
  }
}

// Home pages of the tools the About page lists.
constexpr const char* kCdrdaoHome = "https://cdrdao.sourceforge.net/";
constexpr const char* kCdrecordHome = "https://cdrtools.sourceforge.net/private/cdrecord.html";
// The simulated writer is our own virtual drive; its version text names it "dummy".
constexpr const char* kSimulatedCdrecordHome = "https://www.cdrkit.org/";
constexpr const char* kDvdRwToolsHome = "http://fy.chalmers.se/~appro/linux/DVD+RW/";
constexpr const char* kMpg123Home = "https://www.mpg123.de/";
constexpr const char* kOgg123Home = "https://xiph.org/vorbis/";
constexpr const char* kSoxHome = "https://sox.sourceforge.net/";
constexpr const char* kMkisofsHome = "https://www.cdrkit.org/";

// The tag is left open so that a caller can add attributes; each use has to supply the closing
// bracket.
constexpr const char* kTableOpen = "<table bgcolor=\"<i18n>colorTableGrid</i18n>\" border=\"0\"";
// Opens a row only; the code that adds the header cells closes it.
constexpr const char* kHeaderRow = "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n";

// Both arguments go into the link as they are, so a version text must be escaped by the caller.
String toolRow(const char* home, const String& text) {
  return String(Status::kRowOpen) + cell(String("<a href=\"") + home + "\">" + text + "</a>") +
         Status::kRowClose + "\n";
}

}  // namespace

// Builds two rows, connections and projects, each with the current figure and its limit. A missing
// store affects just the open projects, which then read "?"; the value_or keeps the argument valid
// in that case.
String StatusTables::connectionsTable() const {
  const ConnectionFigures f = gatherConnections(services_);
  return String("<tr>\n") + cell("<i18n>Connections</i18n>") +
         cell(String::EMPTY + f.openConnections) + cell(String::EMPTY + f.maxOpenConnections) +
         "</tr><tr>\n" + cell("<i18n>Projects</i18n>") +
         cell(orUnknown(f.openSessions.has_value(), f.openSessions.value_or(0))) +
         cell(String::EMPTY + f.maxOpenSessions) + "</tr>\n";
}

String StatusTables::sessionsTable() const {
  // The setting adds four columns to the six fixed ones. It is read on each call, so a changed
  // configuration shows in the next table.
  const bool projectInfo = settings::askForProjectInfo(services_.config);
  String text = String(kHeaderRow) +
                "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
                "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th>"
                "<th><i18n>Result</i18n></th>";
  if (projectInfo) {
    text +=
        "<th><i18n>Initiator</i18n></th><th><i18n>Addressee</i18n></th>"
        "<th><i18n>Project</i18n></th><th><i18n>Contents</i18n></th>";
  }
  text += "\n</tr>\n";
  // The rows were escaped when they were added.
  for (const String& row : status_.shownRows()) text += String(Status::kRowOpen) + row + "</tr>\n";
  return text;
}

// The first figure counts since the start, the second adds the earlier sessions. Megabytes are
// summed before the whole-number division: 600 earlier and 600 new give 1 GB, where dividing each
// first would give 0. One copy of the counters feeds both columns, so they agree.
String StatusTables::statisticsTable() const {
  const Status::Counters c = status_.counters();
  return String(Status::kRowOpen) + cell("<i18n>Sessions</i18n>") +
         cell(String::EMPTY + c.okSessions) +
         cell(String::EMPTY + (c.okSessions + c.earlierOkSessions)) + Status::kRowClose + "\n" +
         Status::kRowOpen + cell("<i18n>GB written</i18n>") +
         cell(String::EMPTY + c.mbWritten / 1024) +
         cell(String::EMPTY + (c.earlierMbWritten + c.mbWritten) / 1024) + Status::kRowClose + "\n";
}

String StatusTables::storeTable() const {
  // The free space is not shown, so the file system call is skipped. Without a store the sizes are
  // 0, and orUnknown replaces them with "?".
  const StoreFigures f = gatherStore(services_, false);
  return String(Status::kRowOpen) +
         cell(orUnknown(f.present, f.sessionsTotal) + " <i18n>projects</i18n>") +
         cell(String::EMPTY + f.maxMBytesPerSession + " <i18n>MB</i18n> <i18n>per project</i18n>") +
         "</tr><tr>" + cell(orUnknown(f.present, f.sizeInKBytes / 1024) + " <i18n>MB</i18n>") +
         cell(orUnknown(f.present, f.maxSizeInKBytes / 1024) + " <i18n>MB</i18n>") + "</tr>\n";
}

String StatusTables::writersTable() const {
  String text;
  // The range expression is evaluated once, so all rows measure their time left from the same
  // moment.
  for (const WriterFigures& w : gatherWriters(services_, std::time(nullptr))) {
    String activity;
    String last;
    // Both texts come back as finished HTML with the owner's name already escaped; escaping them
    // again below would show the markup as text.
    describeActivity(w, activity, last);
    // The name and the media come from the drive's own inquiry data.
    text += String(Status::kRowOpen) + cell(String::EMPTY + (w.index + 1)) +
            cell(htmlEscape(w.name)) + cell(htmlEscape(w.media)) + Status::kCellOpen + activity +
            Status::kCellClose + cell(last) + Status::kRowClose;
  }
  return text;
}

String StatusTables::aboutPage() const {
  const Config& c = services_.config;
  const String product = HTTPResponse::kProduct;
  String page = String(
                    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                    "\"http://www.w3.org/TR/html4/loose.dtd\">\n") +
                "<html>\n<head>\n<title>" + product +
                " - <i18n>About</i18n></title>\n</head>\n<body>\n" + "<h2 align=\"center\">" +
                product + " Pro " + HTTPResponse::kVersion + "</h2>\n" +
                "<h3 align=\"center\"><a href=\"https://diduvuvir.example.org/\">The " + product +
                " developers</a></h3>\n";

  // The outer table has one row with two cells: the translation table on the left, the tools table
  // on the right. Each piece leaves tags open that a later one closes, so the order of the appends
  // matters.
  page += String(kTableOpen) + " align=\"center\">\n<tr>\n<td valign=\"top\">\n";
  page += String(kTableOpen) + ">\n" + kHeaderRow + "<th><i18n>Translation</i18n></th>\n</tr>\n" +
          Status::kRowOpen + cell("<i18n>Translator(s)</i18n>") + Status::kRowClose + "\n" +
          "</table>\n</td>\n<td valign=\"top\">\n";

  // Version texts are what the tools printed: escaped like any other tool output.
  page += String(kTableOpen) + ">\n" + kHeaderRow + "<th><i18n>The local</i18n> " + product +
          " <i18n>uses</i18n></th>\n</tr>\n";
  // A tool without a version text gets no row. The name is a literal and needs no escaping, the
  // version does. Rows are appended at once, so the order of the calls is the order on the page.
  auto optional = [&page](const char* home, const char* name, const String& version) {
    if (!version.isEmpty()) page += toolRow(home, String(name) + " " + htmlEscape(version));
  };
  optional(kCdrdaoHome, "cdrdao", c.toolVersions().cdrdao);
  // This row and the mkisofs row are written even when the version text is empty, and they show
  // that text without a name in front. The search for "dummy" runs on the raw text and only
  // chooses the link.
  page += toolRow(
      c.toolVersions().cdrecord.indexOf("dummy") >= 0 ? kSimulatedCdrecordHome : kCdrecordHome,
      htmlEscape(c.toolVersions().cdrecord));
  optional(kDvdRwToolsHome, "dvd+rw-tools", c.toolVersions().growisofs);
  optional(kMpg123Home, "mpg123", c.toolVersions().mpg123);
  optional(kOgg123Home, "ogg123", c.toolVersions().ogg123);
  optional(kSoxHome, "sox", c.toolVersions().sox);
  page += toolRow(kMkisofsHome, htmlEscape(c.toolVersions().mkisofs));
  // Closes the tools table, then the right cell, the row and the outer table.
  page += "</table>\n</td>\n</tr>\n</table>\n</body>\n</html>\n";
  return page;
}

}  // namespace diduvuvir
