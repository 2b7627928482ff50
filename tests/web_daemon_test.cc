// The web server of the installed daemon over real HTTP, with a web directory of the
// test's own: pages and files, the access log, HEAD, the start-file arguments, the form
// post's reload that waits for the command clients, the refusals, and client texts on
// the status page that look like the page's variables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon_clients.h"
#include "job_clients.h"
#include "line_client.h"
#include "private_root.h"
#include "running_daemon.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::LineClient;
using ::testing::Not;
using testing::PrivateRoot;
using testing::RunningDaemon;
using ::testing::StartsWith;

// Writes `text` to `name` in the web directory of `root`.
void webFile(const PrivateRoot& root, const std::string& name, const std::string& text) {
  const fs::path path = root.httpDir() + "/" + name;
  fs::create_directories(path.parent_path());
  testing::writeFile(path, text);
}

// Each call opens a connection of its own and sends `text` as it stands, so the caller supplies
// the blank line that ends the headers. The server's close marks the end of the answer, and the
// result holds status line, headers and body together.
std::string request(const RunningDaemon& daemon, const std::string& text) {
  LineClient client(daemon.port());
  client.sendRaw(text);
  return client.readUntilClosed(10000);
}

// `headers` is either empty or whole lines each ending in "\r\n", because the "\r\n" added last is
// the blank line that ends the request. `uri` goes in unchecked, which lets a test send a
// malformed one.
std::string get(const RunningDaemon& daemon, const std::string& uri,
                const std::string& headers = "") {
  return request(daemon, "GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
}

// An answer with no blank line gives "", the same as an answer whose body is empty.
std::string body(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// GoogleTest builds a new fixture for each test, so remembered arguments, log output and reload
// counts do not carry over from one test to the next.
class WebDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webFile(root, "index.html",
            "<html><head></head><body>@PRODUCT@ @VERSION@ on @SERVER@:@PORT@ "
            "<i18n>Hello</i18n></body></html>");
    // This text takes the place of the page's bare "<head>" tag; the closing "</head>" comes from
    // the page itself.
    webFile(root, "head", "<head><title>DIDuvuvir</title>");
    webFile(root, "messages", "Hello = Hello\n");
    webFile(root, "messages_de", "Hello = Hallo\n");
    // The length is given because the data ends in two NUL bytes; built from the bare literal, the
    // string would stop after 8 of its 10 bytes.
    webFile(root, "logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    webFile(root, "Korvex/start.jnlp",
            "<jnlp><application-desc><argument>-last</argument></application-desc></jnlp>");
    webFile(root, "config/x.html", "<p>edited: @portNo@ [@password@]</p>");
    // Started last, so the web directory is complete before the daemon runs.
    daemon = std::make_unique<RunningDaemon>(root);
  }

  // Declared before `daemon` and so destroyed after it: the daemon object goes while its root
  // still exists.
  PrivateRoot root;
  std::unique_ptr<RunningDaemon> daemon;
};

TEST_F(WebDaemonTest, ServesTemplatesAndFilesAndLogsEachAnswer) {
  // "de-DE,de" selects messages_de, which turns the page's "Hello" into "Hallo".
  const std::string page = get(*daemon, "/", "Host: localhost\r\nAccept-Language: de-DE,de\r\n");
  EXPECT_THAT(page, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(page, HasSubstr("Content-Type: text/html\r\n"));
  EXPECT_EQ(body(page),
            "<html><head><title>DIDuvuvir</title></head><body>DIDuvuvir 2.6.7 on "
            "localhost:" +
                std::to_string(daemon->port()) + " Hallo</body></html>");

  const std::string logo = get(*daemon, "/logo.png");
  EXPECT_THAT(logo, HasSubstr("Content-Length: 10\r\n"));
  EXPECT_EQ(body(logo), std::string("\x89PNG\r\n\x1a\n\0\0", 10));

  const std::string missing = get(*daemon, "/missing.png");
  EXPECT_THAT(missing, StartsWith("HTTP/1.0 404 Not Found\r\n"));
  // The log is waited for, since the answer can reach the client before the line is seen. The
  // logged size is that of the body without the headers.
  EXPECT_TRUE(daemon->waitForOutput("\"GET /missing.png HTTP/1.0\" 404 " +
                                    std::to_string(body(missing).size())))
      << daemon->output();

  // This request names no language, yet its headers must equal those of the German page. "Hello"
  // and "Hallo" are equally long, so the body length is the same for both.
  const std::string head = request(*daemon, "HEAD / HTTP/1.0\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(head, page.substr(0, page.find("\r\n\r\n") + 4));
}

TEST_F(WebDaemonTest, RefusesWhatItDoesNotServe) {
  // The path would resolve to the existing index.html, so the 404 comes from its form and not from
  // a lacking file.
  EXPECT_THAT(get(*daemon, "/a/../index.html"), StartsWith("HTTP/1.0 404 "));
  EXPECT_THAT(get(*daemon, "index.html"), StartsWith("HTTP/1.0 404 "));
  EXPECT_THAT(request(*daemon, "DELETE / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 501 "));
  EXPECT_THAT(request(*daemon, "POST /index.html HTTP/1.0\r\nContent-Length: 0\r\n\r\n"),
              StartsWith("HTTP/1.0 501 "));
  // A form body beyond the limit is refused without being sent.
  EXPECT_THAT(request(*daemon, "POST /config/x.html HTTP/1.0\r\nContent-Length: 2000000\r\n\r\n"),
              StartsWith("HTTP/1.0 501 "));
}

TEST_F(WebDaemonTest, StartFileCarriesTheArgumentsOfTheClientsFirstRequest) {
  // The query is split at "&" into two arguments, which go in ahead of the "-last" already in the
  // file.
  const std::string first = get(*daemon, "/Korvex/start.jnlp?myhost&12345");
  EXPECT_THAT(first, HasSubstr("Content-Type: application/x-java-jnlp-file\r\n"));
  const std::string withArguments =
      "<jnlp><application-desc><argument>myhost</argument>\n\t\t<argument>12345</argument>"
      "\n\t\t<argument>-last</argument></application-desc></jnlp>";
  EXPECT_EQ(body(first), withArguments);
  // The launcher fetches the file again without the arguments.
  EXPECT_EQ(body(get(*daemon, "/Korvex/start.jnlp")), withArguments);
  EXPECT_TRUE(daemon->waitForOutput("Insert args: <argument>myhost</argument>"));
}

TEST_F(WebDaemonTest, FormPostReloadsOnceTheLastCommandClientHasLeft) {
  const std::string password = testing::readFile(root.configDir() + "/password");
  ASSERT_FALSE(password.empty());
  const std::string reloadLine = "Config::reload() started";
  // The later checks compare with this count, so reload lines logged earlier do not matter.
  const int before = count(daemon->output(), reloadLine);

  // Connected before the form is posted, so that there is a command client to hold the reload
  // back.
  auto commandClient = testing::connect(*daemon);
  const std::string form = "password=" + password;
  const std::string answer = request(*daemon, "POST /config/x.html HTTP/1.0\r\nContent-Length: " +
                                                  std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_THAT(answer, StartsWith("HTTP/1.0 200 OK\r\n"));
  // The password typed into the form is not handed back in the page.
  EXPECT_EQ(body(answer), "<p>edited: " + std::to_string(daemon->port()) + " []</p>");
  EXPECT_THAT(answer, Not(HasSubstr(password)));
  // Once this line is logged the post has been answered, so the unchanged count below does not
  // merely mean that the server had yet to reach it.
  EXPECT_TRUE(daemon->waitForOutput("\"POST /config/x.html HTTP/1.0\" 200"));
  // Deferred while the command client is connected ...
  EXPECT_EQ(count(daemon->output(), reloadLine), before);
  EXPECT_THAT(daemon->output(), Not(HasSubstr(password)));

  // ... and done when it leaves.
  commandClient->command("quit");
  EXPECT_TRUE(commandClient->closedByServer());
  bool reloaded = false;
  // Polls up to 100 times, 100 ms apart, so a reload has about ten seconds to show in the log; the
  // loop ends at the first new line.
  for (int i = 0; i < 100 && !reloaded; ++i) {
    reloaded = count(daemon->output(), reloadLine) > before;
    if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reloaded) << daemon->output();
}

// Every '@' of `text` as the pages show it.
std::string atsEscaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '@' ? std::string("&#64;") : std::string(1, c);
  return out;
}

// A client's user name and project texts hold the page variables that name the server's
// directories and more. The status page shows them as the client wrote them, on the
// reserved writer and in the sessions history, and none of the server's values.
TEST(WebDaemonStatus, ClientTextsCannotFillInThePagesVariables) {
  PrivateRoot root(1);
  webFile(root, "status.html",
          "<html><head></head><body>@PRODUCT@\n<table><!-- writers --></table>\n"
          "<table><!-- sessions --></table></body></html>");
  RunningDaemon daemon(root, {"askForProjectInfo = on"}, testing::kFastDrives);
  const std::string port = std::to_string(daemon.port());
  const std::string variables =
      "@CONFIGDIR@/@HTTPDIR@/@VERSION@@PORT@@SERVER@@LANGUAGE@@LOCALES@@portNo@@PRODUCT@";
  root.vdrive({"fault", "0", "no-medium"});
  auto client = testing::connect(daemon);
  ASSERT_EQ(client->command("user noID " + variables), testing::Lines{"OK "});
  ASSERT_EQ(client->command("newSession"), testing::Lines{"OK "});
  ASSERT_EQ(client->command("setProjectInfo " + variables + " " + variables + " " + variables +
                            " " + variables),
            testing::Lines{"OK "});
  ASSERT_EQ(testing::putFile(*client, "a.txt", "a"), testing::Lines{"OK file stored"});
  client->send("burnSession");
  for (std::string line; line != "HINT writer reserved";) line = client->readLine(30000);

  const std::string request = "/status.html";
  const std::string headers = "Host: burner\r\nAccept-Language: de\r\n";
  const auto expectNoServerValues = [&](const std::string& page) {
    for (const std::string& value :
         {root.configDir(), root.httpDir(), std::string("2.6.7"), port, std::string("burner")}) {
      EXPECT_THAT(page, Not(HasSubstr(value))) << value << "\n" << page;
    }
  };
  const std::string reserved = body(get(daemon, request, headers));
  EXPECT_THAT(reserved, HasSubstr(atsEscaped(variables + "@127.0.0.1"))) << reserved;
  expectNoServerValues(reserved);

  client->send("cancel");
  EXPECT_EQ(client->readReply(30000).back(), "ERR reservation cancelled");
  // The history row: the user and the four project texts.
  const std::string history = body(get(daemon, request, headers));
  EXPECT_EQ(count(history, atsEscaped(variables)), 5) << history;
  expectNoServerValues(history);
}

}  // namespace
}  // namespace diduvuvir
