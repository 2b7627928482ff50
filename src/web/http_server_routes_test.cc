// HTTPServer over a real connection (a socket pair) with a web directory of the test's
// own: the routing of requests, the pages and files served, HEAD, the document root by
// host, the command protocol's hand-over and the editor's form posts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/exception.h"
#include "base/log.h"
#include "base/unique_handle.h"
#include "config/config.h"
#include "config/editor_password.h"
#include "net/input_stream.h"
#include "net/socket.h"
#include "services/test_services.h"
#include "web/editor_form.h"
#include "web/file_cache.h"
#include "web/http_server.h"
#include "web/status.h"
#include "web/test_log.h"
#include "web/web_dir_fixture.h"

namespace diduvuvir {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One request against the server: sent by a client thread, answered by run() on this
// thread; the answer is everything the server sent before it closed its end.
struct Answer {
  std::string text;
  std::string thrown;  // what run() threw, "" when it returned

  std::string statusLine() const { return text.substr(0, text.find("\r\n")); }
  std::string header() const { return text.substr(0, text.find("\r\n\r\n") + 4); }
  std::string body() const {
    const std::size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? "" : text.substr(end + 4);
  }
};

// What a file holds, "" when it cannot be read.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The editor password of the fixture's configuration directory.
constexpr const char* kPassword = "Sekret123";
constexpr const char* kConfigText = "# settings of the test\nportNo=8123\n";
const std::string kInvalidPassword = "<font color=\"#FF0000\">Invalid password</font>";

class HTTPServerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setItem("httpDir", web.dir().c_str());
    setItem("portNo", "8123");
    // A configuration directory of the test's own: the form posts check the password
    // file and save the configuration file there.
    bundle.config.configDir = etc.dir();
    bundle.config.configFile = etc.path("DIDuvuvir.conf");
    etc.write("DIDuvuvir.conf", kConfigText);
    etc.write("password", kPassword);
    bundle.services.requestReload = [this] {
      ++reloads;
      if (onReload) onReload();
    };
    web.write("index.html", "<html>home @SERVER@:@PORT@</html>");
    web.write("status.html", "<head>status @STATUSNO@ <!-- connects --></head>");
    web.write("docs/index.html", "docs index");
    web.write("style.css", "body { }");
    web.write("about.html", "replaced by the about page");
    web.write("config.html", "configuration: <!-- config -->.");
    web.write("burner/index.html", "burner's own home");
    web.write("config/x.html",
              "<p>@portNo@ <!-- portNoError --> @password@ <!-- log --></p><!-- passwordError -->");
    web.write("support.html", "support @portNo@ <!-- portNoError --> <!-- passwordError -->");
    web.write("config/support.html", "config support");
  }

  void setItem(const char* name, const char* value) {
    ConfigItem& item = bundle.config.item(name);
    item.setFileValue(value);
    item.activate();
    item.resetEditedValue();
  }

  // `afterSend` runs on the client thread once the request is sent.
  Answer serve(const std::string& request, RequestBudget budget = {},
               std::function<void(int fd)> afterSend = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto server = std::make_unique<Socket>(fds[0]);
    server->setDrainTimes(0ms, 0ms);
    UniqueFd client(fds[1]);
    Answer answer;
    std::thread peer([&] {
      ::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
      if (afterSend) afterSend(client.get());
      char chunk[4096];
      for (ssize_t n; (n = ::recv(client.get(), chunk, sizeof chunk, 0)) > 0;) {
        answer.text.append(chunk, static_cast<std::size_t>(n));
      }
    });
    try {
      HTTPServer(*server, bundle.services, status, commands, budget).run();
    } catch (const Exception& e) {
      answer.thrown = e.message.c_str();
    }
    server.reset();
    peer.join();
    return answer;
  }

  Answer get(const std::string& uri, const std::string& headers = "") {
    return serve("GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
  }
  Answer post(const std::string& uri, const std::string& body) {
    return serve("POST " + uri + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
  }

  std::string configText() const { return fileText(etc.path("DIDuvuvir.conf")); }

  WebDirFixture web;
  WebDirFixture etc;
  testing_util::TestServices bundle;
  Status status{bundle.config};
  std::atomic<int> reloads{0};
  std::function<void()> onReload;
  // What a "ZODI" request is handed to; the test that asks for it sets it.
  CommandHandoff commands = [](int, InputStream&, CommandFraming) {};
};

TEST_F(HTTPServerRoutesTest, RoutingTable) {
  struct Case {
    std::string request;
    std::string statusLine;
    std::string body;
  };
  const Case cases[] = {
      {"GET /a/../b.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "Error 404"},
      {"GET /.. HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "Error 404"},
      {"GET a.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "Error 404"},
      {"HEAD a.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "Error 404"},
      {"DELETE / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", "Error 501"},
      {"POST /status.html HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 501 Not Implemented",
       "Error 501"},
      {"POST /config HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 501 Not Implemented",
       "Error 501"},
      {"GET /missing.png HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "Error 404"},
      {"GET /missing.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "Error 404"},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "<html>home @SERVER@:8123</html>"},
      {"get /index.html HTTP/1.0\r\nHost: burner\r\n\r\n", "HTTP/1.0 200 OK", "burner's own home"},
      {"GET /docs HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "docs index"},
      {"GET /docs/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "docs index"},
      {"GET /style.css HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "body { }"},
  };
  for (const Case& c : cases) {
    const Answer answer = serve(c.request);
    EXPECT_EQ(answer.thrown, "") << c.request;
    EXPECT_EQ(answer.statusLine(), c.statusLine) << c.request;
    if (c.statusLine.find("200") != std::string::npos) {
      EXPECT_EQ(answer.body(), c.body) << c.request;
    } else {
      EXPECT_THAT(answer.body(), HasSubstr(c.body)) << c.request;
    }
  }
  EXPECT_THAT(get("/style.css").header(), HasSubstr("Content-Type: text/css\r\n"));

  // The About page is built whole in place of the file's text.
  const Answer about = get("/about.html");
  EXPECT_EQ(about.statusLine(), "HTTP/1.0 200 OK");
  EXPECT_THAT(about.body(), HasSubstr("<title>DIDuvuvir - About</title>"));
  EXPECT_THAT(about.body(), HasSubstr("2.6.7"));
  EXPECT_THAT(about.body(), Not(HasSubstr("replaced by the about page")));

  // The configuration printed as HTML stands in place of the marker, the rest of the
  // page around it.
  const Answer config = get("/config.html");
  EXPECT_EQ(config.statusLine(), "HTTP/1.0 200 OK");
  EXPECT_THAT(config.body(), StartsWith("configuration: <html>\n"));
  EXPECT_THAT(config.body(), HasSubstr("<h1># Configuration of DIDuvuvir</h1>"));
  EXPECT_THAT(config.body(), HasSubstr("portNo = 8123<br>\n"));
  EXPECT_THAT(config.body(), ::testing::EndsWith("</html>\n."));
  EXPECT_THAT(config.body(), Not(HasSubstr("<!-- config -->")));
  EXPECT_EQ(reloads, 0);
}

TEST_F(HTTPServerRoutesTest, TheEditorDirectoryAnswersWithItsGeneralPage) {
  web.write("config/general.html", "general @portNo@ <!-- simulation -->");
  const std::string general =
      "general 8123 <input type=\"hidden\" name=\"simulation\" value=\"off\">"
      "<input type=\"checkbox\" name=\"simulation\" value=\"on\"> simulation";
  for (const char* uri : {"/config/", "/config", "/config/index.html"}) {
    const Answer answer = get(uri);
    EXPECT_EQ(answer.statusLine(), "HTTP/1.0 200 OK") << uri;
    // The editor substitutions apply, as on the page's own address.
    EXPECT_EQ(answer.body(), general) << uri;
  }
  EXPECT_EQ(serve("HEAD /config/ HTTP/1.0\r\n\r\n").statusLine(), "HTTP/1.0 200 OK");
  // An index page of the installation's own comes first.
  web.write("config/index.html", "own index @portNo@");
  EXPECT_EQ(get("/config/").body(), "own index 8123");
  std::filesystem::remove(web.path("config/index.html"));
  // Other directories without an index stay unanswered.
  web.write("empty/.keep", "");
  EXPECT_EQ(get("/empty/").statusLine(), "HTTP/1.0 404 Not Found");
  // A form posted to the directory is answered with the same page.
  const Answer posted = post("/config/", std::string("portNo=4711&password=") + kPassword);
  EXPECT_EQ(posted.statusLine(), "HTTP/1.0 200 OK");
  EXPECT_THAT(posted.body(), StartsWith("general 4711 "));
}

TEST_F(HTTPServerRoutesTest, AnswersAreInTheAccessLog) {
  LogCapture log;
  get("/missing.png");
  get("/docs");
  EXPECT_THAT(log.lines(), ::testing::Contains(::testing::MatchesRegex(
                               "L1 .* - - \\[.*\\] \"GET /missing.png HTTP/1.0\" 404 [0-9]+")));
  EXPECT_THAT(log.lines(),
              ::testing::Contains(::testing::EndsWith("\"GET /docs HTTP/1.0\" 200 10")));
}

TEST_F(HTTPServerRoutesTest, StatusPageIsTheHomePageWithoutAnIndex) {
  std::filesystem::remove(web.path("index.html"));
  const Answer first = get("/");
  EXPECT_EQ(first.statusLine(), "HTTP/1.0 200 OK");
  // The page number, then the connections table in place of its marker; the next page
  // gets the next number.
  int number = 0;
  ASSERT_EQ(std::sscanf(first.body().c_str(), "<head>status %d ", &number), 1) << first.body();
  EXPECT_THAT(first.body(), StartsWith("<head>status " + std::to_string(number) + " <tr>\n"));
  EXPECT_THAT(first.body(), HasSubstr(">Connections</td>"));
  EXPECT_THAT(first.body(), ::testing::EndsWith("</tr>\n</head>"));
  EXPECT_THAT(get("/index.html").body(),
              StartsWith("<head>status " + std::to_string(number + 1) + " <tr>\n"));
  // A configuration error is retried by every status page.
  bundle.config.problem().raise(100, "broken", "");
  get("/status.html");
  EXPECT_EQ(reloads, 1);
}

// Templates and shared parts come from the file cache once they have settled; an edit
// in place that keeps the size and the inode still shows at the very next request.
TEST_F(HTTPServerRoutesTest, AnEditedTemplateOrPartShowsAtTheNextRequest) {
  web.write("status.html", "<head>first</head> <body>");
  web.write("header", "<body>header one");
  // Old enough for the cache to keep them (FileCache::kSettleTime).
  std::this_thread::sleep_for(FileCache::kSettleTime + 200ms);
  EXPECT_EQ(get("/status.html").body(), "<head>first</head> <body>header one");
  EXPECT_EQ(get("/status.html").body(), "<head>first</head> <body>header one");
  web.write("status.html", "<head>again</head> <body>");
  EXPECT_EQ(get("/status.html").body(), "<head>again</head> <body>header one");
  web.write("header", "<body>header two");
  EXPECT_EQ(get("/status.html").body(), "<head>again</head> <body>header two");
}

TEST_F(HTTPServerRoutesTest, RefreshIntervalOfTheStatusPage) {
  const Answer answer = get("/status.html?interval=30", "Host: server:8123\r\n");
  EXPECT_THAT(answer.body(), StartsWith("<head>\n<meta http-equiv=\"Refresh\" content=\"30; "
                                        "url=http://server:8123/status.html?interval=30\">status"));
  EXPECT_THAT(get("/status.html?interval=abc").body(), StartsWith("<head>"));
}

TEST_F(HTTPServerRoutesTest, HeadSendsTheHeaderOfGetWithoutTheBody) {
  for (const char* uri : {"/index.html", "/style.css"}) {
    const Answer full = get(uri);
    const Answer head = serve(std::string("HEAD ") + uri + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.text, full.header()) << uri;
    EXPECT_THAT(head.text, HasSubstr("Content-Length: " + std::to_string(full.body().size())));
  }
}

TEST_F(HTTPServerRoutesTest, HostsThatAreNoPlainNamesAreNotUsed) {
  web.write("a/index.html", "a's home");
  struct Case {
    const char* host;
    const char* body;
  };
  const Case cases[] = {
      {"burner", "burner's own home"},
      {"..", "<html>home @SERVER@:8123</html>"},
      {"a/b", "<html>home @SERVER@:8123</html>"},
      {"\"><script>", "<html>home @SERVER@:8123</html>"},
      {"10.0.0.7", "<html>home 10.0.0.7:8123</html>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get("/", std::string("Host: ") + c.host + "\r\n").body(), c.body) << c.host;
  }
}

// GET /command with a WebSocket handshake: accepted, the connection goes to the command
// dialogue as WebSocket messages after the 101 (with what the client sent after the
// header still in the stream); refused, it gets the status and the dialogue never starts.
TEST_F(HTTPServerRoutesTest, TheWebSocketHandshakeHandsTheConnectionOverOrRefusesIt) {
  int dialogues = 0;
  commands = [&dialogues](int fd, InputStream& in, CommandFraming framing) {
    ++dialogues;
    EXPECT_EQ(framing, CommandFraming::kWebSocket);
    char first[6] = {};
    EXPECT_EQ(in.readFully(first, 5), 5u);
    const std::string reply = std::string("after the header: ") + first;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  };
  const std::string handshake =
      "GET /command HTTP/1.1\r\nHost: burner:8123\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  LogCapture log;
  const Answer accepted =
      serve(handshake + "Sec-WebSocket-Version: 13\r\nOrigin: http://burner:8123\r\n\r\nframe");
  EXPECT_EQ(accepted.thrown, "");
  EXPECT_EQ(dialogues, 1);
  EXPECT_EQ(accepted.text,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: DIDuvuvir/2.6.7\r\n\r\n"
            "after the header: frame");
  EXPECT_THAT(log.lines(),
              ::testing::Contains(::testing::EndsWith("\"GET /command HTTP/1.1\" 101 0")));

  struct Refusal {
    std::string request;
    std::string statusLine;
  };
  const Refusal refusals[] = {
      {handshake + "Sec-WebSocket-Version: 13\r\nOrigin: http://evil.example\r\n\r\n",
       "HTTP/1.0 403 Forbidden"},
      {handshake + "Sec-WebSocket-Version: 8\r\n\r\n", "HTTP/1.0 426 Upgrade Required"},
      {"GET /command HTTP/1.1\r\nHost: burner:8123\r\n\r\n", "HTTP/1.0 400 Bad Request"},
  };
  for (const Refusal& r : refusals) {
    const Answer answer = serve(r.request);
    EXPECT_EQ(answer.statusLine(), r.statusLine) << r.request;
    EXPECT_THAT(answer.body(), HasSubstr("<h1>Error " + r.statusLine.substr(9, 3) + ": " +
                                         r.statusLine.substr(13)))
        << r.request;
  }
  EXPECT_THAT(serve(handshake + "Sec-WebSocket-Version: 8\r\n\r\n").header(),
              HasSubstr("\r\nSec-WebSocket-Version: 13\r\n"));
  EXPECT_EQ(dialogues, 1);
  // A page whose name begins with the same letters is a page.
  web.write("commands.html", "the list of commands");
  EXPECT_EQ(get("/commands.html").body(), "the list of commands");
}

TEST_F(HTTPServerRoutesTest, ZODIHandsTheConnectionToTheCommandProtocol) {
  // The command dialogue gets the connection itself and its input after the ZODI line:
  // the rest of that line is dropped, the next line is the first of the dialogue. It
  // answers on the connection and is all the client hears.
  int dialogues = 0;
  commands = [&dialogues](int fd, InputStream& in, CommandFraming framing) {
    ++dialogues;
    EXPECT_EQ(framing, CommandFraming::kLines);
    String line;
    in.readLine(line, 100);
    const std::string reply = std::string("OK ") + line.c_str();
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  };
  const Answer answer = serve("ZODI rest of the line\nnoop\n");
  EXPECT_EQ(answer.thrown, "");
  EXPECT_EQ(dialogues, 1);
  EXPECT_EQ(answer.text, "OK noop\n");
}

TEST_F(HTTPServerRoutesTest, FormPostServesThePageReloadsAndResetsTheStagedValues) {
  LogCapture log;
  theLog().setLogLevel(2);
  // The password file holds the password in the clear on a fresh installation and as a
  // hash once it was set in the editor; either opens the editor.
  for (const std::string& stored : {std::string(kPassword), hashEditorPassword(kPassword).str()}) {
    SCOPED_TRACE(stored);
    etc.write("password", stored);
    etc.write("DIDuvuvir.conf", kConfigText);
    setItem("portNo", "8123");
    bundle.config.problem().clearWarning();
    reloads = 0;
    // A reload drops whatever is staged; the values committed by the post stay.
    onReload = [this] { resetEditedValues(bundle.config); };

    theLog().setSupportForm(true);
    const Answer answer = post("/config/x.html", std::string("portNo=4711&password=") + kPassword);
    theLog().setSupportForm(false);
    EXPECT_EQ(answer.statusLine(), "HTTP/1.0 200 OK");
    // The committed port, no error message, an empty password field, then the log of a
    // successful post in place of its marker.
    EXPECT_THAT(answer.body(), StartsWith("<p>4711   "));
    EXPECT_THAT(answer.body(), HasSubstr("POST /config/x.html"));
    EXPECT_THAT(answer.body(), Not(HasSubstr("<!-- log -->")));
    EXPECT_THAT(answer.body(), ::testing::EndsWith("</p>"));
    // In place of the old line; the test's web directory is no default and follows.
    EXPECT_THAT(configText(), StartsWith("# settings of the test\nportNo=4711\nhttpDir="));
    EXPECT_EQ(fileText(etc.path("password")), stored);
    EXPECT_EQ(bundle.config.problem().snapshot().text, "Reload config pending");
    EXPECT_EQ(reloads, 1);
    for (const char* name : {"portNo", "password"}) {
      const ConfigItem& item = bundle.config.item(name);
      EXPECT_EQ(item.editedValue().toString(), item.fileValue().toString()) << name;
      EXPECT_EQ(item.errorMessage, "") << name;
    }
    EXPECT_EQ(bundle.config.item("portNo").fileValue().toString(), "4711");
  }
  EXPECT_THAT(log.lines(), ::testing::Contains("L2 POST /config/x.html"));
}

// What a browser posts: a check box comes as its hidden "off" field followed by "on" when
// it is ticked, and a password change as the new password twice.
TEST_F(HTTPServerRoutesTest, CheckBoxPairsAndPasswordChangesArriveAsABrowserPostsThem) {
  const std::string password = std::string("&password=") + kPassword;
  ASSERT_EQ(post("/config/x.html", "simulation=off&simulation=on" + password).statusLine(),
            "HTTP/1.0 200 OK");
  EXPECT_THAT(configText(), HasSubstr("\nsimulation=on\n"));
  post("/config/x.html", "simulation=off" + password);
  EXPECT_THAT(configText(), HasSubstr("\nsimulation=off\n"));
  EXPECT_THAT(configText(), Not(HasSubstr("simulation=on")));
  EXPECT_EQ(reloads, 2);

  // Two different new passwords: the page says so, nothing is saved or reloaded.
  const Answer mismatch =
      post("/config/x.html", "newPassword=Neu456&newPassword2=Neu457" + password);
  EXPECT_THAT(mismatch.body(), HasSubstr("Do not match"));
  EXPECT_EQ(fileText(etc.path("password")), kPassword);
  EXPECT_EQ(reloads, 2);

  // The same new password twice: stored as a hash, and from now on only it opens.
  const Answer changed =
      post("/config/x.html", "newPassword=Neu456&newPassword2=Neu456" + password);
  EXPECT_THAT(changed.body(), Not(HasSubstr("Neu456")));
  EXPECT_THAT(fileText(etc.path("password")), StartsWith("$6$"));
  EXPECT_THAT(post("/config/x.html", "portNo=4711" + password).body(),
              HasSubstr("Invalid password"));
  EXPECT_THAT(post("/config/x.html", "portNo=4711&password=Neu456").body(), StartsWith("<p>4711 "));
}

TEST_F(HTTPServerRoutesTest, FormPostWithAWrongPasswordServesThePageWithItsErrorsAndNoReload) {
  struct Case {
    const char* uri;
    std::string body;  // what the page served shows
  };
  // The page shows the port that was typed, so the administrator loses nothing; the log
  // marker stays (no successful post), and the password field is empty. The support
  // form falls back to the support page of the document root, with the editor
  // substitutions.
  const Case cases[] = {
      {"/config/x.html", "<p>4711   <!-- log --></p>" + kInvalidPassword},
      {"/config/support.html", "support 4711  " + kInvalidPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    LogCapture log;
    theLog().setLogLevel(5);
    theLog().setSupportForm(true);
    bundle.config.problem().raise(50, "mail is not configured", "");
    const Answer answer = post(c.uri, "portNo=4711&password=Sekret12");
    theLog().setSupportForm(false);
    EXPECT_EQ(answer.statusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(answer.body(), c.body);
    EXPECT_THAT(log.lines(), ::testing::Contains("L5 HTTPServer::run(): Invalid password"));
    // Nothing committed, saved, written or reloaded; a warning is not acknowledged.
    EXPECT_EQ(configText(), kConfigText);
    EXPECT_EQ(fileText(etc.path("password")), kPassword);
    EXPECT_EQ(bundle.config.item("portNo").fileValue().toString(), "8123");
    EXPECT_EQ(bundle.config.problem().snapshot().text, "mail is not configured");
    EXPECT_EQ(reloads, 0);
    EXPECT_EQ(bundle.config.item("password").errorMessage, "");
  }
}

// What a stranger posts is shown to him alone, in the page answering his post: the
// items never hold it, so the pages others ask for and the next post (committing every
// item) see the values as they were.
TEST_F(HTTPServerRoutesTest, ARefusedPostReachesNoOtherPageAndNoLaterCommit) {
  web.write("config/form.html", "<!-- formResult -->|@portNo@|@logoURL@|<!-- portNoError -->");
  const Answer refused =
      post("/config/form.html", "portNo=4711&logoURL=%40CONFIGDIR%40%22%3E%3Cb%3E&password=Wrong");
  EXPECT_EQ(refused.body(),
            "<p class=\"outcome refused\" role=\"alert\">Not saved</p>|4711|"
            "&#64;CONFIGDIR&#64;&quot;&gt;&lt;b&gt;|");
  // The item's own value keeps its variables as written: the field posts them back.
  const std::string logo = "http://&#64;SERVER&#64;:&#64;PORT&#64;/penguin.png";
  EXPECT_EQ(get("/config/form.html").body(), "|8123|" + logo + "|");
  const Answer later = post("/config/form.html", std::string("password=") + kPassword);
  EXPECT_EQ(later.body(),
            "<p class=\"outcome saved\" role=\"status\">Saved</p>|8123|" + logo + "|");
  EXPECT_THAT(configText(), StartsWith(kConfigText));
  EXPECT_THAT(configText(), Not(HasSubstr("4711")));
  EXPECT_THAT(configText(), Not(HasSubstr("CONFIGDIR")));
}

TEST_F(HTTPServerRoutesTest, APostSaysWhetherItSavedAndWhichFieldItRefused) {
  web.write("config/form.html", "<!-- formResult -->|@portNo@|<!-- portNoError -->");
  const std::string password = std::string("&password=") + kPassword;
  struct Case {
    std::string fields;
    std::string body;
  };
  const Case refusals[] = {
      {"portNo=", "<p class=\"outcome refused\" role=\"alert\">Not saved</p>||Enter a number"},
      {"portNo=80a",
       "<p class=\"outcome refused\" role=\"alert\">Not saved</p>|80a|"
       "Not a whole number"},
      {"portNo=4294967296",
       "<p class=\"outcome refused\" role=\"alert\">Not saved</p>|"
       "4294967296|Number out of range"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.fields);
    EXPECT_EQ(post("/config/form.html", c.fields + password).body(), c.body);
    EXPECT_EQ(configText(), kConfigText);
    EXPECT_EQ(reloads, 0);
  }
  EXPECT_EQ(post("/config/form.html", "portNo=4711" + password).body(),
            "<p class=\"outcome saved\" role=\"status\">Saved</p>|4711|");
  // A command connection is open: the reload waits for it.
  onReload = [this] {
    std::lock_guard<std::mutex> guard(bundle.connections.lock);
    bundle.connections.reloadPending = true;
  };
  EXPECT_EQ(post("/config/form.html", "portNo=4712" + password).body(),
            "<p class=\"outcome saved\" role=\"status\">Saved; reload pending</p>|4712|");
  EXPECT_THAT(configText(), HasSubstr("\nportNo=4712\n"));
}

TEST_F(HTTPServerRoutesTest, FormPostShowsTheStagedValuesUntilItsPageIsServed) {
  ConfigItem& portNo = bundle.config.item("portNo");
  portNo.setEditedValue("999");
  portNo.errorMessage = "too big";
  const Answer answer = post("/config/x.html", "");
  // Without a reload that drops them, the page shows what was staged.
  EXPECT_THAT(answer.body(), StartsWith("<p>999 too big "));
  EXPECT_EQ(portNo.editedValue().toString(), "8123");
  EXPECT_EQ(portNo.errorMessage, "");
}

TEST_F(HTTPServerRoutesTest, SupportFormAcknowledgesAWarningWithoutReload) {
  const std::string form = std::string("password=") + kPassword + "&text=hello";
  bundle.config.problem().raise(50, "mail is not configured", "");
  EXPECT_EQ(post("/config/support.html", form).body(), "config support");
  EXPECT_EQ(bundle.config.problem().level(), 0);
  EXPECT_EQ(bundle.config.problem().snapshot().text, "");
  bundle.config.problem().raise(100, "broken", "");
  post("/config/support.html", form);
  EXPECT_EQ(bundle.config.problem().level(), 100);
  EXPECT_EQ(reloads, 0);
}

TEST_F(HTTPServerRoutesTest, FormPostToAMissingPageIsRefusedAndResetsAllTheSame) {
  // Whether the form processing fails (values staged before stay staged) or succeeds
  // (the post is committed and reloaded), the page cannot be served: 501, and the
  // edited values are the file values again.
  struct Case {
    std::string form;
    const char* portAfter;
    int reloads;
  };
  const Case cases[] = {
      {"portNo=999", "8123", 0},
      {std::string("portNo=999&password=") + kPassword, "999", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    ConfigItem& portNo = bundle.config.item("portNo");
    portNo.setEditedValue("999");
    portNo.errorMessage = "too big";
    const Answer answer = post("/config/missing.html", c.form);
    EXPECT_EQ(answer.statusLine(), "HTTP/1.0 501 Not Implemented");
    EXPECT_THAT(answer.body(), HasSubstr("Error 501"));
    EXPECT_EQ(portNo.fileValue().toString(), c.portAfter);
    EXPECT_EQ(portNo.editedValue().toString(), c.portAfter);
    EXPECT_EQ(portNo.errorMessage, "");
    EXPECT_EQ(bundle.config.item("password").errorMessage, "");
    EXPECT_EQ(reloads, c.reloads);
    // The form mutex was released.
    EXPECT_TRUE(formMutex().try_lock());
    formMutex().unlock();
  }
}

TEST_F(HTTPServerRoutesTest, FormBodiesBeyondTheLimitOrTooSlowAreRefused) {
  // Far more announced than allowed: refused at once, nothing of it read.
  const Answer large =
      serve("POST /config/x.html HTTP/1.0\r\nContent-Length: " + std::to_string(kMaxFormBytes + 1) +
            "\r\n\r\nportNo=1");
  EXPECT_EQ(large.statusLine(), "HTTP/1.0 501 Not Implemented");

  // A body that trickles in ends within the request's time.
  std::atomic<bool> stop{false};
  RequestBudget budget;
  budget.time = 300ms;
  const Answer slow =
      serve("POST /config/x.html HTTP/1.0\r\nContent-Length: 1000\r\n\r\n", budget, [&](int fd) {
        for (int i = 0; i < 500 && !stop; ++i) {
          if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) return;
          std::this_thread::sleep_for(10ms);
        }
      });
  stop = true;
  EXPECT_EQ(slow.statusLine(), "HTTP/1.0 501 Not Implemented");
  EXPECT_EQ(reloads, 0);
}

TEST_F(HTTPServerRoutesTest, ContentLengthsAtAndBeyondTheIntegerLimits) {
  // The largest length that reads as a number is refused without waiting for its body;
  // anything that is no int is a request that does not parse: no answer at all.
  const Answer largest =
      serve("POST /config/x.html HTTP/1.0\r\nContent-Length: 2147483647\r\n\r\nportNo=1");
  EXPECT_EQ(largest.statusLine(), "HTTP/1.0 501 Not Implemented");
  for (const char* length : {"2147483648", "9223372036854775807", "-1", "1e3", "+3", "3 4", ""}) {
    const Answer answer = serve(std::string("POST /config/x.html HTTP/1.0\r\nContent-Length: ") +
                                length + "\r\n\r\nportNo=1");
    EXPECT_EQ(answer.text, "") << length;
    EXPECT_EQ(answer.thrown, std::string("invalid integer <") + length + ">") << length;
  }
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(configText(), kConfigText);
}

TEST_F(HTTPServerRoutesTest, URIsUpToAWordAreServedLongerOnesAreNoRequest) {
  // A URI is one word of at most 1024 bytes; a longer one arrives as two words, and the
  // request line then does not end where it should.
  const std::string word(1023, 'a');
  EXPECT_EQ(get("/" + word).statusLine(), "HTTP/1.0 404 Not Found");
  const Answer longer = get("/" + word + "b");
  EXPECT_EQ(longer.text, "");
  EXPECT_EQ(longer.thrown, "EOL expected");
}

TEST_F(HTTPServerRoutesTest, FormPostsWaitForTheFormMutex) {
  std::unique_lock<std::mutex> held(formMutex());
  std::atomic<bool> answered{false};
  std::thread poster([&] {
    post("/config/x.html", std::string("password=") + kPassword + "&a=b");
    answered = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(answered);
  EXPECT_EQ(reloads, 0);
  held.unlock();
  poster.join();
  EXPECT_EQ(reloads, 1);
}

TEST_F(HTTPServerRoutesTest, TheEditorPasswordNeverReachesTheLog) {
  LogCapture log("HTTPRequest,HTTPServer::serve,HTTPServer::replace,AcceptLanguage");
  theLog().setLogLevel(9);
  post("/config/x.html", "password=Sekret123&newPassword=Neu456&newPassword2=Neu456");
  post("/config/support.html", "password=Sekret123");
  theLog().setLogLevel(1);
  const std::vector<std::string> lines = log.lines();
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("POST /config/x.html")));
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("Sekret123")));
    EXPECT_THAT(line, Not(HasSubstr("Neu456")));
  }
}

TEST_F(HTTPServerRoutesTest, TheEditorPasswordNeverReachesAPage) {
  // The reload puts the file values in force, and a configuration file may name the
  // item password: that value must not show either.
  onReload = [this] {
    bundle.config.item("password").setFileValue("FromTheFile7");
    resetEditedValues(bundle.config);
  };
  const std::string stored = hashEditorPassword(kPassword).str();
  etc.write("password", stored);
  struct Case {
    const char* uri;
    std::string form;
  };
  const Case cases[] = {
      {"/config/x.html", std::string("password=") + kPassword},
      {"/config/x.html", "password=Wrong987"},
      {"/config/support.html", std::string("password=") + kPassword},
      {"/config/support.html", "password=Wrong987"},
      // Last: the editor password becomes Neu456.
      {"/config/x.html",
       std::string("password=") + kPassword + "&newPassword=Neu456&newPassword2=Neu456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri + (" " + c.form));
    const Answer answer = post(c.uri, c.form);
    EXPECT_EQ(answer.statusLine(), "HTTP/1.0 200 OK");
    for (const std::string& secret : {std::string(kPassword), std::string("Wrong987"),
                                      std::string("Neu456"), stored, std::string("FromTheFile7")}) {
      EXPECT_THAT(answer.body(), Not(HasSubstr(secret)));
    }
  }
  EXPECT_GE(reloads, 1);
  EXPECT_TRUE(editorPasswordMatches(String(fileText(etc.path("password"))), String("Neu456")));
}

}  // namespace
}  // namespace diduvuvir
