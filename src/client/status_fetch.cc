/*
 * Gets a server's status with one plain HTTP request and turns the reply into JSON. fetchStatus
 * gathers bytes until the connection closes, then gives the whole text to statusFromAnswer, which
 * checks the first line and parses what follows the headers.
 */
#include "client/status_fetch.h"

#include <stdexcept>

namespace diduvuvir::client {

nlohmann::json statusFromAnswer(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  const std::string statusLine = answer.substr(0, answer.find("\r\n"));
  if (end == std::string::npos || statusLine.find(" 200 ") == std::string::npos) {
    throw std::runtime_error("the server gave no status (" + statusLine.substr(0, 80) + ")");
  }
  try {
    // The body starts after the four characters of the blank line that ends the headers.
    return nlohmann::json::parse(answer.substr(end + 4));
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("the server's status is no JSON: ") + e.what());
  }
}

nlohmann::json fetchStatus(const ServerAddress& address, int timeoutMs) {
  auto transport = TcpTransport::connect(address, timeoutMs);
  transport->write("GET /status.json HTTP/1.0\r\nHost: " + address.host +
                   "\r\nAccept: application/json\r\n\r\n");
  std::string answer;
  char piece[65536];
  try {
    for (;;) {
      const std::size_t n = transport->read(piece, sizeof piece, timeoutMs);
      // The limit holds for each wait and not for the whole answer, since every piece received
      // starts a new one.
      if (n == 0) throw std::runtime_error("no status from " + address.text() + " in time");
      answer.append(piece, n);
    }
  } catch (const ConnectionLost&) {
    // The server closes the connection after the answer; a broken one shows up as an
    // incomplete answer below.
  }
  return statusFromAnswer(answer);
}

}  // namespace diduvuvir::client
