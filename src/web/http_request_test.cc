#include "web/http_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "web/http_tokenizer.h"
#include "web/test_log.h"

namespace diduvuvir {
namespace {

using ::testing::Contains;

// Every token of `input` as (type, text), the final end of input included.
std::vector<std::pair<int, std::string>> tokens(const std::string& input) {
  StringInput in(input);
  HTTPTokenizer tokenizer(in);
  std::vector<std::pair<int, std::string>> out;
  for (;;) {
    int type = tokenizer.next();
    out.emplace_back(type, tokenizer.token().str());
    // The end of input is stored before this check, so every expected list closes with {E, ""}.
    if (type == HTTPTokenizer::kEndOfInput) return out;
  }
}

TEST(HTTPTokenizerTest, SplitsWordsLineEndsAndSeparators) {
  constexpr int W = HTTPTokenizer::kWord, L = HTTPTokenizer::kEndOfLine,
                E = HTTPTokenizer::kEndOfInput;
  struct Case {
    std::string input;
    std::vector<std::pair<int, std::string>> expected;
  };
  // A CR LF pair is one line end, but CR CR LF LF makes three: CR, CR LF, LF. ':' and ',' are
  // words of their own even without blanks around them. DEL and bytes from 0x80 stay inside words,
  // while ESC separates them; the literal is split after \x1b because the following 'b' would be
  // read as another hex digit.
  const std::vector<Case> cases = {
      {"a b\r\nc", {{W, "a"}, {W, "b"}, {L, ""}, {E, ""}}},  // the partial word is dropped
      {"a\rb\nc\r\r\n\n",
       {{W, "a"}, {L, ""}, {W, "b"}, {L, ""}, {W, "c"}, {L, ""}, {L, ""}, {L, ""}, {E, ""}}},
      {"Host: x:80,y", {{W, "Host"}, {W, ":"}, {W, "x"}, {W, ":"}, {W, "80"}, {W, ","}, {E, ""}}},
      {"::,\t", {{W, ":"}, {W, ":"}, {W, ","}, {E, ""}}},
      // Tabs and control characters separate words like blanks.
      {"\t\x01 a\x7f\x1b"
       "b\x80 ",
       {{W, "a\x7f"}, {W, "b\x80"}, {E, ""}}},
      {"\r", {{L, ""}, {E, ""}}},
      {"", {{E, ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.input), c.expected) << c.input;
}

TEST(HTTPTokenizerTest, SplitsLongWordsAndLeavesTheLookAheadUnread) {
  // The blank added below completes the last piece; without it the five left-over characters would
  // be dropped as a word cut off by the end of input. The three tokens are the full piece, "xxxxx"
  // and the end.
  std::string word(HTTPTokenizer::kMaxWordLength + 5, 'x');
  auto t = tokens(word + " ");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].second.size(), static_cast<std::size_t>(HTTPTokenizer::kMaxWordLength));
  EXPECT_EQ(t[1].second, "xxxxx");

  // The LF that ends the word must still be unread after the first token, and nothing beyond it
  // may be consumed by the second, since the command protocol reads on from the same input.
  StringInput in("ZODI\nnoop\n");
  HTTPTokenizer tokenizer(in);
  EXPECT_EQ(tokenizer.next(), HTTPTokenizer::kWord);
  EXPECT_EQ(in.rest(), "\nnoop\n");
  EXPECT_EQ(tokenizer.next(), HTTPTokenizer::kEndOfLine);
  EXPECT_EQ(in.rest(), "noop\n");
}

// The parse result, or the message of the exception it threw.
struct Parsed {
  // Empty when the request was parsed.
  std::string error;
  std::string method, uri, protocol, host;
  int contentLength = 0;
  std::string rest;
};

// The HTTPRequest constructor does the parsing, so on an exception there is no request to copy
// from: the other fields keep their defaults and only the error is set.
Parsed parse(const std::string& input) {
  StringInput in(input);
  Parsed p;
  try {
    HTTPRequest r = readRequest(in);
    p.method = r.method.str();
    p.uri = r.uri.str();
    p.protocol = r.protocol.str();
    p.host = r.host.str();
    p.contentLength = r.contentLength;
    p.rest = std::string(in.rest());
  } catch (const Exception& e) {
    p.error = e.message.str();
  }
  return p;
}

TEST(HTTPRequestTest, ParsesRequestLines) {
  struct Case {
    std::string input, method, uri, protocol;
  };
  // The method keeps the case it was sent in. CR, LF and CR LF all end a line, so "\r\r" is the
  // end of the request line plus the empty line. "/a:b:c" reaches the parser as five tokens, which
  // it joins again.
  const std::vector<Case> cases = {
      {"GET /index.html HTTP/1.0\r\n\r\n", "GET", "/index.html", "HTTP/1.0"},
      {"get /x HTTP/1.1\n\n", "get", "/x", "HTTP/1.1"},
      {"HEAD  /\tHTTP/1.0\r\r", "HEAD", "/", "HTTP/1.0"},
      {"Post /config/x.html HTTP/1.0\r\n\r\n", "Post", "/config/x.html", "HTTP/1.0"},
      {"GET /a:b:c HTTP/1.0\r\n\r\n", "GET", "/a:b:c", "HTTP/1.0"},
      {"GET http://burner:12411/x HTTP/1.0\r\n\r\n", "GET", "http://burner:12411/x", "HTTP/1.0"},
      // The URI stays as sent: no decoding, the query string kept.
      {"GET /a%20b.html?interval=30&x=%41+b HTTP/1.0\r\n\r\n", "GET",
       "/a%20b.html?interval=30&x=%41+b", "HTTP/1.0"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.input);
    EXPECT_EQ(p.error, "") << c.input;
    EXPECT_EQ(p.method, c.method) << c.input;
    EXPECT_EQ(p.uri, c.uri) << c.input;
    EXPECT_EQ(p.protocol, c.protocol) << c.input;
    EXPECT_EQ(p.rest, "") << c.input;
  }
}

TEST(HTTPRequestTest, RejectsMalformedRequestsWithTheirMessages) {
  // Longer than one token may be: the first piece becomes the URI, the rest is taken as the
  // protocol, and the real "HTTP/1.0" then stands where the line end should be.
  const std::string longURI = "/" + std::string(HTTPTokenizer::kMaxWordLength + 10, 'a');
  // In "/a: HTTP/1.0" the word after ':' is joined to the URI, giving "/a:HTTP/1.0", and no
  // protocol is left. Messages for a bad length show the tokens joined by blanks, hence "1 , 2"
  // for "1,2". 4294967297 is 2^32 + 1, which would pass as 1 if it were cut to 32 bits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "method expected"},
      {"\r\nGET / HTTP/1.0\r\n\r\n", "method expected"},
      {"GET\r\n\r\n", "URI expected"},
      {"GET", "method expected"},               // a word cut off by the end of input is dropped
      {"GET /x\r\n\r\n", "protocol expected"},  // no version
      {"GET /a: HTTP/1.0\r\n\r\n", "protocol expected"},
      {"GET /a:\r\n\r\n", "protocol expected"},
      {"GET /a,b HTTP/1.0\r\n\r\n", "EOL expected"},  // ',' is taken as the protocol
      {"GET " + longURI + " HTTP/1.0\r\n\r\n", "EOL expected"},
      {"GET / HTTP/1.0 extra\r\n\r\n", "EOL expected"},
      {"GET / HTTP/1.0", "protocol expected"},
      {"GET / HTTP/1.0 ", "EOL expected"},
      {"GET / HTTP/1.0\r\nHost burner\r\n\r\n", ": expected"},
      {"GET / HTTP/1.0\r\n", ": expected"},  // cut off before the empty line
      {"GET / HTTP/1.0\r\nHost: burner\r\n", ": expected"},
      {"GET / HTTP/1.0\r\nHost: burner", "EOL expected"},  // cut off inside a header line
      {"POST / HTTP/1.0\r\nContent-Length: abc\r\n\r\n", "invalid integer <abc>"},
      {"POST / HTTP/1.0\r\nContent-Length: 12 34\r\n\r\n", "invalid integer <12 34>"},
      {"POST / HTTP/1.0\r\nContent-Length: 1,2\r\n\r\n", "invalid integer <1 , 2>"},
      {"POST / HTTP/1.0\r\nContent-Length: -5\r\n\r\n", "invalid integer <-5>"},
      {"POST / HTTP/1.0\r\nContent-Length: +5\r\n\r\n", "invalid integer <+5>"},
      {"POST / HTTP/1.0\r\nContent-Length: 4294967297\r\n\r\n", "invalid integer <4294967297>"},
      {"POST / HTTP/1.0\r\nContent-Length:\r\n\r\n", "invalid integer <>"},
  };
  for (const auto& [input, error] : cases) EXPECT_EQ(parse(input).error, error) << input;
}

TEST(HTTPRequestTest, OtherMethodsReadOnlyTheMethodWord) {
  // The method word is kept as sent: the web server's routing compares it ignoring
  // case, so "zodi" reaches the command protocol as "ZODI" does.
  struct Case {
    std::string input, method, rest;
  };
  const std::vector<Case> cases = {
      {"ZODI\nsetProtocol 4\n", "ZODI", "\nsetProtocol 4\n"},
      {"zodi\r\n", "zodi", "\r\n"},
      {"ZoDi ", "ZoDi", " "},
      {"DELETE / HTTP/1.0\r\n\r\n", "DELETE", " / HTTP/1.0\r\n\r\n"},
      {"ZODIAC /x", "ZODIAC", " /x"},
  };
  for (const Case& c : cases) {
    StringInput in(c.input);
    HTTPRequest r(in);
    EXPECT_EQ(r.method, c.method) << c.input;
    EXPECT_FALSE(r.isHTTPMethod()) << c.input;
    EXPECT_EQ(r.uri, "") << c.input;
    EXPECT_EQ(r.protocol, "") << c.input;
    EXPECT_EQ(in.rest(), c.rest) << c.input;
  }
}

TEST(HTTPRequestTest, ReadsHostAndContentLengthAndLeavesTheBody) {
  // The Host value arrives as "burner", ":" and "8080", and only the first token is kept. The body
  // "a=1&b=x+y\r\n" is the 11 bytes announced; "next" lies beyond it, and both are still unread
  // because the parser stops after the empty line.
  Parsed p = parse(
      "POST /config/x.html HTTP/1.0\r\n"
      "hOsT: burner:8080\r\n"
      "User-Agent: Some Browser/5.0 (X11; Linux)\r\n"
      "Referer: http://burner:8080/config/x.html\r\n"
      "CONTENT-LENGTH: 11\r\n"
      "\r\n"
      "a=1&b=x+y\r\nnext");
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.host, "burner");
  EXPECT_EQ(p.contentLength, 11);
  EXPECT_EQ(p.rest, "a=1&b=x+y\r\nnext");

  // A Host line without a value is accepted and leaves the host empty, as if the line were absent.
  Parsed bare = parse("GET / HTTP/1.0\nHost:\n\n");
  EXPECT_EQ(bare.error, "");
  EXPECT_EQ(bare.host, "");
  EXPECT_EQ(bare.contentLength, 0);
}

TEST(HTTPRequestTest, LongHeaderValuesKeepTheirFirstWords) {
  std::string words;
  for (int i = 0; i < 1500; ++i) words += " 1";
  Parsed p = parse("POST / HTTP/1.0\r\nContent-Length:" + words + "\r\n\r\n");
  // The limit counts the tokens after the first, so 1 + 1000 of the 1500 are kept. The error
  // message is what makes the kept value visible here.
  std::string kept = "1";
  for (int i = 0; i < HTTPRequest::kMaxValueTokens; ++i) kept += " 1";
  EXPECT_EQ(p.error, "invalid integer <" + kept + ">");

  // The dropped rest of a long line does not leak into the next header.
  Parsed q = parse("GET / HTTP/1.0\r\nX-Junk:" + words + "\r\nHost: burner\r\n\r\n");
  EXPECT_EQ(q.error, "");
  EXPECT_EQ(q.host, "burner");
}

TEST(HTTPRequestTest, HandsAcceptLanguageElementsOver) {
  StringInput in(
      "GET / HTTP/1.0\r\nAccept-Language: de-AT,de;q=0.8, en;q=0.5,*,x\r\n"
      "Accept-language: fr\r\n\r\n");
  HTTPRequest r(in);
  std::vector<std::string> got;
  for (int i = 0; i < r.acceptLanguage.count(); ++i) {
    const auto& e = r.acceptLanguage.entry(i);
    got.push_back(e.languageCode().str() + "_" + e.countryCode().str() + " " +
                  std::to_string(e.quality));
  }
  // Elements of both header lines end up in one list ordered by falling quality, given in percent:
  // "fr" from the second line goes before "de" with 80 but after "de-AT", which has the same 100
  // and came first. "*" and "x" yield no entry.
  EXPECT_EQ(got, (std::vector<std::string>{"de_AT 100", "fr_ 100", "de_ 80", "en_ 50"}));
}

TEST(HTTPRequestTest, RefusesUnsafeURIs) {
  // The parser accepts all of these; refusing them is left to the caller of hasSafeURI. "/a..b" is
  // refused although it names no parent directory, because the check looks for ".." anywhere.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/index.html", true}, {"/a/b/", true},   {"/a/../b.html", false}, {"/..", false},
      {"/a..b", false},      {"a.html", false}, {"http://x/", false},
  };
  for (const auto& [uri, safe] : cases) {
    StringInput in("GET " + uri + " HTTP/1.0\n\n");
    HTTPRequest r(in);
    EXPECT_EQ(r.hasSafeURI(), safe) << uri;
  }
}

// A stand-in for the connection's input stream: the adapter must pass read, mark and
// reset through and leave unread bytes in the stream.
struct FakeStream {
  StringInput text;
  int marks = 0;
  int read() { return text.read(); }
  void mark(int limit) {
    // Counted to prove that the tokenizer's marks reach the stream itself.
    ++marks;
    text.mark(limit);
  }
  int reset() { return text.reset(); }
};

TEST(HTTPRequestTest, ReadsFromAStreamThroughTheAdapter) {
  FakeStream stream{StringInput("GET /a HTTP/1.0\r\n\r\nbody"), 0};
  HTTPRequest r = readRequestFrom(stream);
  EXPECT_EQ(r.uri, "/a");
  // Only the presence of marks is checked, so the tokenizer is free to change how many it sets.
  EXPECT_GT(stream.marks, 0);
  EXPECT_EQ(stream.text.rest(), "body");
}

TEST(HTTPRequestTest, WritesHeaderDebugLinesWhenAsked) {
  // The capture must exist before the request is parsed, since readHeaders asks only once, at its
  // start, whether debugging is on.
  LogCapture log("HTTPRequest");
  StringInput in("GET / HTTP/1.0\r\nHost: burner:8080\r\nX-A: %s%n\r\n\r\n");
  HTTPRequest r(in);
  EXPECT_THAT(log.lines(), Contains("L1 HTTPRequest - <Host> <burner : 8080>"));
  // The client's text is passed to the log as an argument and not as the format, so its "%s%n"
  // comes out literally.
  EXPECT_THAT(log.lines(), Contains("L1 HTTPRequest - <X-A> <%s%n>"));
}

}  // namespace
}  // namespace diduvuvir
