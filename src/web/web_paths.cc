/*
 * Maps a request's host and URI to places below the web directory, using string checks and stat
 * calls. documentRoot lets a host into a path only after isPlainHostName accepts it, and
 * clientStartPage probes for the client's files through exists. No result is kept, so installing
 * or removing a file shows at the next call.
 */
#include "web/web_paths.h"

#include <sys/stat.h>

#include "config/config.h"

namespace diduvuvir {

namespace {

// True for a directory as well as a file; any failure of stat counts as absent.
bool exists(const String& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool isDirectory(const String& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

}  // namespace

bool isPlainHostName(const String& host) {
  std::string_view text = host.view();
  // The split is at the first colon, so a second one, as in "a:1:2", lands in the port and fails
  // the digit test.
  const std::size_t colon = text.find(':');
  std::string_view name = text.substr(0, colon);
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (!isHostCharacter(c)) return false;
  }
  if (colon == std::string_view::npos) return true;
  std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

String underDirectory(const String& dir, const String& rest) {
  String base = withoutTrailingSlashes(dir);
  // One slash survives the trimming of "/", and joining it as it is would turn "/" and "a" into
  // "//a".
  if (base.equals("/")) base = "";
  std::string_view tail = rest.view();
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  return withoutTrailingSlashes(base + "/" + tail);
}

String documentRoot(const String& webDir, const String& host) {
  if (!isPlainHostName(host)) return webDir;
  const int colon = host.indexOf(":");
  const String name = colon < 0 ? host : host.substring(0, colon);
  // "." passes the host check, as it is made of allowed characters, and would name the web
  // directory as "webDir/.".
  if (name.equals(".")) return webDir;
  const String root = underDirectory(webDir, name);
  return isDirectory(root) ? root : webDir;
}

String clientStartPage(const String& webDir, const String& uri, const String& version) {
  const bool netscape = uri.equals("/Korvex/4netscape.html");
  String page = uri;
  if (netscape && !exists(underDirectory(webDir, "Korvex/4netscape/swing.jar"))) {
    page = "/Korvex/4netscape/swing.html";
  }
  // Tests `uri`, not `page`: the netscape page needs the plugin files even after the swing page
  // was chosen, and the information page then replaces that choice.
  if (netscape || uri.endsWith("/4MJR.html") || uri.endsWith("/4pluginIE.html") ||
      uri.endsWith("/4pluginRSA.html")) {
    const String v = version.length() == 6 ? version.substring(0, 5) : version;
    const String marker = underDirectory(webDir, String("Korvex/4pluginRSA/version-") + v);
    bool marked = exists(marker);
    // The bare marker was tried first; the loop ends at the first letter that exists.
    for (char c = 'a'; c <= 'z' && !marked; ++c) marked = exists(marker + c);
    if (!marked || !exists(underDirectory(webDir, "Korvex/4pluginRSA/Korvex.jar"))) {
      page = "/Korvex/4pluginRSA/info.html";
    }
  }
  return page;
}

}  // namespace diduvuvir
