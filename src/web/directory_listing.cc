/*
 * Reads a directory entry by entry and builds an HTML table from it in one pass, without sorting.
 * An entry whose details cannot be read still gets its row.
 */
#include "web/directory_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>

#include "base/unique_handle.h"
#include "base/html.h"

namespace diduvuvir {

namespace {

String listingTime(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[80];
  std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return String(text);
}

}  // namespace

String directoryListing(const String& dir, const String& heading, std::time_t now) {
  UniqueDir handle(::opendir(dir.c_str()));
  // A null handle means that opendir() failed. An empty directory still gives the heading and the
  // table, so an empty result tells the two apart.
  if (!handle) return String();
  String out = String("<h1>Directory ") + htmlEscape(heading) + "</h1>\n" + "<table>\n" +
               "<tr><th><i18n>Name</i18n></th>" + "<th><i18n>Date</i18n></th>" +
               "<th><i18n>Size</i18n></th></tr>\n";
  // readdir() returns bare names, which stat() would look up in the working directory without this
  // prefix.
  const String base = dir.endsWith("/") ? dir : dir + "/";
  while (struct dirent* entry = ::readdir(handle.get())) {
    const String name(entry->d_name);
    struct stat status {};
    // These defaults stay when stat() fails, for instance on a symbolic link whose target is gone,
    // because stat() follows links.
    std::time_t when = now;
    long long size = 0;
    bool directory = false;
    if (::stat((base + name).c_str(), &status) == 0) {
      when = status.st_mtime;
      size = static_cast<long long>(status.st_size);
      directory = S_ISDIR(status.st_mode);
    }
    // Escaped once and used for both the link target and the visible text, so the '/' of a
    // directory appears in both.
    const String shown = htmlEscape(name) + (directory ? "/" : "");
    out += String("<tr><td><a href=\"") + shown + "\">" + shown + "</a></td><td align=\"right\">" +
           listingTime(when) + "</td><td align=\"right\">" + size + "</td></tr>\n";
  }
  out += "</table>\n";
  return out;
}

}  // namespace diduvuvir
