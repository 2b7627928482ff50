// The opening handshake of a command connection over a WebSocket as a table: what a
// browser of the server's own page, a non-browser client, another web site and broken
// clients send, and what each gets.
#include "web/web_socket_handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/http_io.h"
#include "web/http_request.h"

namespace diduvuvir {
namespace {

// RFC 6455's own example (1.3).
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(WebSocketHandshake, TheAcceptKeyIsRfc6455s) {
  EXPECT_EQ(webSocketAcceptKey(kKey).str(), kAccept);
}

// The request as the HTTP parser makes it of these header lines.
HandshakeRequest parsed(const std::string& protocol, const std::vector<std::string>& lines) {
  std::string text = "GET /command " + protocol + "\r\n";
  for (const std::string& line : lines) text += line + "\r\n";
  text += "\r\n";
  StringInput input(text);
  HTTPRequest request(input);
  return HandshakeRequest{request.protocol, request.upgradeHeaders};
}

TEST(WebSocketHandshake, EachRequestGetsItsAnswer) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    int status;
    std::string protocol = "HTTP/1.1";
  };
  const std::string upgrade = "Upgrade: websocket";
  const std::string connection = "Connection: Upgrade";
  const std::string host = "Host: burner:8080";
  const std::string key = std::string("Sec-WebSocket-Key: ") + kKey;
  const std::string version = "Sec-WebSocket-Version: 13";
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> lines{upgrade, connection, host, key, version};
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  auto without = [&](const std::string& line) {
    std::vector<std::string> lines = with({});
    std::erase(lines, line);
    return lines;
  };
  const std::vector<Case> cases = {
      {"no Origin: a client that is no browser", with({}), 101},
      {"the page's own Origin", with({"Origin: http://burner:8080"}), 101},
      {"the Origin in other case", with({"Origin: HTTP://Burner:8080"}), 101},
      {"what a browser sends",
       {"Host: burner:8080", "Connection: keep-alive, Upgrade", "Upgrade: websocket",
        "Origin: http://burner:8080", version, key,
        "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
        "Sec-WebSocket-Protocol: chat"},
       101},
      {"port 80 named or left out",
       {"Host: burner", upgrade, connection, key, version, "Origin: http://burner:80"},
       101},
      {"an IPv6 host",
       {"Host: [::1]:8080", upgrade, connection, key, version, "Origin: http://[::1]:8080"},
       101},
      {"Upgrade with other case and more products",
       {"Upgrade: foo/2, WebSocket", connection, host, key, version},
       101},
      {"a later HTTP version", with({}), 101, "HTTP/2.0"},
      {"another site", with({"Origin: http://evil.example"}), 403},
      {"another port", with({"Origin: http://burner:8081"}), 403},
      {"another host on the port", with({"Origin: http://other:8080"}), 403},
      {"https", with({"Origin: https://burner:8080"}), 403},
      {"a sandboxed page", with({"Origin: null"}), 403},
      {"an empty Origin", with({"Origin:"}), 403},
      {"an Origin with a path", with({"Origin: http://burner:8080/x"}), 403},
      {"a user in the Origin", with({"Origin: http://burner:8080@evil.example"}), 403},
      {"the host as a prefix", with({"Origin: http://burner:8080.evil.example"}), 403},
      {"two Origins", with({"Origin: http://burner:8080", "Origin: http://evil.example"}), 403},
      {"HTTP/1.0", with({}), 400, "HTTP/1.0"},
      {"no Upgrade", without(upgrade), 400},
      {"Upgrade to something else", with({}), 400},
      {"no Connection: Upgrade", without(connection), 400},
      {"no Host", without(host), 400},
      {"two Hosts", with({"Host: other"}), 400},
      {"no key", without(key), 400},
      {"a key of 15 bytes",
       {upgrade, connection, host, version, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j"},
       400},
      {"a key that is no Base64",
       {upgrade, connection, host, version, "Sec-WebSocket-Key: dGhlIHNhbXBs*SBub25jZQ=="},
       400},
      {"two keys", with({key}), 400},
      {"no version", without(version), 400},
      {"version 8", {upgrade, connection, host, key, "Sec-WebSocket-Version: 8"}, 426},
      {"two versions", with({"Sec-WebSocket-Version: 8"}), 426},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = c.lines;
    if (std::string(c.what) == "Upgrade to something else") {
      std::erase(lines, upgrade);
      lines.push_back("Upgrade: h2c");
    }
    const HandshakeAnswer answer = answerHandshake(parsed(c.protocol, lines));
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.problem.str();
    if (answer.accepted()) {
      EXPECT_EQ(answer.acceptKey.str(), kAccept) << c.what;
    } else {
      EXPECT_FALSE(answer.problem.isEmpty()) << c.what;
      EXPECT_FALSE(answer.reason.isEmpty()) << c.what;
    }
  }
}

TEST(WebSocketHandshake, TheSwitchingAnswerIsHTTP11WithTheAcceptKey) {
  HandshakeAnswer answer;
  answer.status = 101;
  answer.acceptKey = kAccept;
  EXPECT_EQ(switchingProtocolsHeader(answer, "DIDuvuvir/2.6.7").str(),
            std::string("HTTP/1.1 101 Switching Protocols\r\n"
                        "Upgrade: websocket\r\n"
                        "Connection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                        "Server: DIDuvuvir/2.6.7\r\n"
                        "\r\n"));
}

}  // namespace
}  // namespace diduvuvir
