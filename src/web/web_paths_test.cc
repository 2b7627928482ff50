// Where a request's files lie: the host check, the document root and the client's start
// pages.
#include "web/web_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "web/web_dir_fixture.h"

namespace diduvuvir {
namespace {

TEST(WebPathsTest, PlainHostNames) {
  struct Case {
    const char* host;
    bool plain;
  };
  // The refusals fail at different steps: "host:" has an empty port, "host:123456" one of six
  // digits, and "[::1]" is cut at its first colon, which leaves "[" as the name. "h%2e%2e" fails
  // on '%', as nothing is decoded.
  const Case cases[] = {
      {"burner", true},
      {"burner.example.org", true},
      {"10.0.0.7", true},
      {"my-host:8080", true},
      {"a", true},
      {"", false},
      {"..", false},
      {"a..b", false},
      {"a/b", false},
      {"a b", false},
      {"<script>", false},
      {"a\"b", false},
      {"host:", false},
      {"host:80a", false},
      {"host:123456", false},
      {"[::1]", false},
      {"h%2e%2e", false},
      {"h\\x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPlainHostName(c.host), c.plain) << c.host;
}

TEST(WebPathsTest, PathsUnderADirectory) {
  EXPECT_EQ(underDirectory("/www/", "/index.html"), "/www/index.html");
  EXPECT_EQ(underDirectory("/www", "docs/"), "/www/docs");
  // The root directory is the special case: its slash must not be doubled, nor lost when there is
  // nothing to join.
  EXPECT_EQ(underDirectory("/", "/a"), "/a");
  EXPECT_EQ(underDirectory("/", "/"), "/");
}

TEST(WebPathsTest, DocumentRootByHost) {
  WebDirFixture web;
  // Writing the file creates the directory "burner", which is all that documentRoot looks for; the
  // empty content plays no part.
  web.write("burner/index.html", "");
  // Exists under a valid host name but is no directory, so the web directory must be returned.
  web.write("plainfile", "");
  const String dir(web.dir());
  struct Case {
    const char* host;
    std::string root;
  };
  const Case cases[] = {
      {"burner", web.path("burner")},
      {"burner:8080", web.path("burner")},
      {"other", web.dir()},  // no such directory
      {"plainfile", web.dir()},
      {"", web.dir()},
      {".", web.dir()},
      {"..", web.dir()},
      {"a/b", web.dir()},
      {"../burner", web.dir()},
  };
  for (const Case& c : cases) EXPECT_EQ(documentRoot(dir, c.host), c.root) << c.host;
}

// The steps build on one another: each write or removal changes the same directory for all checks
// after it, so their order matters.
TEST(WebPathsTest, ClientStartPagesNeedTheClientsFiles) {
  const char* info = "/Korvex/4pluginRSA/info.html";
  WebDirFixture web;
  const String dir(web.dir());
  // Nothing installed.
  EXPECT_EQ(clientStartPage(dir, "/Korvex/4netscape.html", "2.6.7"), info);
  // The "/x/" prefix shows that these pages are recognised by their ending alone.
  EXPECT_EQ(clientStartPage(dir, "/x/4pluginRSA.html", "2.6.7"), info);
  EXPECT_EQ(clientStartPage(dir, "/x/4MJR.html", "2.6.7"), info);
  EXPECT_EQ(clientStartPage(dir, "/x/4pluginIE.html", "2.6.7"), info);
  EXPECT_EQ(clientStartPage(dir, "/status.html", "2.6.7"), "/status.html");

  web.write("Korvex/4pluginRSA/Korvex.jar", "");
  EXPECT_EQ(clientStartPage(dir, "/x/4pluginRSA.html", "2.6.7"), info);  // no version marker
  // Only a marker with a letter exists from here on, so "2.6.7" is found by the search from a to
  // z, at its third letter.
  web.write("Korvex/4pluginRSA/version-2.6.7c", "");
  EXPECT_EQ(clientStartPage(dir, "/x/4pluginRSA.html", "2.6.7"), "/x/4pluginRSA.html");
  // A six-character version is cut to five.
  EXPECT_EQ(clientStartPage(dir, "/x/4pluginRSA.html", "2.6.7b"), "/x/4pluginRSA.html");
  // The archive is present, but no marker starts with "version-2.6.8".
  EXPECT_EQ(clientStartPage(dir, "/x/4pluginRSA.html", "2.6.8"), info);
  // Without the swing archive the old browsers get their own page.
  EXPECT_EQ(clientStartPage(dir, "/Korvex/4netscape.html", "2.6.7"),
            "/Korvex/4netscape/swing.html");
  // Now the swing archive, the client archive and the marker are all there, so the requested page
  // is served unchanged.
  web.write("Korvex/4netscape/swing.jar", "");
  EXPECT_EQ(clientStartPage(dir, "/Korvex/4netscape.html", "2.6.7"), "/Korvex/4netscape.html");
  // The swing archive and the marker remain; the missing client archive alone brings back the
  // information page.
  std::filesystem::remove(web.path("Korvex/4pluginRSA/Korvex.jar"));
  EXPECT_EQ(clientStartPage(dir, "/Korvex/4netscape.html", "2.6.7"), info);
}

}  // namespace
}  // namespace diduvuvir
