// HTML text helpers for the pages and tables that show text from clients.
#pragma once

#include "base/string_class.h"

namespace diduvuvir {

// `text` made safe to place in HTML content and in quoted attribute values: '&', '<',
// '>', '"' and '\'' become character references; every other byte stays as it is.
String htmlEscape(const String& text);

}  // namespace diduvuvir
