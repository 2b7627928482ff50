// The machine-readable status of a server: GET /status.json over the same port as the
// command protocol.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "client/tcp_transport.h"

namespace diduvuvir::client {

// Throws ConnectionLost when the server cannot be reached, std::runtime_error when its
// answer is no status document.
nlohmann::json fetchStatus(const ServerAddress& address, int timeoutMs = 10000);

// The document out of a whole HTTP answer; throws std::runtime_error.
nlohmann::json statusFromAnswer(const std::string& answer);

}  // namespace diduvuvir::client
