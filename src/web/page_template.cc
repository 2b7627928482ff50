#include "web/page_template.h"

#include <cstdio>
#include <string>

#include "base/html.h"
#include "base/log.h"
#include "config/config.h"
#include "web/accept_language.h"
#include "web/directory_listing.h"
#include "web/http_response.h"
#include "web/localized_file.h"
#include "web/start_arguments.h"
#include "web/translation.h"
#include "web/web_paths.h"

namespace diduvuvir {

namespace {

constexpr const char* kReplaceCategory = "HTTPServer::replace";

bool contains(const StringBuffer& page, std::string_view text) { return page.indexOf(text) >= 0; }

String withOneSlash(const String& dir) {
  const String base = withoutTrailingSlashes(dir);
  return base.endsWith("/") ? base : base + "/";
}

// The directory that holds the page's file: its path up to the last '/'.
String directoryOf(const String& path) {
  const int slash = path.lastIndexOf("/");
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
  const bool error = problem.level >= 100;
  String link;
  if (!uri.startsWith("/config/error")) {
    const String target = problem.help.startsWith("/") || problem.help.startsWith("http://")
                              ? problem.help
                              : String("/config/error/help.html");
    link = String("&nbsp;&nbsp;<a href=\"") + target + "\"><i18n>Solve</i18n>...</a>";
  }
  return String("<table bgcolor=") + (error ? "\"#FF8080\"" : "\"#FFFF80\"") +
         " cellspacing=5 width=\"100%\">\n" + "<tr><td><b>Server Configuration " +
         (error ? "Error" : "Warning") + "</b></td></tr>\n" + "<tr><td>" +
         htmlEscape(problem.text) + link + "</td></tr>\n" + "</table>\n<br>\n";
}

void sharedParts(StringBuffer& page, PageContext& c) {
  if (contains(page, "<head>")) {
    const StringBuffer head = readLocalizedPart(c.languages, underDirectory(c.root, "head"));
    if (head.length() > 0) replace(page, "<head>", head.view());
    if (c.interval >= 1) {
      const String refresh = String("<head>\n") + "<meta http-equiv=\"Refresh\"" + " content=\"" +
                             c.interval + "; url=http://@SERVER@:@PORT@" +
                             "/status.html?interval=" + c.interval + "\">";
      replace(page, "<head>", refresh.view());
    }
  }
  if (contains(page, "href=\"/default.css\"")) {
    replace(page, "href=\"/default.css\"",
            (String("href=\"") + settings::CSSFile(c.config) + "\"").view());
  }
  if (contains(page, "<body>")) {
    const StringBuffer header = readLocalizedPart(c.languages, underDirectory(c.root, "header"));
    if (header.length() > 0) {
      String text(header);
      const Problem problem = c.config.problem().snapshot();
      if (!problem.text.isEmpty()) text += problemBox(problem, c.uri);
      replace(page, "<body>", text.view());
    }
  }
  if (contains(page, "</body>")) {
    const StringBuffer footer = readLocalizedPart(c.languages, underDirectory(c.root, "footer"));
    if (footer.length() > 0) replace(page, "</body>", footer.view());
  }
}

void variables(StringBuffer& page, PageContext& c) {
  replace(page, "@AUTHOR@", kAuthor);
  replace(page, "@AUTHORHOME@", kAuthorHome);
  replace(page, "@CONFIGDIR@/", withOneSlash(c.config.configDir).view());
  replace(page, "@HTTPDIR@/", withOneSlash(c.webDir).view());
  if (contains(page, "<!-- logo -->")) {
    const String logo = settings::logoURL(c.config);
    if (!logo.isEmpty()) {
      replace(page, "<!-- logo -->",
              (String("<img align=\"right\" src=") + "\"" + logo + "\" alt=\"Logo\">").view());
    }
  }
  if (contains(page, "@LANGUAGE@")) {
    replace(page, "@LANGUAGE@", c.languages.getLanguage(c.webDir).view());
    replace(page, "@COUNTRY@", c.languages.country.view());
  }
  if (contains(page, "@LOCALES@")) {
    String locales;
    for (int i = 0; i < c.languages.count(); ++i) {
      const AcceptLanguage::Entry& entry = c.languages.entry(i);
      if (i > 0) locales += ", ";
      locales += entry.languageCode();
      if (entry.hasCountry()) locales += String("_") + entry.countryCode();
    }
    replace(page, "@LOCALES@", locales.view());
  }
  if (!c.host.isEmpty()) replace(page, "@SERVER@", htmlEscape(c.host).view());
  if (contains(page, "@PORT@")) {
    replace(page, "@PORT@", String(std::to_string(settings::portNo(c.config))).view());
  }
  replace(page, "@PRODUCT@", HTTPResponse::kProduct);
  replace(page, "@PROJECTHOME@", kProjectHome);
  replace(page, "@StringBufferExisting@", std::to_string(StringBuffer::liveCount()));
  replace(page, "@StringBufferNo@",
          std::to_string(static_cast<std::uint32_t>(StringBuffer::totalConstructed())));
  replace(page, "@VERSION@", HTTPResponse::kVersion);
}

void dateAndTime(StringBuffer& page, std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  if (contains(page, "<dd/>")) {
    replace(page, "<yyyy/>", std::to_string(local.tm_year + 1900));
    replace(page, "<mm/>", twoDigits(local.tm_mon + 1).view());
    replace(page, "<dd/>", twoDigits(local.tm_mday).view());
  }
  if (contains(page, "<time/>")) {
    replace(
        page, "<time/>",
        (twoDigits(local.tm_hour) + ":" + twoDigits(local.tm_min) + ":" + twoDigits(local.tm_sec))
            .view());
  }
}

}  // namespace

bool replace(StringBuffer& page, std::string_view text, std::string_view value) {
  const std::string_view in = page.view();
  const bool debugging = theLog().debugEnabled(kReplaceCategory);
  std::string out;
  std::size_t pos = 0;
  bool found = false;
  for (;;) {
    // The length the page has at this point of the replacement.
    if (debugging) {
      theLog().debug(kReplaceCategory, "%zu", out.size() + (in.size() - pos));
    }
    const std::size_t at = searchText(in, text, pos);
    if (at == std::string_view::npos) break;
    if (!found) out.reserve(in.size() + value.size());
    found = true;
    out.append(in.substr(pos, at - pos));
    out.append(value);
    pos = at + text.size();
  }
  if (!found) return false;
  out.append(in.substr(pos));
  page.clear();
  page.append(std::string_view(out));
  return true;
}

void applyCommonSubstitutions(StringBuffer& page, PageContext& c, StartArguments& slot,
                              std::time_t now) {
  if (contains(page, "<!-- directory -->")) {
    const int slash = c.uri.lastIndexOf("/");
    const String heading = c.uri.substring(0, slash + 1);
    const String listing = directoryListing(directoryOf(c.path), heading, now);
    if (!listing.isEmpty()) replace(page, "<!-- directory -->", listing.view());
  }
  sharedParts(page, c);
  variables(page, c);
  translate(c.languages, c.webDir, page);
  dateAndTime(page, now);
  if (contains(page, "utf-8")) replace(page, "\xF6", "\xC3\xB6");
  if (c.path.endsWith(".jnlp")) slot.insertInto(page, c.client);
}

}  // namespace diduvuvir
