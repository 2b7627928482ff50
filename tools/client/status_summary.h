// The readable summary that DIDuvuvir-status prints of a server's machine-readable
// status (the JSON object of /status.json).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace diduvuvir::client {

// The lines of the summary, each ending with a line feed. Texts that came from the
// server's clients and tools are printed with their control characters (and so any
// terminal escape sequence) replaced by '?'. Fields the object lacks are left out or
// shown as "?"; a value of an unexpected type throws nlohmann::json::exception.
std::string summarize(const nlohmann::json& status);

// `text` with every byte below 32 and 127 replaced by '?'.
std::string printable(const std::string& text);

}  // namespace diduvuvir::client
