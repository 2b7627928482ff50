// HTTPResponse: status line, header and body of one HTTP/1.0 answer.
//
// A response starts as 200 "OK" without content; it is given its content by setContent
// (a text) or setFile (a file whose bytes follow the body), optionally a Location, and
// is then sent once. Every response sent must have been given its content, so the
// Content-Type line is always present. The header lines end with CR LF.
//
// The response owns the file set by setFile and closes it when it is destroyed or
// replaced. Movable, not copyable.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "base/string_class.h"
#include "base/unique_handle.h"
#include "web/http_io.h"

namespace diduvuvir {

class Config;

class HTTPResponse {
 public:
  // Name and version in the Server line.
  static constexpr const char* kProduct = "DIDuvuvir";
  static constexpr const char* kVersion = "2.6.7";
  // Bytes of a file read and written at a time.
  static constexpr int kFileChunkSize = 4096;

  // 200 "OK", no location, length or type line, empty body, no file.
  HTTPResponse();
  HTTPResponse(HTTPResponse&&) noexcept = default;
  HTTPResponse& operator=(HTTPResponse&&) noexcept = default;
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;
  ~HTTPResponse() = default;

  // Sets the status; the reason becomes "OK" (200), "Moved Permanently" (301),
  // "Not Found" (404) or "Not Implemented" (501); other codes keep the previous reason.
  void setStatus(int code);
  // Location line for `url`. Control characters are left out so that a URL can never
  // end the line early and add header lines of its own.
  void setLocation(const String& url);
  // The body is `text`, sent with its length and the content type `type`.
  void setContent(const String& text, const String& type);
  // The same, taking the text over instead of copying it (a page is kilobytes).
  void setContent(String&& text, const String& type);
  // The body is followed by the bytes of the file `path`, opened now (close-on-exec).
  // Content-Length is the file's size (0 when it cannot be read), the type comes from
  // the name (contentTypeOf) with the MIME table `mimeTable`; the first form uses the
  // MIME table of `config`. A file already set is closed and replaced. Throws
  // Exception "Cannot open " + path, leaving the response unchanged, when the file
  // cannot be opened.
  void setFile(const String& path, const Config& config);
  void setFile(const String& path, std::string_view mimeTable);

  // One more header line (without its line end), after the type line: a refusal of a
  // WebSocket handshake names the version it speaks. Control characters are left out.
  void addHeaderLine(const String& line);

  // The HTML error page for the current status and reason; its lines end with LF.
  String errorPage() const;

  // New responses carrying the error page as text/html: a 301 to `url`, a 404, a 501.
  static HTTPResponse redirect(const String& url);
  static HTTPResponse notFound();
  static HTTPResponse notImplemented();

  // The header text, the empty line that ends it included.
  String header() const;
  // Writes the header and flushes.
  void sendHeader(HTTPOutput& out) const;
  // Writes the header, the body and the file's bytes, then flushes; sets bytesSent to the
  // bytes of body and file written. Exceptions of the output (a write time-out) pass.
  void send(HTTPOutput& out);

  int status = 200;
  String reason = "OK";
  String body;
  // Body and file bytes written by the last send, for the access log. 64 bits, since a
  // served file may be larger than 2 GB.
  long long bytesSent = 0;

 private:
  String locationLine_;
  String lengthLine_;
  String typeLine_;
  String extraLines_;
  UniqueFile file_;
};

}  // namespace diduvuvir
