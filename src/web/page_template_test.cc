// The substitutions of templates: the text replacement, the common substitutions every
// template receives and the editor's, each on a fixture template that holds every
// marker and variable of its list.
#include "web/page_template.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "base/log.h"
#include "config/config.h"
#include "config/config_editor.h"
#include "web/editor_page.h"
#include "web/start_arguments.h"
#include "web/test_log.h"
#include "web/web_dir_fixture.h"

namespace diduvuvir {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// 2004-03-07 09:05:01 UTC.
constexpr std::time_t kNow = 1078650301;

TEST(ReplaceTest, ReplacesEveryOccurrenceOnce) {
  struct Case {
    const char* page;
    const char* text;
    const char* value;
    const char* expected;
    bool found;
  };
  // In the "aaa" case the search for "aa" goes on behind the first match, so the overlapping
  // occurrence at index 1 is not taken and the last 'a' stays: "ba".
  const Case cases[] = {
      {"a@X@b@X@c", "@X@", "1", "a1b1c", true},
      {"@X@@X@", "@X@", "", "", true},
      // A value holding the text is not replaced again.
      {"<head>", "<head>", "<head>\n<meta>", "<head>\n<meta>", true},
      {"aaa", "aa", "b", "ba", true},
      {"nothing here", "@X@", "1", "nothing here", false},
  };
  for (const Case& c : cases) {
    StringBuffer page(c.page);
    EXPECT_EQ(replace(page, c.text, c.value), c.found) << c.page;
    EXPECT_EQ(page.view(), c.expected) << c.page;
  }
}

TEST(ReplaceTest, WritesThePageLengthBeforeEachSearch) {
  LogCapture log("HTTPServer::replace");
  StringBuffer page("ab@X@cd");
  // "ab@X@cd" has 7 characters and "ab12345cd" has 9. The second search finds nothing, yet it has
  // already written its line, so one replacement gives two lines.
  replace(page, "@X@", "12345");
  // Before the first search, and before the search after the value.
  EXPECT_THAT(log.lines(), ::testing::ElementsAre(HasSubstr("HTTPServer::replace 7"),
                                                  HasSubstr("HTTPServer::replace 9")));
}

// Gives each test a web directory with shared parts, a German message table and a small docs
// directory to list, together with a configuration and a German reader. Tests describe a request
// with context() and run the substitutions with common(), or change the items, the files or the
// context first.
class PageTemplateTest : public ::testing::Test {
 protected:
  // The date tags and the listing show local time, so the zone is pinned to UTC and kNow reads
  // 09:05:01 on every machine. tzset makes the C library take up the changed variable.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The items have to exist before setItem looks them up by name.
    config.createItems();
    // Two trailing slashes, so that a test can see them reduced to one in the page.
    config.configDir = "/etc/DIDuvuvir//";
    setItem("CSSFile", "/styles/site.css");
    // Holds variables on purpose: they are filled in after the logo has been put in.
    setItem("logoURL", "http://@SERVER@:@PORT@/logo.png");
    setItem("portNo", "8123");
    web.write("head", "<head><title>shared head</title>");
    web.write("header", "<body><div>header</div>");
    // The header exists in a German form too, which this reader gets; head and footer have just
    // the plain form, which then serves every language.
    web.write("header_de", "<body><div>Kopf</div>");
    web.write("footer", "<div>footer</div></body>");
    web.write("messages_de",
              "Word = Wort\nName = Name\nDate = Datum\nSize = Größe\nSolve = Lösen\n");
    web.write("Korvex/i18n/Messages_de.properties", "");
    web.write("docs/a.txt", "abc");
    std::filesystem::create_directory(web.path("docs/sub"));
    // A day before kNow, so the entries show 20040306 while the directory itself shows 20040307.
    setTime("docs/a.txt", kNow - 86400);
    setTime("docs/sub", kNow - 86400);
    // Set after the entries are made, because creating an entry renews the modification time of
    // its directory.
    setTime("docs", kNow);
  }

  // Stores the value as if read from the file, makes it the active one and brings the edited value
  // back in line. Both kinds of page then start from it: @PORT@ and the editor's @portNo@ show
  // 8123 until a test edits the item.
  void setItem(const char* name, const char* value) {
    config.item(name).setFileValue(value);
    config.item(name).activate();
    config.item(name).resetEditedValue();
  }

  void setTime(const std::string& name, std::time_t when) {
    // The first element is the access time, the second the modification time; both get the same
    // value.
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, web.path(name).c_str(), times, 0);
  }

  // The URI must begin with '/', which substr(1) cuts off before the rest is looked up in the web
  // directory; on an empty string substr would throw. The file need not exist. The result refers
  // to the fixture's config and reader, so what a test changes there later still shows.
  PageContext context(const std::string& uri, const std::string& host = "burner") {
    return PageContext{.config = config,
                       .languages = reader,
                       .webDir = String(web.dir()),
                       .root = String(web.dir()),
                       .path = String(web.path(uri.substr(1))),
                       .uri = String(uri),
                       .host = String(host),
                       .client = "10.0.0.7",
                       .interval = 0,
                       .posted = false};
  }

  // Runs at the fixed time kNow and with the fixture's slot, so arguments a test has parked there
  // reach the page. The context is a copy, but its references still lead to the shared config and
  // reader.
  std::string common(const std::string& text, PageContext c) {
    StringBuffer page{std::string_view(text)};
    applyCommonSubstitutions(page, c, slot, kNow);
    return page.str();
  }

  WebDirFixture web;
  Config config;
  AcceptLanguage reader = languages({"de-AT", "de;q=0.8"});
  StartArguments slot;
};

TEST_F(PageTemplateTest, CommonSubstitutionsReplaceEveryMarkerAndVariable) {
  // The markers sit on separate lines as far as possible, so that each line of the result can be
  // compared by itself below.
  const std::string page =
      "<html><head></head><body>\n"
      "<!-- directory -->"
      "<link href=\"/default.css\">\n"
      "<!-- logo -->\n"
      "@AUTHOR@|@AUTHORHOME@|@CONFIGDIR@/x|@HTTPDIR@/y|@CONFIGDIR@|\n"
      "@LANGUAGE@-@COUNTRY@|@LOCALES@|@SERVER@:@PORT@|@PRODUCT@|@PROJECTHOME@|@VERSION@\n"
      "@StringBufferExisting@ @StringBufferNo@\n"
      "<i18n>Word</i18n> <yyyy/>-<mm/>-<dd/> <time/>\n"
      "</body></html>";
  // There is no docs/page.html on disk; the listing needs just the directory part of the path.
  const std::string out = common(page, context("/docs/page.html"));

  // Date and Size appear in the German of messages_de, which has no entry for Directory.
  const std::string listing =
      "<h1>Directory /docs/</h1>\n<table>\n"
      "<tr><th>Name</th><th>Datum</th><th>Größe</th></tr>\n";
  // The shared head takes the place of "<head>" alone, so the template's own "</head>" closes it;
  // the German header likewise brings its own "<body>".
  EXPECT_THAT(
      out,
      HasSubstr("<html><head><title>shared head</title></head><body><div>Kopf</div>\n" + listing));
  // The size 3 is the length of "abc", the content the fixture wrote.
  EXPECT_THAT(out, HasSubstr("<tr><td><a href=\"a.txt\">a.txt</a></td><td align=\"right\">"
                             "20040306 09:05:01</td><td align=\"right\">3</td></tr>\n"));
  EXPECT_THAT(out, HasSubstr("<tr><td><a href=\"sub/\">sub/</a></td><td align=\"right\">"
                             "20040306 09:05:01</td>"));
  EXPECT_THAT(out, HasSubstr("<tr><td><a href=\"./\">./</a></td><td align=\"right\">"
                             "20040307 09:05:01</td>"));
  // The time of the parent is not compared, since the fixture sets none for the web directory
  // itself.
  EXPECT_THAT(out, HasSubstr("<a href=\"../\">../</a>"));
  std::vector<std::string> rest;
  // The listing ends with "</table>" and a newline, so from there on the template's lines follow
  // one to one.
  std::stringstream lines(out.substr(out.find("</table>\n")));
  for (std::string line; std::getline(lines, line);) rest.push_back(line);
  // An assertion rather than an expectation: with fewer lines the indexing below would run past
  // the end of the vector.
  ASSERT_EQ(rest.size(), 8u) << out;
  EXPECT_EQ(rest[0], "</table>");
  EXPECT_EQ(rest[1], "<link href=\"/styles/site.css\">");
  EXPECT_EQ(rest[2], "<img align=\"right\" src=\"http://burner:8123/logo.png\" alt=\"Logo\">");
  // Only the forms with the slash are replaced.
  EXPECT_EQ(rest[3], std::string(kAuthor) + "|" + kAuthorHome + "|/etc/DIDuvuvir/x|" + web.dir() +
                         "/y|@CONFIGDIR@|");
  // The reader's German has messages, but the entry chosen has no country.
  EXPECT_EQ(rest[4], std::string("de-|de_AT, de|burner:8123|DIDuvuvir|") + kProjectHome + "|2.6.7");
  // Both counts depend on the buffers made so far in this process, so just their form can be
  // checked.
  EXPECT_THAT(rest[5], ::testing::MatchesRegex("[0-9]+ [0-9]+"));
  // kNow in UTC; the month 3, the day 7 and the time parts 9, 5 and 1 are padded to two digits.
  EXPECT_EQ(rest[6], "Wort 2004-03-07 09:05:01");
  EXPECT_EQ(rest[7], "<div>footer</div></body></html>");
}

TEST_F(PageTemplateTest, MarkersWithoutTheirPartsStay) {
  // A second web directory without any files. The root decides where head, header and footer are
  // looked for, webDir where the messages are, and path which directory is listed, so all three
  // are moved there.
  WebDirFixture empty;
  PageContext c = context("/page.html", "");
  c.root = String(empty.dir());
  c.webDir = String(empty.dir());
  // The directory "missing" does not exist, so the listing comes back empty and its marker stays.
  c.path = String(empty.path("missing/page.html"));
  setItem("logoURL", "");
  const std::string page =
      "<head></head><body><!-- directory --><!-- logo -->@SERVER@ <i18n>Word</i18n></body>";
  // No shared parts, no listable directory, no logo, no host, no message tables.
  EXPECT_EQ(common(page, c),
            "<head></head><body><!-- directory --><!-- logo -->@SERVER@ Word</body>");
}

TEST_F(PageTemplateTest, RefreshElementForAPositiveInterval) {
  PageContext c = context("/status.html");
  c.interval = 30;
  // The refresh element stands before the title because its pass runs after the shared head is in
  // and replaces the "<head>" found there. The host and port in its address come from the
  // variables pass.
  EXPECT_EQ(common("<head>x", c),
            "<head>\n<meta http-equiv=\"Refresh\" content=\"30; "
            "url=http://burner:8123/status.html?interval=30\"><title>shared head</title>x");
  // A negative interval counts like 0: the page gets the shared head and no refresh element.
  c.interval = -5;
  EXPECT_EQ(common("<head>x", c), "<head><title>shared head</title>x");
}

TEST_F(PageTemplateTest, ProblemBoxFollowsTheHeader) {
  struct Case {
    int level;
    const char* help;
    const char* uri;
    const char* colour;
    const char* word;
    const char* link;
  };
  // The levels 50 and 150 lie on either side of the border at 100. "read [this]" is no address, so
  // its link goes to the general help page. The last case has a usable address but is itself a
  // page below /config/error, where no link is shown.
  const Case cases[] = {
      {50, "/help/low.html", "/page.html", "\"#FFFF80\"", "Warning",
       "&nbsp;&nbsp;<a href=\"/help/low.html\">Lösen...</a>"},
      {150, "read [this]", "/page.html", "\"#FF8080\"", "Error",
       "&nbsp;&nbsp;<a href=\"/config/error/help.html\">Lösen...</a>"},
      {150, "http://help.example/x", "/config/error/a.html", "\"#FF8080\"", "Error", ""},
  };
  for (const Case& c : cases) {
    // Each case raises its problem in a configuration of its own, so none sees the problem of the
    // case before and the fixture's stays without one.
    Config fresh;
    fresh.createItems();
    fresh.problem().raise(c.level, "Disk low", c.help);
    PageContext page = context(c.uri);
    // PageContext holds its Config as a reference, which cannot be turned to another object later.
    // A new context is therefore built around the fresh one and takes the remaining fields from
    // the usual context; interval and posted keep their defaults.
    PageContext withProblem{.config = fresh,
                            .languages = reader,
                            .webDir = page.webDir,
                            .root = page.root,
                            .path = page.path,
                            .uri = page.uri,
                            .host = page.host,
                            .client = page.client};
    // The box follows the header directly, as both go in with one replacement of "<body>". The
    // link says Lösen because translation runs after it.
    EXPECT_EQ(common("<body>", withProblem),
              std::string("<body><div>Kopf</div><table bgcolor=") + c.colour +
                  " cellspacing=5 width=\"100%\">\n<tr><td><b>Server Configuration " + c.word +
                  "</b></td></tr>\n<tr><td>Disk low" + c.link + "</td></tr>\n</table>\n<br>\n")
        << c.level << c.uri;
  }
}

// The problem text quotes configuration values and tool output: it shows as text, and
// cannot fill in the variables the substitutions after it replace.
TEST_F(PageTemplateTest, TheProblemTextIsShownAsText) {
  Config fresh;
  fresh.createItems();
  fresh.configDir = "/etc/DIDuvuvir";
  // Both variables are written exactly as variables() looks for them, @CONFIGDIR@ with its slash.
  // They stay unfilled because escaping turns '@' into "&#64;" before that pass runs.
  fresh.problem().raise(150, "line 3: \"logoURL=<b>@CONFIGDIR@/@VERSION@</b>\": bad", "");
  PageContext page = context("/page.html");
  PageContext withProblem{.config = fresh,
                          .languages = reader,
                          .webDir = page.webDir,
                          .root = page.root,
                          .path = page.path,
                          .uri = page.uri,
                          .host = page.host,
                          .client = page.client};
  const std::string out = common("<body>", withProblem);
  // The trailing "&nbsp;" is the start of the help link, which is added behind the escaped text
  // and is not escaped itself.
  EXPECT_THAT(out, HasSubstr("<tr><td>line 3: &quot;logoURL=&lt;b&gt;&#64;CONFIGDIR&#64;/"
                             "&#64;VERSION&#64;&lt;/b&gt;&quot;: bad&nbsp;"))
      << out;
  // These are the values the two variables would have been replaced by.
  EXPECT_THAT(out, Not(HasSubstr("/etc/DIDuvuvir"))) << out;
  EXPECT_THAT(out, Not(HasSubstr("2.6.7"))) << out;
}

TEST_F(PageTemplateTest, UTF8PagesGetTheirUmlautInUTF8) {
  // The word "utf-8" anywhere in the page switches the conversion on: the single byte F6 becomes
  // the pair C3 B6. The second page lacks the word and keeps its byte.
  EXPECT_EQ(common("charset=utf-8 sch\xF6n", context("/a.html")), "charset=utf-8 sch\xC3\xB6n");
  EXPECT_EQ(common("charset=iso-8859-1 sch\xF6n", context("/a.html")),
            "charset=iso-8859-1 sch\xF6n");
}

TEST_F(PageTemplateTest, StartFilesGetTheArgumentsParkedByTheirClient) {
  String uri = "/Korvex/start.jnlp?myhost&12345";
  // take cuts the query off the URI it is given and keeps "myhost" and "12345" for the client
  // address, the same one that context() fills in.
  slot.take("10.0.0.7", uri);
  EXPECT_EQ(uri, "/Korvex/start.jnlp");
  const std::string file = "<jnlp><argument>-x</argument></jnlp>";
  // The parked arguments go before the file's own, in the order they were given.
  EXPECT_EQ(common(file, context("/Korvex/start.jnlp")),
            "<jnlp><argument>myhost</argument>\n\t\t<argument>12345</argument>\n\t\t"
            "<argument>-x</argument></jnlp>");
  // Another client, or a page that is no start file, gets nothing.
  PageContext other = context("/Korvex/start.jnlp");
  // Same file and same URI; the address alone differs.
  other.client = "10.0.0.8";
  EXPECT_EQ(common(file, other), file);
  // The client matches here, but the path does not end in ".jnlp", so the slot is not asked at
  // all.
  EXPECT_EQ(common(file, context("/Korvex/start.html")), file);
}

TEST_F(PageTemplateTest, HostAndFileNamesAreEscaped) {
  // The name holds angle brackets and quotes, which must be escaped both in the href attribute and
  // in the link text.
  web.write("docs/<b>\"x\".txt", "");
  EXPECT_THAT(common("<!-- directory -->", context("/docs/page.html")),
              HasSubstr("<a href=\"&lt;b&gt;&quot;x&quot;.txt\">&lt;b&gt;&quot;x&quot;.txt</a>"));
  // The server checks the host before it gets here; what reaches a page is escaped all
  // the same.
  EXPECT_EQ(common("@SERVER@", context("/a.html", "a<b")), "a&lt;b");
}

// Adds the editor's substitutions to the fixture. editor() runs them alone and refused() runs a
// whole refused post, with the common substitutions behind them.
class EditorPageTest : public PageTemplateTest {
 protected:
  std::string editor(const std::string& text, PageContext c, const PostAnswer& answer = {}) {
    StringBuffer page{std::string_view(text)};
    ConfigEditor configEditor(config);
    // The common substitutions do not run here, so variables such as @SERVER@ come out unchanged.
    applyEditorSubstitutions(page, c, configEditor, answer);
    return page.str();
  }
  // The page answering a refused post of `form`, with the common substitutions after the
  // editor's, as a page is assembled.
  std::string refused(const std::string& text, const std::string& form) {
    PostAnswer answer{.outcome = PostOutcome::kRefused,
                      .posted = ConfigEditor(config).postedValues(String(form))};
    // Running the common substitutions afterwards shows whether posted text can still form a
    // marker: one that got through unescaped would be filled in here.
    return common(editor(text, context("/config/x.html"), answer), context("/config/x.html"));
  }
  // One "value|message" entry per item, in the order of the items. Comparing the lists from before
  // and after a post shows whether it changed an edited value or an error message.
  std::vector<std::string> editedValues() const {
    std::vector<std::string> values;
    for (int i = 0; i < config.itemCount(); ++i) {
      values.push_back(config.item(i).editedValue().toString().str() + "|" +
                       config.item(i).errorMessage.str());
    }
    return values;
  }
};

TEST_F(EditorPageTest, EditorSubstitutionsReplaceEveryMarker) {
  web.write("config/menu", "<ul>menu</ul>");
  web.write("config/menu_de", "<ul>Menü</ul>");
  web.write("config/writeBox", "<div>write box</div>");
  config.problem().raise(120, "broken", "Check [the file]");
  config.groupName = "cdwriters";
  config.userName = "burner";
  // The active port remains 8123, so 999 in the page proves that the editor shows the edited
  // value.
  config.item("portNo").setEditedValue("999");
  config.item("portNo").errorMessage = "<font color=\"#FF0000\">too big</font>";
  config.item("anonymousUse").setEditedValue("true");
  config.item("askForProjectInfo").setEditedValue("false");
  config.item("logoURL").setEditedValue("\"><script>");
  // The useUTF8 box is drawn from this field of the configuration and comes out checked.
  config.mkisofsUTF8 = true;
  // Besides the known markers the page holds near misses that must stay: an unknown item, an
  // overlong name between '@' signs, an unknown error slot and a plain comment. @portNo@ and
  // @PORTNO@ both have to find the same item.
  const std::string page =
      "<!-- firstErrorHelp -->|<!-- menu -->|<!-- log -->|<!-- writeBox -->|<!-- writers -->|"
      "@GROUP@/@USER@|@portNo@|@PORTNO@|@logoURL@|@noSuchItem@|@SERVER@|"
      "@this text is far too long to be an item@|"
      "<!-- anonymousUse -->|<!-- askForProjectInfo -->|<!-- useUTF8 -->|"
      "<!-- portNoError -->|<!-- logoURLError -->|<!-- noSuchError -->|<!-- a plain comment -->|"
      "<!-- portNo -->";
  LogCapture log("HTTPServer::serve");
  // The line expected at the end carries level 5, so the log has to let that level through.
  theLog().setLogLevel(5);
  const std::string out = editor(page, context("/config/x.html"));
  // The log marker stays because this context is not marked as posted. The brackets in the help
  // text have become a table around "the file", and the script text in the logo URL is escaped.
  EXPECT_EQ(out,
            "Check \n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\nthe file"
            "\n</tr></td></table>\n|<ul>Menü</ul>|<!-- log -->|<div>write box</div>||"
            "cdwriters/burner|999|999|&quot;&gt;&lt;script&gt;|@noSuchItem@|@SERVER@|"
            "@this text is far too long to be an item@|"
            "<input type=\"hidden\" name=\"anonymousUse\" value=\"off\">"
            "<input type=\"checkbox\" name=\"anonymousUse\" value=\"on\" checked=\"checked\">"
            " anonymousUse|"
            "<input type=\"hidden\" name=\"askForProjectInfo\" value=\"off\">"
            "<input type=\"checkbox\" name=\"askForProjectInfo\" value=\"on\"> askForProjectInfo|"
            "<input type=\"hidden\" name=\"useUTF8\" value=\"off\">"
            "<input type=\"checkbox\" name=\"useUTF8\" value=\"on\" checked=\"checked\"> useUTF8|"
            "<font color=\"#FF0000\">too big</font>||<!-- noSuchError -->|<!-- a plain comment -->|"
            "<!-- portNo -->");
  const std::vector<std::string> lines = log.lines();
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("replace error: noSuchItem does not exist")));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("L5 mkisofsWithUTF8=1")));
}

// Whatever the password item holds (a "password=" line written into the configuration
// file by hand), a page never shows it.
TEST_F(EditorPageTest, ThePasswordItemShowsNothing) {
  config.item("password").setEditedValue("Sekret123");
  // Both spellings of the name give an empty text, while the port next to them is shown as usual.
  EXPECT_EQ(editor("<input value=\"@password@\">|@PASSWORD@|@portNo@", context("/config/x.html")),
            "<input value=\"\">||" + config.item("portNo").editedValue().toString().str());
}

// A refused post (a stranger's, perhaps) is answered with what it sent, so that nothing
// typed is lost; that text is escaped, forms no variable of the page, and stays in the
// answer: the items hold nothing of it for other pages or the next post.
TEST_F(EditorPageTest, ARefusedPostShowsWhatWasPostedWithoutStagingIt) {
  // The edited value is on and the post below says off, so a post that was staged would show up in
  // the comparison with `before`.
  config.item("anonymousUse").setEditedValue("true");
  const std::vector<std::string> before = editedValues();
  const std::string page =
      "<!-- formResult -->|<input value=\"@portNo@\">|<input value=\"@logoURL@\">|"
      "<!-- anonymousUse -->|<!-- verify -->|@password@|@mkisofsArgs@";
  // The form has one field per line. verify comes twice, as from a hidden field and its checkbox,
  // and the later "on" counts. mkisofsArgs carries a complete variable, which the common
  // substitutions would turn into 8123 if it were not escaped.
  const std::string out =
      refused(page,
              "password=Wrong\nportNo=4711\nlogoURL=\"><script>@CONFIGDIR@ <!-- log --> "
              "<i18n>Word</i18n> \xFF\xC3\xA4\nanonymousUse=off\nverify=off\nverify=on\n"
              "newPassword=Neu456\nnewPassword2=Neu456\nmkisofsArgs=@PORT@");
  // The posted password is not repeated: its place is empty. The bytes FF C3 A4 pass through
  // unchanged, though the first is not valid UTF-8.
  EXPECT_EQ(out,
            "<p class=\"outcome refused\" role=\"alert\">Not saved</p>|<input value=\"4711\">|"
            "<input value=\"&quot;&gt;&lt;script&gt;&#64;CONFIGDIR&#64; &lt;!-- log --&gt; "
            "&lt;i18n&gt;Word&lt;/i18n&gt; \xFF\xC3\xA4\">|"
            "<input type=\"hidden\" name=\"anonymousUse\" value=\"off\">"
            "<input type=\"checkbox\" name=\"anonymousUse\" value=\"on\"> anonymousUse|"
            "<input type=\"hidden\" name=\"verify\" value=\"off\">"
            "<input type=\"checkbox\" name=\"verify\" value=\"on\" checked=\"checked\"> verify||"
            "&#64;PORT&#64;");
  EXPECT_EQ(editedValues(), before);
  // Pages asked for afterwards show the items as they were.
  EXPECT_EQ(editor("@portNo@|<!-- anonymousUse -->", context("/config/x.html")),
            "8123|<input type=\"hidden\" name=\"anonymousUse\" value=\"off\">"
            "<input type=\"checkbox\" name=\"anonymousUse\" value=\"on\" checked=\"checked\">"
            " anonymousUse");
}

TEST_F(EditorPageTest, EachRefusedFieldNamesWhatIsWrongInItsOwnSlot) {
  // A message that the item already carries must appear next to those worked out from the posted
  // values.
  config.item("password").errorMessage = "<font color=\"#FF0000\">Invalid password</font>";
  // Each field fails in another way: empty, no number, beyond the range, a carriage return left
  // before the line end, 5000 characters. historyLength=7 is acceptable, so its slot comes out
  // empty.
  const std::string out = refused(
      "<!-- portNoError -->|<!-- logLevelError -->|<!-- maxOpenSessionsError -->|"
      "<!-- historyLengthError -->|<!-- cdrecordArgsError -->|<!-- debugError -->|"
      "<!-- passwordError -->|@portNo@|@maxOpenSessions@",
      "portNo=\nlogLevel=ten\nmaxOpenSessions=99999999999\nhistoryLength=7\ncdrecordArgs=-v\r"
      "\ndebug=" +
          std::string(5000, 'x'));
  // The last two parts are the values as posted: nothing for portNo, and the refused 99999999999
  // in full, so that the reader can correct it.
  EXPECT_EQ(out,
            "Enter a number|Not a whole number|Number out of range||Invalid character|Too long|"
            "<font color=\"#FF0000\">Invalid password</font>||99999999999");
}

TEST_F(EditorPageTest, TheTopOfAPostedPageSaysHowThePostEnded) {
  // Without a post the marker vanishes and leaves the two bars side by side. A refusal has the
  // role alert, both kinds of success the role status.
  const std::pair<PostOutcome, std::string> cases[] = {
      {PostOutcome::kNone, "||"},
      {PostOutcome::kSaved, "|<p class=\"outcome saved\" role=\"status\">Saved</p>|"},
      {PostOutcome::kSavedReloadPending,
       "|<p class=\"outcome saved\" role=\"status\">Saved; reload pending</p>|"},
      {PostOutcome::kRefused, "|<p class=\"outcome refused\" role=\"alert\">Not saved</p>|"},
  };
  for (const auto& [outcome, shown] : cases) {
    const std::string page = editor("|<!-- formResult -->|", context("/config/x.html"),
                                    PostAnswer{.outcome = outcome, .posted = {}});
    // The common substitutions follow as on a real page and must leave the outcome as it is.
    EXPECT_EQ(common(page, context("/config/x.html")), shown) << static_cast<int>(outcome);
  }
}

TEST_F(EditorPageTest, PostedPagesShowTheLogEscaped) {
  LogCapture log;
  // Switched on before the line is logged and off again before the checks, because theLog() is
  // shared with the other tests.
  theLog().setSupportForm(true);
  theLog().log(1, "user <admin> logged in");
  PageContext c = context("/config/x.html");
  // This flag makes the editor fill in the log marker; with it off the marker stays in the page.
  c.posted = true;
  const std::string out = editor("<pre><!-- log --></pre>", c);
  theLog().setSupportForm(false);
  EXPECT_THAT(out, HasSubstr("user &lt;admin&gt; logged in"));
  EXPECT_THAT(out, Not(HasSubstr("<admin>")));
}

}  // namespace
}  // namespace diduvuvir
