#include "web/http_server.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/exception.h"
#include "base/log.h"
#include "config/config.h"
#include "config/config_editor.h"
#include "net/print_writer.h"
#include "net/socket.h"
#include "services/connection_state.h"
#include "services/services.h"
#include "web/access_log.h"
#include "web/editor_form.h"
#include "web/editor_page.h"
#include "web/http_request.h"
#include "web/http_response.h"
#include "web/localized_file.h"
#include "web/metrics.h"
#include "web/page_markers.h"
#include "web/page_template.h"
#include "web/start_arguments.h"
#include "web/status_json.h"
#include "web/status_tables.h"
#include "web/web_paths.h"
#include "web/web_socket_handshake.h"

namespace diduvuvir {

// The request being answered, with the connection's input and output.
struct HTTPServer::Exchange {
  HTTPRequest& request;
  BudgetedInput<InputStream>& input;
  InputStream& stream;
  HTTPOutput& out;
  String client;
};

// One row of the routing table: requests with `method` (ignoring case) whose URI starts
// with `uriPrefix` go to `handler`. The first matching row wins; a request that matches
// none is answered 501.
struct HTTPServer::Route {
  const char* method;
  const char* uriPrefix;
  void (HTTPServer::*handler)(Exchange&);
};

namespace {

// How long the rest of the "ZODI" line may take to arrive.
constexpr int kLineEndWaitMs = 1000;

std::atomic<int> statusPages{0};

bool exists(const String& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The page that answers for the editor's directory.
constexpr const char* kEditorFirstPage = "/config/general.html";

// The editor's directory asked for as a directory: "/config", "/config/" (as a form
// post names it), or "/config/" with the index page's name appended (a page asked for).
bool isEditorIndex(const String& uri) {
  return uri.equals("/config") || uri.equals("/config/") || uri.equals("/config/index.html");
}

bool isTemplate(const String& path) {
  return path.endsWith(".html") || path.endsWith(".htm") || path.endsWith(".jnlp");
}

// The refresh interval of "/status.html?interval=N", which becomes "/status.html". The
// digits are not checked: any other text gives a meaningless number (wrapping, never
// overflowing), and only a positive one refreshes the page.
int takeRefreshInterval(String& uri) {
  constexpr std::string_view kPrefix = "/status.html?interval=";
  if (!uri.startsWith(kPrefix)) return 0;
  std::uint32_t value = 0;
  for (char c : uri.view().substr(kPrefix.size())) {
    value = value * 10u + static_cast<std::uint32_t>(c - '0');
  }
  uri = "/status.html";
  return static_cast<int>(value);
}

}  // namespace

void HTTPServer::run() {
  // Routes of the requests that get more than an error answer.
  static const Route kRoutes[] = {
      {"GET", "/status.json", &HTTPServer::statusJson},
      {"HEAD", "/status.json", &HTTPServer::statusJson},
      {"GET", "/metrics", &HTTPServer::metrics},
      {"HEAD", "/metrics", &HTTPServer::metrics},
      {"GET", "/command", &HTTPServer::commandWebSocket},
      {"GET", "/", &HTTPServer::getPage},
      {"HEAD", "/", &HTTPServer::getPage},
      {"POST", "/config/", &HTTPServer::postForm},
      // Only the method word has been read: the URI is empty.
      {"ZODI", "", &HTTPServer::commandProtocol},
  };

  theLog().log(6, String("HTTPServer::run() start ") + socket_.getFd());
  PrintWriter writer(socket_.getFd());
  InputStream& in = socket_.getInputStream();
  BudgetedInput<InputStream> input(in, budget_);
  HTTPRequest request(input);
  WriterOutput<PrintWriter> out(writer);
  Exchange exchange{request, input, in, out, socket_.getPeerName()};

  const Route* route = nullptr;
  if (request.isHTTPMethod()) {
    theLog().log(6, exchange.client + " <" + request.method + "> <" + request.uri + "> <" +
                        request.protocol + ">");
  }
  if (request.isHTTPMethod() && !request.hasSafeURI()) {
    HTTPResponse response = HTTPResponse::notFound();
    send(exchange, response);
  } else {
    for (const Route& row : kRoutes) {
      if (request.method.equalsIgnoreCase(row.method) && request.uri.startsWith(row.uriPrefix)) {
        route = &row;
        break;
      }
    }
    if (route != nullptr) {
      (this->*route->handler)(exchange);
    } else {
      HTTPResponse response = HTTPResponse::notImplemented();
      send(exchange, response);
    }
  }
  theLog().log(6, "HTTPServer::run() end");
}

void HTTPServer::getPage(Exchange& exchange) {
  String& uri = exchange.request.uri;
  // Outside the handler below: without the web directory the request gets no answer.
  if (uri.endsWith(".html")) {
    uri = clientStartPage(settings::httpDir(services_.config), uri, HTTPResponse::kVersion);
  }
  if (uri.endsWith("/")) uri += "index.html";
  try {
    serve(exchange, false, false);
    theLog().log(6, "HTTPServer::run() OK");
  } catch (const Exception&) {
    HTTPResponse response = HTTPResponse::notFound();
    send(exchange, response);
  }
}

void HTTPServer::statusJson(Exchange& exchange) {
  // "/status.jsonx" and the like are pages like any other.
  if (!isStatusJsonRequest(exchange.request)) {
    getPage(exchange);
    return;
  }
  HTTPResponse response = statusJsonResponse(services_, status_);
  send(exchange, response, exchange.request.method.equalsIgnoreCase("HEAD"));
}

void HTTPServer::metrics(Exchange& exchange) {
  if (!isMetricsRequest(exchange.request)) {
    getPage(exchange);
    return;
  }
  // Open to every client, as the status page and /status.json are, which show the same
  // figures and more (user names, session results) without a login: a monitoring system
  // scrapes with no credentials to keep, and nothing here is worth a password. Unlike the
  // status page, a scrape does not retry a failed configuration: it comes every few
  // seconds and must not change what it measures.
  HTTPResponse response = metricsResponse(services_);
  send(exchange, response, exchange.request.method.equalsIgnoreCase("HEAD"));
}

void HTTPServer::postForm(Exchange& exchange) {
  HTTPRequest& request = exchange.request;
  Config& config = services_.config;
  theLog().log(2, String("POST ") + request.uri);

  // The body is read before the form mutex is taken, so a slow client cannot hold up
  // the other editors. Nothing has been staged yet: there is nothing to reset.
  String body;
  try {
    body = readFormBody(exchange.stream, request.contentLength,
                        std::chrono::milliseconds(exchange.input.msLeft()));
  } catch (const Exception& e) {
    theLog().log(5, String("HTTPServer::run(): ") + e.message);
    HTTPResponse response = HTTPResponse::notImplemented();
    send(exchange, response);
    return;
  }

  std::unique_lock<std::mutex> formLock(formMutex());
  try {
    const String form = decodeForm(body.view());
    bool posted = false;
    bool editor = false;
    PostAnswer answer;
    const bool supportForm = request.uri.indexOf("/support.html") >= 0;
    ConfigEditor configEditor(config);
    try {
      configEditor.processForm(form);
      posted = true;
      answer.outcome = PostOutcome::kSaved;
      if (supportForm) {
        // Posting the support form acknowledges a warning.
        config.problem().clearWarning();
      } else {
        if (services_.requestReload) services_.requestReload();
        if (reloadPending()) answer.outcome = PostOutcome::kSavedReloadPending;
        // The reload sets every edited value to its file value, and a configuration
        // file may well name the item password. The page served for the post shows the
        // edited values; a password never travels back in a page, so the field is
        // emptied here rather than given back what the form processing left in it.
        config.item("password").setEditedValue("");
      }
    } catch (const Exception& e) {
      // The message never holds the password: the form text is not logged.
      theLog().log(5, String("HTTPServer::run(): ") + e.message);
      // The page shows what was typed, so nothing is lost, from the answer alone: the
      // items keep what they held, for other pages and for the next post.
      answer.outcome = PostOutcome::kRefused;
      answer.posted = configEditor.postedValues(form);
      if (supportForm) {
        request.uri = "/support.html";
        editor = true;
      }
    }
    serve(exchange, posted, editor, answer);
    resetEditedValues(config);
  } catch (const Exception&) {
    resetEditedValues(config);
    formLock.unlock();
    HTTPResponse response = HTTPResponse::notImplemented();
    send(exchange, response);
  }
}

void HTTPServer::commandProtocol(Exchange& exchange) {
  InputStream& in = exchange.stream;
  // Only the method word has been read. The client sent it as a line of its own and
  // waits for the greeting: the rest of that line is dropped, everything after it is
  // the dialogue's. A line that keeps coming a byte at a time ends with the budget.
  for (int c = 0; c != '\n' && c >= 0;) {
    const long long left = exchange.input.msLeft();
    const bool budgetEndsFirst = left < kLineEndWaitMs;
    if (!in.available(static_cast<int>(budgetEndsFirst ? std::max(left, 0LL) : kLineEndWaitMs))) {
      if (budgetEndsFirst) throw Exception(String(RequestBudget::kTimeOut));
      break;  // a line without its line feed: the client waits for the greeting
    }
    c = exchange.input.read();
  }
  // The request reader's look-back is no longer needed; without a mark, uploads are
  // read straight into their buffers.
  in.unmark();
  commands_(socket_.getFd(), in, CommandFraming::kLines);
}

void HTTPServer::commandWebSocket(Exchange& exchange) {
  HTTPRequest& request = exchange.request;
  // "/commands.html" and the like are pages like any other.
  if (!request.uri.equals("/command") && !request.uri.startsWith("/command?")) {
    getPage(exchange);
    return;
  }
  const HandshakeAnswer answer = answerHandshake({request.protocol, request.upgradeHeaders});
  HTTPResponse response;
  response.status = answer.status;
  response.reason = answer.reason;
  if (!answer.accepted()) {
    theLog().log(3, exchange.client + " WebSocket handshake refused: " + answer.problem);
    response.setContent(response.errorPage(), "text/html");
    if (answer.status == 426) {
      response.addHeaderLine("Sec-WebSocket-Version: " + String(kWebSocketVersion));
    }
    send(exchange, response);
    return;
  }
  const String& client = exchange.client;
  try {
    exchange.out.write(switchingProtocolsHeader(answer, std::string(HTTPResponse::kProduct) + "/" +
                                                            HTTPResponse::kVersion)
                           .view());
    exchange.out.flush();
  } catch (const Exception& e) {
    theLog().log(2, e.message);
    accessLog(client, request, response);
    return;
  }
  accessLog(client, request, response);
  // The request reader's look-back is no longer needed; without a mark, the frames are
  // read straight into the transport's buffer.
  exchange.stream.unmark();
  commands_(socket_.getFd(), exchange.stream, CommandFraming::kWebSocket);
}

bool HTTPServer::reloadPending() const {
  std::lock_guard<std::mutex> guard(services_.connections.lock);
  return services_.connections.reloadPending;
}

void HTTPServer::serve(Exchange& exchange, bool posted, bool editor, const PostAnswer& answer) {
  HTTPRequest& request = exchange.request;
  Config& config = services_.config;
  String& uri = request.uri;
  const int interval = takeRefreshInterval(uri);
  StartArguments& slot = StartArguments::processSlot();
  slot.take(exchange.client, uri);

  const String webDir = settings::httpDir(config);
  const String root = documentRoot(webDir, request.host);
  String path = underDirectory(root, uri);
  // What this stat finds is handed on to the reading of the page, which would otherwise
  // look the file up again.
  struct stat pathStatus {};
  bool pathFound = ::stat(path.c_str(), &pathStatus) == 0;
  if (pathFound && S_ISDIR(pathStatus.st_mode)) {
    path += "/index.html";
    pathFound = false;
  }
  // The URI is looked at first: a status call per request is saved for every other page.
  if (uri.equals("/index.html") && !exists(path)) {
    // Without an index page the status page is the home page.
    uri = "/status.html";
    path = underDirectory(root, uri);
    pathFound = false;
  } else if (isEditorIndex(uri) && !exists(path)) {
    // The editor's directory has no index page of its own: its first page stands in,
    // under its own address so that it gets the editor substitutions.
    uri = kEditorFirstPage;
    path = underDirectory(root, uri);
    pathFound = false;
  }

  const bool headOnly = request.method.equalsIgnoreCase("HEAD");
  HTTPResponse response;
  if (!isTemplate(path)) {
    response.setFile(path, config);
    send(exchange, response, headOnly);
    return;
  }

  StringBuffer page =
      readLocalized(request.acceptLanguage, path, pathFound ? &pathStatus : nullptr);
  PageContext context{.config = config,
                      .languages = request.acceptLanguage,
                      .webDir = webDir,
                      .root = root,
                      .path = path,
                      .uri = uri,
                      .host = isPlainHostName(request.host) ? request.host : String(),
                      .client = exchange.client,
                      .interval = interval,
                      .posted = posted};
  if (uri.equals("/about.html")) {
    page = StringBuffer(StatusTables(services_, status_).aboutPage());
  }
  PageMarkers markers(page.view());
  if (uri.equals("/status.html")) {
    // Every status page retries a configuration that failed.
    if (config.problem().isError() && services_.requestReload) services_.requestReload();
    const int number = ++statusPages;
    markers.replace(page, "@STATUSNO@", std::to_string(number));
    const StatusTables tables(services_, status_);
    markers.replace(page, "<!-- connects -->", tables.connectionsTable().view());
    markers.replace(page, "<!-- sessions -->", tables.sessionsTable().view());
    markers.replace(page, "<!-- statistics -->", tables.statisticsTable().view());
    markers.replace(page, "<!-- store -->", tables.storeTable().view());
    markers.replace(page, "<!-- writers -->", tables.writersTable().view());
  } else if (uri.equals("/config.html")) {
    markers.replace(page, "<!-- config -->", ConfigEditor(config).configPage().view());
  }
  if (uri.startsWith("/config/") || editor) {
    ConfigEditor configEditor(config);
    applyEditorSubstitutions(page, context, configEditor, answer);
    markers.rescan(page.view());
  }
  applyCommonSubstitutions(page, markers, context, slot, std::time(nullptr));

  response.setContent(String(page.takeText()),
                      path.endsWith(".jnlp") ? "application/x-java-jnlp-file" : "text/html");
  send(exchange, response, headOnly);
}

void HTTPServer::send(Exchange& exchange, HTTPResponse& response, bool headOnly) {
  try {
    if (headOnly) {
      response.sendHeader(exchange.out);
    } else {
      response.send(exchange.out);
    }
  } catch (const Exception& e) {
    // The client went away; the answer is logged all the same.
    theLog().log(2, e.message);
  }
  const String& client = exchange.client;
  accessLog(client, exchange.request, response);
}

}  // namespace diduvuvir
