// The access log line of one answered HTTP request.
#pragma once

#include <ctime>

#include "base/string_class.h"
#include "web/http_request.h"
#include "web/http_response.h"

namespace diduvuvir {

// client + " - - [YYYY-MM-DD HH:MM:SS] \"" + method + " " + uri + " " + protocol + "\" " +
// status + " " + bytesSent, with `when` as the local date and time. The request's words
// cannot hold blanks or control characters; any control character (below 32, or DEL)
// in the texts is shown as '?' all the same, so that no client text can start a line
// of its own in the log.
String accessLogLine(const String& client, const HTTPRequest& request, const HTTPResponse& response,
                     const std::tm& when);

// Writes the access log line for now to the log at level 1.
void accessLog(const String& client, const HTTPRequest& request, const HTTPResponse& response);

// As above, with the client address text of a connection (anything with getPeerName()).
template <class Socket>
void accessLog(Socket& socket, const HTTPRequest& request, const HTTPResponse& response) {
  accessLog(String(socket.getPeerName()), request, response);
}

}  // namespace diduvuvir
