// The substitutions that turn a template of the web directory into the page sent: the
// text replacement they all use, what a page knows about its request (PageContext), and
// the common substitutions every template receives, in their fixed order.
//
// Every substitution is one pass over the page that builds the new text, so a page
// costs time in proportion to its length, however many markers it holds; a pass whose
// marker the page provably lacks is skipped (page_markers.h).
#pragma once

#include <ctime>
#include <string_view>

#include "base/string_buffer.h"
#include "base/string_class.h"

namespace diduvuvir {

class AcceptLanguage;
class Config;
class PageMarkers;
class StartArguments;

// Fixed texts of the pages.
constexpr const char* kAuthor = "The DIDuvuvir developers";
constexpr const char* kAuthorHome = "http://diduvuvir.example.org/authors.html";
constexpr const char* kProjectHome = "http://diduvuvir.example.org/";

// Replaces every occurrence of `text` in `page` by `value`, scanning from the start and
// going on after each value put in (so a value holding `text` does not loop). Before
// each search the page's length goes to the debug category "HTTPServer::replace".
// Returns whether `text` occurred. REQUIRES: `text` is not empty and does not overlap
// the page's own characters.
bool replace(StringBuffer& page, std::string_view text, std::string_view value);

// What the substitutions of one page know. The references must outlive the context.
struct PageContext {
  Config& config;
  // The reader's languages (getLanguage caches its choice in them).
  AcceptLanguage& languages;
  // The web directory (item httpDir) and the request's document root.
  String webDir;
  String root;
  // The page's file and the URI it was asked for.
  String path;
  String uri;
  // The request's host when it is a plain host name, else empty: only such a host is
  // shown in a page.
  String host;
  // The client's address text.
  String client;
  // Seconds between reloads of the status page; below 1 none.
  int interval = 0;
  // The page answers a form post whose processing succeeded.
  bool posted = false;
};

// The common substitutions, in their order: the directory listing, the shared parts
// head (with the refresh element), header (with the configuration problem box) and
// footer, the style sheet, the logo, the variables (@AUTHOR@, @AUTHORHOME@,
// @CONFIGDIR@/, @HTTPDIR@/, @LANGUAGE@ with @COUNTRY@, @LOCALES@, @SERVER@, @PORT@,
// @PRODUCT@, @PROJECTHOME@, @StringBufferExisting@, @StringBufferNo@, @VERSION@), the
// translation of <i18n> texts, the date and time tags (`now` in local time), ö in UTF-8
// pages, and for start files the arguments parked in `slot`. Throws Exception for a
// missing or mistyped item among httpDir, CSSFile, logoURL and portNo.
void applyCommonSubstitutions(StringBuffer& page, PageContext& context, StartArguments& slot,
                              std::time_t now);
// The same for a page whose markers `markers` describes (page_markers.h), which skips
// the passes of markers the page cannot hold.
void applyCommonSubstitutions(StringBuffer& page, PageMarkers& markers, PageContext& context,
                              StartArguments& slot, std::time_t now);

}  // namespace diduvuvir
