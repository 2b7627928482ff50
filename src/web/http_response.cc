#include "web/http_response.h"

#include <sys/stat.h>

#include <string>

#include "base/exception.h"
#include "config/config.h"
#include "web/mime_types.h"

namespace diduvuvir {

namespace {

constexpr const char* kCRLF = "\r\n";

// The text without control characters (bytes below 32 and DEL), for header lines.
String headerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
    // be dropped from UTF-8 text.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte != 127) out += c;
  }
  return String(std::move(out));
}

HTTPResponse errorResponse(int code) {
  HTTPResponse response;
  response.setStatus(code);
  response.setContent(response.errorPage(), "text/html");
  return response;
}

}  // namespace

HTTPResponse::HTTPResponse() = default;

void HTTPResponse::setStatus(int code) {
  status = code;
  switch (code) {
    case 200:
      reason = "OK";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    default:
      break;
  }
}

void HTTPResponse::setLocation(const String& url) {
  locationLine_ = String("Location: ") + headerText(url) + kCRLF;
}

void HTTPResponse::setContent(const String& text, const String& type) {
  setContent(String(text), type);
}

void HTTPResponse::setContent(String&& text, const String& type) {
  body = std::move(text);
  lengthLine_ = String("Content-Length: ") + body.length() + kCRLF;
  typeLine_ = String("Content-Type: ") + headerText(type) + kCRLF;
}

void HTTPResponse::setFile(const String& path, const Config& config) {
  setFile(path, config.mimeTypes.view());
}

void HTTPResponse::setFile(const String& path, std::string_view mimeTable) {
  // Close-on-exec: connection threads run child processes, which must not inherit it.
  UniqueFile file(std::fopen(path.c_str(), "rbe"));
  if (!file) throw Exception(String("Cannot open ") + path);

  long long size = 0;
  struct stat status {};
  // Asks the open file and not the path, so the size belongs to the file that will be sent even if
  // the path is replaced meanwhile.
  if (::fstat(::fileno(file.get()), &status) == 0) size = static_cast<long long>(status.st_size);

  // The response changes only from here on, after the open has succeeded.
  file_ = std::move(file);
  lengthLine_ = String("Content-Length: ") + size + kCRLF;
  typeLine_ = String("Content-Type: ") + headerText(contentTypeOf(path.view(), mimeTable)) + kCRLF;
}

String HTTPResponse::errorPage() const {
  return String("<html>\n") + "<head><title>" + reason + "</title></head>\n" + "<body><h1>Error " +
         status + ": " + reason + "</h1></body>\n" + "</html>\n";
}

HTTPResponse HTTPResponse::redirect(const String& url) {
  HTTPResponse response;
  response.setStatus(301);
  response.setLocation(url);
  response.setContent(response.errorPage(), "text/html");
  return response;
}

HTTPResponse HTTPResponse::notFound() { return errorResponse(404); }

HTTPResponse HTTPResponse::notImplemented() { return errorResponse(501); }

String HTTPResponse::header() const {
  return String("HTTP/1.0 ") + status + " " + reason + kCRLF + locationLine_ +
         "Server: " + kProduct + "/" + kVersion + kCRLF + "Connection: close" + kCRLF +
         lengthLine_ + typeLine_ + extraLines_ + kCRLF;
}

void HTTPResponse::addHeaderLine(const String& line) {
  std::string text;
  for (char c : line.view()) {
    if (static_cast<unsigned char>(c) >= 32) text += c;
  }
  extraLines_ += String(std::move(text)) + kCRLF;
}

void HTTPResponse::sendHeader(HTTPOutput& out) const {
  out.write(header().view());
  out.flush();
}

void HTTPResponse::send(HTTPOutput& out) {
  // Counted as it goes, so that a send cut short by the client still logs what went out.
  bytesSent = 0;
  // Header and body in one write: a page goes out in one send instead of two.
  const String head = header();
  std::string message;
  message.reserve(static_cast<std::size_t>(head.length() + body.length()));
  message += head.view();
  message += body.view();
  out.write(message);
  bytesSent = body.length();
  if (file_) {
    char chunk[kFileChunkSize];
    for (;;) {
      std::size_t count = std::fread(chunk, 1, sizeof chunk, file_.get());
      if (count == 0) break;
      out.write(chunk, static_cast<int>(count));
      bytesSent += static_cast<long long>(count);
    }
  }
  out.flush();
}

}  // namespace diduvuvir
