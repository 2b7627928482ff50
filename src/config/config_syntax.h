// The syntax of the configuration files and of the variable that names them.
#pragma once

#include "base/string_class.h"

namespace diduvuvir {

// Splits one configuration line into name and value:
//   a line beginning with '#' is a comment (both empty);
//   blanks and tabs at the start are skipped;
//   the name runs up to a line feed, tab, blank, '=' or the end;
//   any mix of tabs, blanks and '=' separates it from the value;
//   the value runs to the line feed or the end, without trailing blanks and tabs.
// A carriage return is ordinary text. Inner blanks of the value stay.
void splitConfigLine(const char* line, String& name, String& value);

// Splits the DIDuvuvirConfig value into the configuration file (trailing '/' removed)
// and its directory (the part before its last '/'; "/" when there is no '/' or the
// only one is the first character).
void deriveConfigPaths(const String& variable, String& file, String& dir);

}  // namespace diduvuvir
