/*
 * Works on the text alone, never consulting the disk, so "..", "." and doubled inner slashes stay
 * as written.
 */
#include "spool/path.h"

namespace diduvuvir {

namespace {

String trimmed(const String& text) {
  // Stopping at 1 turns "///" into "/"; an empty text skips the loop.
  int end = text.length();
  while (end > 1 && text.charAt(end - 1) == '/') --end;
  return text.substring(0, end);
}

}  // namespace

Path::Path(const String& text) : text_(trimmed(text)) {}

String Path::name() const {
  const int slash = text_.lastIndexOf("/");
  return slash < 0 ? text_ : text_.substring(slash + 1);
}

String Path::parent() const {
  const int slash = text_.lastIndexOf("/");
  return slash <= 0 ? String("/") : text_.substring(0, slash);
}

Path Path::join(const String& name) const { return Path(text_ + "/" + name); }

}  // namespace diduvuvir
