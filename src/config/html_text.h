// Escaping text for the editor's HTML.
#pragma once

#include <string_view>

#include "base/string_class.h"

namespace diduvuvir {

// `text` made safe to place in HTML content and in quoted attribute values: '&', '<',
// '>', '"' and '\'' become character references, every other byte stays. The editor's
// pages show values that come from the configuration file and names that drives report
// about themselves, neither of which is ours to trust.
String escapeForPage(std::string_view text);

}  // namespace diduvuvir
