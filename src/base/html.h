// Escaping text for HTML: the web pages, the status tables and the configuration editor
// show text from clients, tools, drives and the configuration file.
#pragma once

#include <string_view>

#include "base/string_class.h"

namespace diduvuvir {

// `text` made safe to place in HTML content and in quoted attribute values: '&', '<',
// '>', '"' and '\'' become character references; every other byte stays as it is.
String htmlEscape(std::string_view text);

// htmlEscape, and '@' as "&#64;" as well: for text that goes into a template before the
// page's own @NAME@ variables are replaced, so that it cannot form one of them.
String htmlEscapeInTemplate(std::string_view text);

}  // namespace diduvuvir
