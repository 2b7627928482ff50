// The server's side of a WebSocket opening handshake (RFC 6455, 4.2) as a pure function:
// the request's version and headers in, the answer out: 101 with the accept key, or a
// refusal with its status.
//
// "GET /command" with "Upgrade: websocket" turns a connection of the main port into a
// command connection. A browser lets any web site open such a connection to any host,
// carrying the site's Origin: the handshake is refused (403) unless the Origin names the
// very page the server serves (scheme "http", the host and port of the Host header), so
// that another site cannot drive the server from a visitor's browser. A client that
// sends no Origin at all is no browser and is let in; whatever it could do here it can
// do with the plain command protocol on the same port.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/string_class.h"

namespace diduvuvir {

struct HandshakeRequest {
  // The third word of the request line ("HTTP/1.1").
  String protocol;
  // Name and value of each header the handshake looks at (HTTPRequest::upgradeHeaders);
  // others may be there too and are ignored.
  std::vector<std::pair<String, String>> headers;
};

struct HandshakeAnswer {
  // 101 when the connection becomes a WebSocket; otherwise the refusal: 400 for a
  // request that is no valid opening handshake, 403 for a foreign Origin, 426 for a
  // version other than 13.
  int status = 400;
  String reason;
  // 101: the value of Sec-WebSocket-Accept.
  String acceptKey;
  // A refusal: what was wrong, for the log (never sent).
  String problem;

  bool accepted() const { return status == 101; }
};

// The only version of the protocol the server speaks.
constexpr std::string_view kWebSocketVersion = "13";

HandshakeAnswer answerHandshake(const HandshakeRequest& request);

// Sec-WebSocket-Accept for the client's Sec-WebSocket-Key: the Base64 form of the SHA-1
// of the key followed by RFC 6455's GUID.
String webSocketAcceptKey(std::string_view key);

// The header of the 101 answer, the empty line included; `server` is the Server line's
// value.
String switchingProtocolsHeader(const HandshakeAnswer& answer, std::string_view server);

}  // namespace diduvuvir
