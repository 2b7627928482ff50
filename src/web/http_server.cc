#include "web/http_server.h"

#include "base/exception.h"
#include "base/log.h"
#include "protocol/print_writer.h"
#include "protocol/server.h"
#include "protocol/socket.h"
#include "web/access_log.h"
#include "web/http_request.h"
#include "web/http_response.h"

namespace diduvuvir {

namespace {
// How long the rest of the "ZODI" line may take to arrive.
constexpr int kLineEndWaitMs = 1000;
}  // namespace

void HTTPServer::run() {
  theLog().log(6, String("HTTPServer::run() start ") + socket_.getFd());
  PrintWriter writer(socket_.getFd());
  HTTPRequest request = readRequestFrom(socket_.getInputStream());

  if (request.isCommandProtocol()) {
    // Only the method word has been read. The client sent it as a line of its own and
    // waits for the greeting: the rest of that line is dropped, everything after it is
    // the dialogue's.
    InputStream& in = socket_.getInputStream();
    for (int c = 0; c != '\n' && in.available(kLineEndWaitMs);) {
      if ((c = in.read()) < 0) break;
    }
    // The request reader's look-back is no longer needed; without a mark, uploads are
    // read straight into their buffers.
    in.unmark();
    ServerPro server(services_, socket_.getFd(), &socket_.getInputStream());
    server.run();
  } else {
    if (request.isHTTPMethod()) {
      theLog().log(6, socket_.getPeerName() + " <" + request.method + "> <" + request.uri + "> <" +
                          request.protocol + ">");
    }
    WriterOutput<PrintWriter> out(writer);
    HTTPResponse response = request.isHTTPMethod() && !request.hasSafeURI()
                                ? HTTPResponse::notFound()
                                : HTTPResponse::notImplemented();
    response.send(out);
    accessLog(socket_, request, response);
  }
  theLog().log(6, "HTTPServer::run() end");
}

}  // namespace diduvuvir
