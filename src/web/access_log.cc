/*
 * Builds one text line from a request and its response and hands it to the log. The formatting
 * takes the time as an argument, so its result depends on its arguments alone; accessLog() adds
 * the clock.
 */
#include "web/access_log.h"

#include <cstdio>
#include <string>

#include "base/log.h"

namespace diduvuvir {

namespace {

void appendPrintable(std::string& out, std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes of 128 or more would be negative where char is signed and would turn
    // into '?'; with it, UTF-8 text passes unchanged.
    auto byte = static_cast<unsigned char>(c);
    out += (byte < 32 || byte == 127) ? '?' : c;
  }
}

}  // namespace

String accessLogLine(const String& client, const HTTPRequest& request, const HTTPResponse& response,
                     const std::tm& when) {
  char stamp[80];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  std::string line;
  appendPrintable(line, client.view());
  line += " - - [";
  line += stamp;
  line += "] \"";
  appendPrintable(line, request.method.view());
  line += ' ';
  appendPrintable(line, request.uri.view());
  line += ' ';
  appendPrintable(line, request.protocol.view());
  line += "\" ";
  line += std::to_string(response.status);
  line += ' ';
  line += std::to_string(response.bytesSent);
  return String(std::move(line));
}

void accessLog(const String& client, const HTTPRequest& request, const HTTPResponse& response) {
  std::time_t now = std::time(nullptr);
  std::tm when{};
  // localtime_r() fills the caller's own struct, so threads logging at once share no static
  // buffer.
  localtime_r(&now, &when);
  theLog().log(1, accessLogLine(client, request, response, when));
}

}  // namespace diduvuvir
