// HTTPRequest: the request line and the few headers the web server uses.
//
// The constructor parses at once from the connection's input and reads exactly the
// request line and the header up to its empty line; a POST body stays unread for the
// caller, which reads contentLength bytes from the same input. For a method other than
// GET, HEAD and POST (ignoring case) only the method word is read and the rest stays in
// the input: a first word "ZODI" hands the connection to the command protocol.
//
// The URI is kept as sent: no percent-decoding, the query string included.
//
// Throws Exception with exactly one of "method expected", "URI expected", "protocol
// expected", "EOL expected", ": expected", or "invalid integer <text>" for a bad
// Content-Length. A request that ends before its empty line fails: at the start of a
// header line with ": expected", inside a header line with "EOL expected".
#pragma once

#include <utility>
#include <vector>

#include "base/string_class.h"
#include "web/accept_language.h"
#include "web/http_io.h"

namespace diduvuvir {

class HTTPTokenizer;

class HTTPRequest {
 public:
  // Tokens after the first of one header value that are kept; the rest of such a line
  // is read and dropped.
  static constexpr int kMaxValueTokens = 1000;

  explicit HTTPRequest(HTTPInput& input);

  // True for GET, HEAD and POST (ignoring case), the methods whose whole header is read.
  bool isHTTPMethod() const;
  // False when the URI contains ".." anywhere or does not start with '/'; such
  // requests must be refused before the URI names a file.
  bool hasSafeURI() const { return uri.startsWith("/") && uri.indexOf("..") < 0; }

  String method;
  String uri;
  String protocol;
  // First word of the Host value (so "name:port" gives the name); empty when absent.
  String host;
  AcceptLanguage acceptLanguage;
  // Content-Length as sent (not checked for sign or size); 0 when absent.
  int contentLength = 0;
  // The headers a WebSocket opening handshake is judged by (isUpgradeHeader), each name
  // as sent with its whole value, in their order: the value's words are joined again
  // as they came, a blank where the client put blanks (a run of them becomes one).
  std::vector<std::pair<String, String>> upgradeHeaders;

  // True for Host, Origin, Upgrade, Connection, Sec-WebSocket-Key and
  // Sec-WebSocket-Version, ignoring case.
  static bool isUpgradeHeader(const String& name);

 private:
  void readHeaders(HTTPTokenizer& tokenizer);
};

// Parses a new request from `input`.
HTTPRequest readRequest(HTTPInput& input);

// Parses a new request from a connection's input stream (anything offering read, mark
// and reset as HTTPInput describes).
template <class Stream>
HTTPRequest readRequestFrom(Stream& stream) {
  StreamInput<Stream> input(stream);
  return HTTPRequest(input);
}

}  // namespace diduvuvir
