// HTTPServer: answers the one HTTP request of a connection. A request whose method is
// "ZODI" is no HTTP request at all: it hands the connection to the command protocol,
// which the web server does not know itself; it is given a CommandHandoff that runs it.
// So does "GET /command" with a WebSocket handshake (web_socket_handshake.h), once the
// handshake is accepted: the command dialogue then runs over WebSocket messages.
//
// What a request gets is decided by a small routing table (method and URI) in
// http_server.cc: pages and files for GET and HEAD, the editor's form posts for POST
// under /config/, the command protocol for ZODI and for the WebSocket handshake of
// GET /command; anything else is answered 501. Pages
// are assembled from the templates of the web directory (page_template.h,
// editor_page.h), read again for every request.
#pragma once

#include <functional>
#include <utility>

#include "base/string_class.h"
#include "web/editor_page.h"
#include "web/http_io.h"

namespace diduvuvir {

class HTTPRequest;
class HTTPResponse;
class InputStream;
class Socket;
class Status;
struct Services;

// How the command dialogue is carried on a connection handed over.
enum class CommandFraming {
  kLines,      // "ZODI": lines on the bare connection
  kWebSocket,  // after the WebSocket handshake: one message a line, binary messages
};

// Runs the command dialogue on a connection that asked for it with "ZODI" or with the
// WebSocket handshake: `fd` is the connection, `in` its input stream, read up to the end
// of that line or of the handshake's header (it may hold what the client sent after it),
// `framing` how the dialogue is carried. Returns when the dialogue has ended; throws as
// the command handler does.
using CommandHandoff = std::function<void(int fd, InputStream& in, CommandFraming framing)>;

class HTTPServer {
 public:
  // Serves `socket` with the shared objects of `services` and the status history
  // `status` that the status pages show; all three must outlive the server. A "ZODI"
  // request is handed to `commands`. `budget` bounds the request in time and size (tests
  // use short ones).
  HTTPServer(Socket& socket, const Services& services, Status& status, CommandHandoff commands,
             RequestBudget budget = {})
      : socket_(socket),
        services_(services),
        status_(status),
        commands_(std::move(commands)),
        budget_(budget) {}

  // Reads the request and answers it; returns when the answer is sent (or the command
  // dialogue has ended). A request that cannot be parsed gets no answer. A header that
  // is not complete within the budget's time or grows beyond its size ends the request
  // at once with Exception RequestBudget::kTimeOut or kTooLong, and no answer; so does
  // a "ZODI" line that does not end within the budget (the command dialogue that
  // follows has no such bound). A form body must arrive within the same time and is
  // at most kMaxFormBytes (editor_form.h); beyond either it is answered 501.
  void run();

 private:
  struct Exchange;
  struct Route;

  // The route handlers.
  void getPage(Exchange& exchange);
  // GET and HEAD of "/status.json": the machine-readable status.
  void statusJson(Exchange& exchange);
  void postForm(Exchange& exchange);
  void commandProtocol(Exchange& exchange);
  // GET /command: the WebSocket handshake, then the command dialogue over it.
  void commandWebSocket(Exchange& exchange);

  // Assembles and sends the page or file for the exchange's URI; `posted`: the page
  // answers a successful form post; `editor`: apply the editor substitutions although
  // the URI is not under /config/; `answer`: what the page tells of the post it answers.
  // Throws Exception when the page or file cannot be read or an item it needs is
  // missing, before anything is sent.
  void serve(Exchange& exchange, bool posted, bool editor, const PostAnswer& answer = {});
  // Whether a configuration reload waits for the command connections to close.
  bool reloadPending() const;
  // Sends `response` (only its header for HEAD) and writes the access log line; a
  // failing write is logged at level 2.
  void send(Exchange& exchange, HTTPResponse& response, bool headOnly = false);

  Socket& socket_;
  const Services& services_;
  Status& status_;
  CommandHandoff commands_;
  RequestBudget budget_;
};

}  // namespace diduvuvir
