#include "web/http_request.h"

#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "base/number.h"
#include "web/http_tokenizer.h"

namespace diduvuvir {

namespace {

constexpr const char* kCategory = "HTTPRequest";

using T = HTTPTokenizer;

// The length of the body: decimal digits of a value that fits an int, no sign. Throws
// "invalid integer <" + value + ">" for anything else.
int parseContentLength(const std::string& value) {
  if (const auto length = parseNumber<int>(value)) return *length;
  throw Exception("invalid integer <" + String(value) + ">");
}

}  // namespace

bool HTTPRequest::isUpgradeHeader(const String& name) {
  for (const char* known :
       {"Host", "Origin", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}) {
    if (name.equalsIgnoreCase(known)) return true;
  }
  return false;
}

bool HTTPRequest::isHTTPMethod() const {
  return method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD") ||
         method.equalsIgnoreCase("POST");
}

HTTPRequest::HTTPRequest(HTTPInput& input) {
  HTTPTokenizer tokenizer(input);

  if (tokenizer.next() != T::kWord) throw Exception(String("method expected"));
  method = tokenizer.token();
  // Anything else belongs to whoever handles this method, the command protocol above
  // all, so not a byte more is read.
  if (!isHTTPMethod()) return;

  if (tokenizer.next() != T::kWord) throw Exception(String("URI expected"));
  uri = tokenizer.token();

  // A ':' ends a word, so a URI with colons arrives in pieces and is joined again here.
  for (;;) {
    if (tokenizer.next() != T::kWord) throw Exception(String("protocol expected"));
    if (!tokenizer.token().equals(":")) {
      protocol = tokenizer.token();
      break;
    }
    uri += ":";
    if (tokenizer.next() != T::kWord) throw Exception(String("protocol expected"));
    uri += tokenizer.token();
  }

  if (tokenizer.next() != T::kEndOfLine) throw Exception(String("EOL expected"));
  readHeaders(tokenizer);
}

void HTTPRequest::readHeaders(HTTPTokenizer& tokenizer) {
  const bool debugging = theLog().debugEnabled(kCategory);
  for (;;) {
    int type = tokenizer.next();
    if (type == T::kEndOfLine) return;  // the empty line ends the header
    String name = tokenizer.token();
    type = tokenizer.next();
    if (type != T::kWord || !tokenizer.token().equals(":")) throw Exception(String(": expected"));

    enum class Kind { kOther, kHost, kAcceptLanguage, kContentLength };
    Kind kind = Kind::kOther;
    if (name.equalsIgnoreCase("Host"))
      kind = Kind::kHost;
    else if (name.equalsIgnoreCase("Accept-Language"))
      kind = Kind::kAcceptLanguage;
    else if (name.equalsIgnoreCase("Content-Length"))
      kind = Kind::kContentLength;

    // The joined value is only needed for Content-Length and the debug line; other
    // values are not kept, so a long header costs no memory.
    const bool keepValue = debugging || kind == Kind::kContentLength;
    const bool upgrade = isUpgradeHeader(name);
    std::string value;
    std::string asSent;
    int tokens = 0;
    for (;;) {
      type = tokenizer.next();
      if (type == T::kEndOfLine) break;
      // A request cut off inside a header line is not complete.
      if (type == T::kEndOfInput) throw Exception(String("EOL expected"));
      if (tokens > kMaxValueTokens) continue;  // read and drop the rest of the line
      const String& token = tokenizer.token();
      if (kind == Kind::kHost && tokens == 0) host = token;
      if (kind == Kind::kAcceptLanguage && !token.equals(",")) acceptLanguage.add(token);
      if (keepValue) {
        if (tokens > 0) value += ' ';
        value += token.str();
      }
      if (upgrade) {
        if (tokens > 0 && tokenizer.spaceBefore()) asSent += ' ';
        asSent += token.str();
      }
      ++tokens;
    }
    if (upgrade) upgradeHeaders.emplace_back(name, String(std::move(asSent)));

    if (kind == Kind::kContentLength) contentLength = parseContentLength(value);
    if (debugging) theLog().debug(kCategory, "- <%s> <%s>", name.c_str(), value.c_str());
  }
}

HTTPRequest readRequest(HTTPInput& input) { return HTTPRequest(input); }

}  // namespace diduvuvir
