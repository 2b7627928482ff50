#include "web/web_socket_handshake.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace diduvuvir {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The values of the header `name` (ignoring case), in order.
std::vector<std::string_view> valuesOf(const HandshakeRequest& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : request.headers) {
    if (key.equalsIgnoreCase(name)) values.push_back(trimmed(value.view()));
  }
  return values;
}

// Whether the comma-separated list of some header holds `token`, ignoring case.
bool listHolds(const std::vector<std::string_view>& values, std::string_view token) {
  for (std::string_view value : values) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      const std::string_view item = trimmed(value.substr(0, comma));
      if (lower(item) == lower(token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Sixteen bytes in Base64: 22 characters of the alphabet and "==".
bool isKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

struct HostAndPort {
  std::string host;  // lower case
  std::string port;  // decimal digits, the default filled in
};

// "name", "name:port", "[v6]" or "[v6]:port" with `defaultPort` when none is given;
// nothing when the text is none of these.
std::optional<HostAndPort> parseAuthority(std::string_view text, std::string_view defaultPort) {
  HostAndPort out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = lower(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    out.host = lower(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (out.host.empty()) return std::nullopt;
  for (char c : out.host) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ') return std::nullopt;
  }
  if (rest.empty()) {
    out.port = std::string(defaultPort);
    return out;
  }
  if (rest.front() != ':' || rest.size() < 2) return std::nullopt;
  rest.remove_prefix(1);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // "08080" is the port 8080 too.
  while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
  out.port = std::string(rest);
  return out;
}

// Whether `origin` names the page the server serves under `host`: the server speaks
// plain HTTP only, so the scheme must be "http".
bool sameOrigin(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || lower(origin.substr(0, kScheme.size())) != kScheme)
    return false;
  const auto page = parseAuthority(host, "80");
  const auto from = parseAuthority(origin.substr(kScheme.size()), "80");
  return page && from && page->host == from->host && page->port == from->port;
}

HandshakeAnswer refuse(int status, const char* reason, String problem) {
  HandshakeAnswer answer;
  answer.status = status;
  answer.reason = reason;
  answer.problem = std::move(problem);
  return answer;
}

}  // namespace

String webSocketAcceptKey(std::string_view key) {
  std::string input(key);
  input.append(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  // Base64 of n bytes takes 4 * ceil(n / 3) characters and a NUL.
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return String(
      std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(written)));
}

HandshakeAnswer answerHandshake(const HandshakeRequest& request) {
  constexpr const char* kBad = "Bad Request";
  // "HTTP/1.1" and later; RFC 6455 needs at least 1.1.
  const std::string_view protocol = request.protocol.view();
  if (!protocol.starts_with("HTTP/") || protocol == "HTTP/1.0" || protocol.starts_with("HTTP/0."))
    return refuse(400, kBad, "not HTTP/1.1");
  if (!listHolds(valuesOf(request, "Upgrade"), "websocket"))
    return refuse(400, kBad, "no Upgrade: websocket");
  if (!listHolds(valuesOf(request, "Connection"), "Upgrade"))
    return refuse(400, kBad, "no Connection: Upgrade");
  const auto hosts = valuesOf(request, "Host");
  if (hosts.size() != 1 || !parseAuthority(hosts[0], "80"))
    return refuse(400, kBad, "no single valid Host");
  // A foreign page is refused whatever else its request holds.
  const auto origins = valuesOf(request, "Origin");
  if (origins.size() > 1) return refuse(403, "Forbidden", "more than one Origin");
  if (origins.size() == 1 && !sameOrigin(origins[0], hosts[0]))
    return refuse(403, "Forbidden", "foreign Origin " + String(std::string(origins[0])));
  const auto versions = valuesOf(request, "Sec-WebSocket-Version");
  if (versions.empty()) return refuse(400, kBad, "no Sec-WebSocket-Version");
  if (versions.size() != 1 || versions[0] != kWebSocketVersion)
    return refuse(426, "Upgrade Required", "Sec-WebSocket-Version is not 13");
  const auto keys = valuesOf(request, "Sec-WebSocket-Key");
  if (keys.size() != 1 || !isKey(keys[0])) return refuse(400, kBad, "no valid Sec-WebSocket-Key");

  HandshakeAnswer answer;
  answer.status = 101;
  answer.reason = "Switching Protocols";
  answer.acceptKey = webSocketAcceptKey(keys[0]);
  return answer;
}

String switchingProtocolsHeader(const HandshakeAnswer& answer, std::string_view server) {
  std::string text = "HTTP/1.1 101 Switching Protocols\r\n";
  text += "Upgrade: websocket\r\n";
  text += "Connection: Upgrade\r\n";
  text += "Sec-WebSocket-Accept: " + answer.acceptKey.str() + "\r\n";
  text += "Server: " + std::string(server) + "\r\n";
  text += "\r\n";
  return String(std::move(text));
}

}  // namespace diduvuvir
