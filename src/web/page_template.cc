/*
 * Fills in a page template by running a fixed series of text replacements over one StringBuffer.
 * The page and the PageMarkers made from it travel together through the directory listing,
 * sharedParts, variables, translate and dateAndTime, and the replacements in those helpers go
 * through the markers object so that its knowledge keeps step with the text. The order carries
 * meaning: text put in early may itself hold markers, which later passes then fill in. A value
 * that is missing or empty mostly leaves its marker standing in the page.
 */
#include "web/page_template.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/html.h"
#include "base/log.h"
#include "config/config.h"
#include "web/accept_language.h"
#include "web/directory_listing.h"
#include "web/http_response.h"
#include "web/localized_file.h"
#include "web/page_markers.h"
#include "web/start_arguments.h"
#include "web/translation.h"
#include "web/web_paths.h"

namespace diduvuvir {

namespace {

// Trims first and then adds, so "/etc/DIDuvuvir//" gives "/etc/DIDuvuvir/". A base that still ends
// in '/' after trimming is returned as it is and gets no second one.
String withOneSlash(const String& dir) {
  const String base = withoutTrailingSlashes(dir);
  return base.endsWith("/") ? base : base + "/";
}

// The directory that holds the page's file: its path up to the last '/'.
String directoryOf(const String& path) {
  const int slash = path.lastIndexOf("/");
  // The test covers both -1, no slash at all, and 0, a file directly under the root: "/a.html"
  // gives "/", "/docs/page.html" gives "/docs".
  return slash <= 0 ? String("/") : path.substring(0, slash);
}

String twoDigits(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", n);
  return String(text);
}

// The text is the message of what failed: it quotes configuration values and what tools
// printed, so it is escaped like any text from outside. The help is our own markup.
String problemBox(const Problem& problem, const String& uri) {
  // Level 100 is the border: from there on the box is red and says Error, below it is yellow and
  // says Warning.
  const bool error = problem.level >= 100;
  String link;
  if (!uri.startsWith("/config/error")) {
    // The help serves as link target when it looks like a path or an http address; other help,
    // such as a sentence, leads to the general help page.
    const String target = problem.help.startsWith("/") || problem.help.startsWith("http://")
                              ? problem.help
                              : String("/config/error/help.html");
    // The i18n element is resolved by translate, which runs after the box has been put in.
    link = String("&nbsp;&nbsp;<a href=\"") + target + "\"><i18n>Solve</i18n>...</a>";
  }
  return String("<table bgcolor=") + (error ? "\"#FF8080\"" : "\"#FFFF80\"") +
         " cellspacing=5 width=\"100%\">\n" + "<tr><td><b>Server Configuration " +
         (error ? "Error" : "Warning") + "</b></td></tr>\n" + "<tr><td>" +
         htmlEscape(problem.text) + link + "</td></tr>\n" + "</table>\n<br>\n";
}

void sharedParts(StringBuffer& page, PageMarkers& m, PageContext& c) {
  if (m.contains(page, "<head>")) {
    const StringBuffer head = readLocalizedPart(c.languages, underDirectory(c.root, "head"));
    if (head.length() > 0) m.replace(page, "<head>", head.view());
    // Works on the "<head>" that the shared head brought in, or the template's own if there is no
    // such part. The value starts with "<head>" again, which puts the refresh element first in the
    // head; @SERVER@ and @PORT@ in it are left for variables().
    if (c.interval >= 1) {
      const String refresh = String("<head>\n") + "<meta http-equiv=\"Refresh\"" + " content=\"" +
                             c.interval + "; url=http://@SERVER@:@PORT@" +
                             "/status.html?interval=" + c.interval + "\">";
      m.replace(page, "<head>", refresh.view());
    }
  }
  if (m.contains(page, "href=\"/default.css\"")) {
    m.replace(page, "href=\"/default.css\"",
              (String("href=\"") + settings::CSSFile(c.config) + "\"").view());
  }
  if (m.contains(page, "<body>")) {
    const StringBuffer header = readLocalizedPart(c.languages, underDirectory(c.root, "header"));
    if (header.length() > 0) {
      String text(header);
      // One snapshot serves both the test and the box, so both speak of the same problem. The box
      // rides on the header: without a header part it is not shown.
      const Problem problem = c.config.problem().snapshot();
      if (!problem.text.isEmpty()) text += problemBox(problem, c.uri);
      m.replace(page, "<body>", text.view());
    }
  }
  if (m.contains(page, "</body>")) {
    const StringBuffer footer = readLocalizedPart(c.languages, underDirectory(c.root, "footer"));
    if (footer.length() > 0) m.replace(page, "</body>", footer.view());
  }
}

void variables(StringBuffer& page, PageMarkers& m, PageContext& c) {
  m.replace(page, "@AUTHOR@", kAuthor);
  m.replace(page, "@AUTHORHOME@", kAuthorHome);
  // The values are only made for a page that may need them.
  if (m.mayContain("@CONFIGDIR@/")) {
    // The marker includes the slash, and withOneSlash supplies exactly that one again. A bare
    // @CONFIGDIR@ is left alone.
    m.replace(page, "@CONFIGDIR@/", withOneSlash(c.config.configDir).view());
  }
  if (m.mayContain("@HTTPDIR@/")) m.replace(page, "@HTTPDIR@/", withOneSlash(c.webDir).view());
  if (m.contains(page, "<!-- logo -->")) {
    // Must run before the @SERVER@ and @PORT@ passes, since the configured URL may hold these
    // variables.
    const String logo = settings::logoURL(c.config);
    if (!logo.isEmpty()) {
      m.replace(page, "<!-- logo -->",
                (String("<img align=\"right\" src=") + "\"" + logo + "\" alt=\"Logo\">").view());
    }
  }
  if (m.contains(page, "@LANGUAGE@")) {
    // getLanguage has to come first, as it caches its choice in c.languages, where the country is
    // then read. @COUNTRY@ is filled in just on pages that also hold @LANGUAGE@.
    m.replace(page, "@LANGUAGE@", c.languages.getLanguage(c.webDir).view());
    m.replace(page, "@COUNTRY@", c.languages.country.view());
  }
  if (m.contains(page, "@LOCALES@")) {
    String locales;
    for (int i = 0; i < c.languages.count(); ++i) {
      const AcceptLanguage::Entry& entry = c.languages.entry(i);
      if (i > 0) locales += ", ";
      locales += entry.languageCode();
      if (entry.hasCountry()) locales += String("_") + entry.countryCode();
    }
    m.replace(page, "@LOCALES@", locales.view());
  }
  if (!c.host.isEmpty() && m.mayContain("@SERVER@")) {
    m.replace(page, "@SERVER@", htmlEscape(c.host).view());
  }
  if (m.contains(page, "@PORT@")) {
    m.replace(page, "@PORT@", String(std::to_string(settings::portNo(c.config))).view());
  }
  m.replace(page, "@PRODUCT@", HTTPResponse::kProduct);
  m.replace(page, "@PROJECTHOME@", kProjectHome);
  if (m.mayContain("@StringBufferExisting@")) {
    m.replace(page, "@StringBufferExisting@", std::to_string(StringBuffer::liveCount()));
  }
  if (m.mayContain("@StringBufferNo@")) {
    m.replace(page, "@StringBufferNo@",
              std::to_string(static_cast<std::uint32_t>(StringBuffer::totalConstructed())));
  }
  m.replace(page, "@VERSION@", HTTPResponse::kVersion);
}

void dateAndTime(StringBuffer& page, PageMarkers& m, std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  // The day tag stands for the whole date: a page with <yyyy/> or <mm/> but no <dd/> keeps them.
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  if (m.contains(page, "<dd/>")) {
    m.replace(page, "<yyyy/>", std::to_string(local.tm_year + 1900));
    m.replace(page, "<mm/>", twoDigits(local.tm_mon + 1).view());
    m.replace(page, "<dd/>", twoDigits(local.tm_mday).view());
  }
  if (m.contains(page, "<time/>")) {
    m.replace(
        page, "<time/>",
        (twoDigits(local.tm_hour) + ":" + twoDigits(local.tm_min) + ":" + twoDigits(local.tm_sec))
            .view());
  }
}

}  // namespace

bool replace(StringBuffer& page, std::string_view text, std::string_view value) {
  std::vector<std::size_t> sites;
  return replaceRecordingSites(page, text, value, sites);
}

void applyCommonSubstitutions(StringBuffer& page, PageContext& c, StartArguments& slot,
                              std::time_t now) {
  PageMarkers markers(page.view());
  applyCommonSubstitutions(page, markers, c, slot, now);
}

void applyCommonSubstitutions(StringBuffer& page, PageMarkers& m, PageContext& c,
                              StartArguments& slot, std::time_t now) {
  if (m.contains(page, "<!-- directory -->")) {
    // The heading comes from the URI and the listed directory from the file path:
    // "/docs/page.html" is headed "/docs/".
    const int slash = c.uri.lastIndexOf("/");
    const String heading = c.uri.substring(0, slash + 1);
    const String listing = directoryListing(directoryOf(c.path), heading, now);
    if (!listing.isEmpty()) m.replace(page, "<!-- directory -->", listing.view());
  }
  sharedParts(page, m, c);
  variables(page, m, c);
  if (m.contains(page, "<i18n>")) {
    // translate changes the page without telling m, so what m knows about absent markers no longer
    // holds and has to be dropped.
    translate(c.languages, c.webDir, page);
    // Few passes follow, each cheaper than a scan of the translated page.
    m.forget();
  }
  dateAndTime(page, m, now);
  // 0xF6 is ö in ISO 8859-1 and cannot occur in well-formed UTF-8, so characters already encoded
  // as UTF-8 are not touched.
  if (m.contains(page, "utf-8")) m.replace(page, "\xF6", "\xC3\xB6");
  // Comes last because insertInto changes the page behind m's back as well.
  if (c.path.endsWith(".jnlp")) slot.insertInto(page, c.client);
}

}  // namespace diduvuvir
