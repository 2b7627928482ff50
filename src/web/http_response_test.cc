#include "web/http_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "config/config.h"
#include "web/access_log.h"
#include "web/mime_types.h"
#include "web/test_log.h"

namespace diduvuvir {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

// These two lines come after the status line, and after `Location` in a redirect, but before
// `Content-Length`; every expected header below relies on that order.
const std::string kServerLines = "Server: DIDuvuvir/2.6.7\r\nConnection: close\r\n";

// Whether the header of `r` has the whole line `line` (its CR LF included).
bool headerHas(const HTTPResponse& r, const std::string& line) {
  return r.header().str().find("\r\n" + line) != std::string::npos;
}

std::string errorPage(const std::string& status, const std::string& reason) {
  return "<html>\n<head><title>" + reason + "</title></head>\n<body><h1>Error " + status + ": " +
         reason + "</h1></body>\n</html>\n";
}

TEST(HTTPResponseTest, SendsStatusLineHeaderAndBody) {
  HTTPResponse r;
  r.setContent("hello", "text/plain");
  StringOutput out;
  r.send(out);
  EXPECT_EQ(out.text, "HTTP/1.0 200 OK\r\n" + kServerLines +
                          "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello");
  // The count covers the body alone: 5 for "hello", with none of the header's bytes.
  EXPECT_EQ(r.bytesSent, 5);
  EXPECT_GE(out.flushes, 1);

  StringOutput head;
  r.sendHeader(head);
  // Cutting the 5 body bytes off the full answer must leave exactly what `sendHeader()` writes,
  // including the `Content-Length` of the body that was not sent.
  EXPECT_EQ(head.text, out.text.substr(0, out.text.size() - 5));
  EXPECT_EQ(head.flushes, 1);
}

TEST(HTTPResponseTest, SetStatusNamesTheKnownCodesOnly) {
  // The order matters because one response goes through all the cases. An unknown code changes the
  // number but keeps the previous reason: 302 follows 404 and still says "Not Found", 500 follows
  // 200 and still says "OK".
  const std::vector<std::pair<int, std::string>> cases = {
      {301, "Moved Permanently"}, {404, "Not Found"}, {302, "Not Found"},
      {501, "Not Implemented"},   {200, "OK"},        {500, "OK"},
  };
  HTTPResponse r;
  for (const auto& [code, reason] : cases) {
    r.setStatus(code);
    EXPECT_EQ(r.status, code);
    EXPECT_EQ(r.reason, reason) << code;
  }
}

TEST(HTTPResponseTest, ErrorResponsesCarryTheErrorPage) {
  struct Case {
    HTTPResponse response;
    std::string statusLine, page;
  };
  Case cases[] = {
      {HTTPResponse::notFound(), "HTTP/1.0 404 Not Found\r\n", errorPage("404", "Not Found")},
      {HTTPResponse::notImplemented(), "HTTP/1.0 501 Not Implemented\r\n",
       errorPage("501", "Not Implemented")},
  };
  for (Case& c : cases) {
    StringOutput out;
    c.response.send(out);
    EXPECT_EQ(out.text, c.statusLine + kServerLines +
                            "Content-Length: " + std::to_string(c.page.size()) +
                            "\r\nContent-Type: text/html\r\n\r\n" + c.page);
    EXPECT_EQ(c.response.bytesSent, static_cast<long long>(c.page.size()));
  }
}

TEST(HTTPResponseTest, RedirectPutsTheLocationAfterTheStatusLine) {
  HTTPResponse r = HTTPResponse::redirect("http://burner:12411/index.html");
  std::string page = errorPage("301", "Moved Permanently");
  EXPECT_EQ(r.header(),
            "HTTP/1.0 301 Moved Permanently\r\n"
            "Location: http://burner:12411/index.html\r\n" +
                kServerLines + "Content-Length: " + std::to_string(page.size()) +
                "\r\nContent-Type: text/html\r\n\r\n");
  EXPECT_EQ(r.body, page);

  // A line break in a URL cannot add header lines.
  HTTPResponse evil = HTTPResponse::redirect("/x\r\nSet-Cookie: a=b");
  EXPECT_TRUE(headerHas(evil, "Location: /xSet-Cookie: a=b\r\n")) << evil.header().str();
  EXPECT_FALSE(headerHas(evil, "Set-Cookie")) << evil.header().str();
}

class SetFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/webtestXXXXXX";
    // `mkdtemp` replaces the X's in place, so the pattern has to be a writable array. The
    // assignment copies the name before that array goes out of scope.
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a caller uses the path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

TEST_F(SetFileTest, SendsTheFileAfterTheBodyInChunks) {
  std::string bytes;
  for (int i = 0; i < 3 * HTTPResponse::kFileChunkSize + 17; ++i)
    bytes += static_cast<char>(i % 256);
  std::string path = write("image.png", bytes);

  HTTPResponse r;
  r.setFile(write("old.txt", "old"), "");
  r.setFile(path, "image/png\tpng\n");  // replaces the first file
  EXPECT_TRUE(headerHas(r, "Content-Length: " + std::to_string(bytes.size()) + "\r\n"))
      << r.header().str();
  EXPECT_TRUE(headerHas(r, "Content-Type: image/png\r\n")) << r.header().str();

  StringOutput out;
  r.send(out);
  EXPECT_EQ(out.text, r.header().str() + bytes);
  EXPECT_EQ(r.bytesSent, static_cast<long long>(bytes.size()));
}

TEST_F(SetFileTest, AMissingFileThrowsAndChangesNothing) {
  HTTPResponse r;
  r.setContent("x", "text/plain");
  std::string missing = dir_ + "/missing.png";
  try {
    r.setFile(missing, "");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "Cannot open " + missing);
  }
  EXPECT_TRUE(headerHas(r, "Content-Type: text/plain\r\n")) << r.header().str();
  EXPECT_TRUE(headerHas(r, "Content-Length: 1\r\n")) << r.header().str();
  // No file is left behind the body.
  StringOutput out;
  r.send(out);
  EXPECT_EQ(out.text, r.header().str() + "x");
}

TEST_F(SetFileTest, UsesTheConfiguredMimeTable) {
  Config config;
  config.mimeTypes = "application/gzip\tgz\n";
  HTTPResponse r;
  r.setFile(write("a.tar.gz", "z"), config);
  EXPECT_TRUE(headerHas(r, "Content-Type: application/gzip\r\n")) << r.header().str();
}

TEST(ContentTypeTest, ChoosesByNameAndMimeTable) {
  // The table mixes tabs, runs of spaces, a CR LF line end and a last line without a line feed.
  // Its comment line names gz and txt, which must still get their types from the real entries.
  const std::string table =
      "# the comment line lists gz and txt\n"
      "text/html\t\thtml\n"
      "application/gzip  gz tgz\r\n"
      "text/plain txt text\n"
      "application/xhtml+xml xhtml\n"
      "image/png png";
  // Some types do not come from the table: it has no css, jar, jnlp or properties. Extensions must
  // match as whole words, so "tml" does not find "html", and the dot in "/x.d/file" belongs to the
  // directory.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/index.html", "text/html"},
      {"/default.css", "text/css"},
      {"/Korvex/Korvex.jar", "application/x-jar"},
      {"/Korvex/start.jnlp", "application/x-java-jnlp-file"},
      {"/Korvex/i18n/Messages_de.properties", "text/plain"},
      {"/docs/README", "text/plain"},
      {"/x/a.tar.gz", "application/gzip"},  // CR LF line end
      {"/x/a.tgz", "application/gzip"},
      {"/x/a.txt", "text/plain"},
      {"/x/a.png", "image/png"},  // at the very end of the table
      {"/x/a.htm", "application/octet-stream"},
      {"/x/a.HTML", "application/octet-stream"},  // case-sensitive
      {"/x/a.PNG", "application/octet-stream"},
      {"/x/a.tml", "application/octet-stream"},
      {"/x/a.xhtml", "application/xhtml+xml"},
      {"/x/a.plain", "application/octet-stream"},  // a type is no extension
      {"/x/a.", "application/octet-stream"},
      {"/x.d/file", "application/octet-stream"},
      {"/x/a.comment", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(contentTypeOf(path, table), type) << path;
  EXPECT_EQ(mimeTypeOf("/a.gz", ""), "application/octet-stream");
}

HTTPRequest request(const std::string& text) {
  StringInput in(text);
  return HTTPRequest(in);
}

TEST(AccessLogTest, FormatsTheLine) {
  std::tm when{};
  // `tm_year` counts from 1900 and `tm_mon` from 0, so month 2 is March and the line shows
  // 2004-03-07.
  when.tm_year = 2004 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 7;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 1;
  HTTPRequest r = request("GET /missing.png HTTP/1.0\r\n\r\n");
  HTTPResponse notFound = HTTPResponse::notFound();
  StringOutput out;
  // Without this call the line would end in 0, as it does for the unsent 501 response below.
  notFound.send(out);
  EXPECT_EQ(accessLogLine("192.168.1.20", r, notFound, when),
            "192.168.1.20 - - [2004-03-07 09:05:01] \"GET /missing.png HTTP/1.0\" 404 " +
                std::to_string(notFound.body.length()));

  // Only the method of other requests was read.
  HTTPRequest other = request("DELETE / HTTP/1.0\r\n\r\n");
  // The URI and protocol are empty but their separating spaces stay, hence the two spaces after
  // DELETE.
  EXPECT_EQ(accessLogLine("unknown", other, HTTPResponse::notImplemented(), when),
            "unknown - - [2004-03-07 09:05:01] \"DELETE  \" 501 0");

  // Control characters never reach the log, even from texts set by hand.
  r.uri = "/a\rb\nc\x7f";
  EXPECT_EQ(accessLogLine("h", r, notFound, when).str().find_first_of("\r\n\x7f"),
            std::string::npos);
}

// `accessLog()` asks its peer only for a name here, so no real connection is needed.
struct FakeSocket {
  String getPeerName() { return "10.0.0.7"; }
};

TEST(AccessLogTest, WritesAtLevelOne) {
  LogCapture log;
  HTTPRequest r = request("HEAD / HTTP/1.0\r\n\r\n");
  HTTPResponse ok;
  FakeSocket socket;
  accessLog(socket, r, ok);
  // An assertion that stops the test, because the next check reads the first element.
  ASSERT_EQ(log.lines().size(), 1u);
  // The line carries the current time, so its digits are matched by pattern; the size is 0 because
  // `ok` was never sent.
  EXPECT_THAT(log.lines()[0],
              ::testing::MatchesRegex("L1 10\\.0\\.0\\.7 - - \\[[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                      "[0-9]{2}:[0-9]{2}:[0-9]{2}\\] \"HEAD / HTTP/1\\.0\" 200 0"));
}

// A stand-in for the connection's writer, which takes byte ranges.
struct FakeWriter {
  std::string text;
  // Honouring `offset` makes a wrong range from the adapter show up as wrong text.
  void write(const char* data, int offset, int length) { text.append(data + offset, length); }
};

TEST(HTTPResponseTest, SendsThroughAWriterAdapter) {
  FakeWriter writer;
  WriterOutput<FakeWriter> out(writer);
  HTTPResponse r = HTTPResponse::notImplemented();
  r.send(out);
  EXPECT_EQ(writer.text, r.header().str() + r.body.str());
}

}  // namespace
}  // namespace diduvuvir
