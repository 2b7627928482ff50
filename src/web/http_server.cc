#include "web/http_server.h"

#include <algorithm>

#include "base/exception.h"
#include "base/log.h"
#include "protocol/print_writer.h"
#include "protocol/server.h"
#include "protocol/socket.h"
#include "web/access_log.h"
#include "web/http_request.h"
#include "web/http_response.h"
#include "web/status_json.h"

namespace diduvuvir {

namespace {
// How long the rest of the "ZODI" line may take to arrive.
constexpr int kLineEndWaitMs = 1000;
}  // namespace

void HTTPServer::run() {
  theLog().log(6, String("HTTPServer::run() start ") + socket_.getFd());
  PrintWriter writer(socket_.getFd());
  InputStream& in = socket_.getInputStream();
  BudgetedInput<InputStream> input(in, budget_);
  HTTPRequest request(input);

  if (request.isCommandProtocol()) {
    // Only the method word has been read. The client sent it as a line of its own and
    // waits for the greeting: the rest of that line is dropped, everything after it is
    // the dialogue's. A line that keeps coming a byte at a time ends with the budget.
    for (int c = 0; c != '\n' && c >= 0;) {
      const long long left = input.msLeft();
      const bool budgetEndsFirst = left < kLineEndWaitMs;
      if (!in.available(static_cast<int>(budgetEndsFirst ? std::max(left, 0LL) : kLineEndWaitMs))) {
        if (budgetEndsFirst) throw Exception(String(RequestBudget::kTimeOut));
        break;  // a line without its line feed: the client waits for the greeting
      }
      c = input.read();
    }
    // The request reader's look-back is no longer needed; without a mark, uploads are
    // read straight into their buffers.
    in.unmark();
    ServerPro server(services_, socket_.getFd(), &socket_.getInputStream());
    server.run();
  } else if (isStatusJsonRequest(request)) {
    WriterOutput<PrintWriter> out(writer);
    HTTPResponse response = statusJsonResponse(services_, status_);
    if (request.method.equalsIgnoreCase("HEAD")) {
      response.sendHeader(out);
    } else {
      response.send(out);
    }
    accessLog(socket_, request, response);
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
