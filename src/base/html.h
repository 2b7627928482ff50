// Escaping text for HTML: the web pages, the status tables and the configuration editor
// show text from clients, tools, drives and the configuration file.
#pragma once

#include <string_view>

#include "base/string_class.h"

namespace diduvuvir {

// `text` made safe to place in HTML content and in quoted attribute values: '&', '<',
// '>', '"', '\'' and '@' become character references; every other byte stays as it is.
//
// '@' is escaped because the page templates are filled in by plain text replacement
// (@CONFIGDIR@/, @VERSION@, @portNo@ and the like): an escaped text holds no '@' of its
// own, so it can never form such a variable, whichever substitution runs after it has
// been placed. A browser shows "&#64;" as '@'.
String htmlEscape(std::string_view text);

}  // namespace diduvuvir
